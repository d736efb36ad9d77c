#pragma once
// Where checkpoint commands may look: the base folder a command names (its `customDir`, else
// the workspace folder), its "checkpoints" folder, and the check that a path the page hands in
// names a checkpoint file directly inside that folder. Every command that reads or moves a
// checkpoint named by the page goes through `validate_checkpoint_path` first and then works on
// the canonical path it answers, never on the text it was given.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoint_files.hpp"

namespace velmora::checkpoints {

// The refusal of a `customDir` that is not blank and not an absolute path: a relative one would
// be resolved against the process's working folder, which the page knows nothing about.
inline constexpr std::string_view kCustomDirNotAbsolute = "The folder must be an absolute path.";

// The base folder of a command: `custom_dir` trimmed when it is given and not blank (it must
// then be absolute), else the workspace folder (its failure text unchanged).
[[nodiscard]] std::expected<std::filesystem::path, std::string> command_base_folder(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir);

// The base folder followed by "checkpoints"; nothing is created or examined.
[[nodiscard]] std::expected<std::filesystem::path, std::string> checkpoints_folder(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir);

// Canonicalises both (links resolved) and requires the candidate's parent to be the folder:
// "Checkpoint folder not found", "Checkpoint not found", "Checkpoint is outside the checkpoints
// folder" (a file in a subfolder such as "_trash" is outside). Answers the canonical candidate.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_in_checkpoints_folder(
    const std::filesystem::path& folder, const std::filesystem::path& candidate);

// The extension test of checkpoint names: the text after the last '.', when that '.' does not
// open the name, equals "json" ignoring ASCII case.
bool has_json_extension(const std::filesystem::path& path);

// The check of a checkpoint path from the page, in this order: the base folder (as above);
// "Checkpoint not found" when its metadata cannot be read; "Checkpoint is not a file";
// "Checkpoint file must be a .json file"; then `resolve_in_checkpoints_folder`. Answers the
// canonical path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> validate_checkpoint_path(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir);

// A path for display and for the answers of commands: its text with invalid UTF-8 replaced.
// (The long-path prefix this strips elsewhere does not exist on this platform.)
std::string strip_verbatim_prefix(const std::filesystem::path& path);

enum class CheckpointReadErrorKind : std::uint8_t { NotFound, TooLarge, Unreadable };
struct CheckpointReadError {
  CheckpointReadErrorKind kind = CheckpointReadErrorKind::Unreadable;
  std::string text;  // the operating system's text, or the size refusal
};

// Reads a whole checkpoint file: only a regular file, at most `kMaxCheckpointBytes` (checked
// before anything is read, so a huge file costs no memory).
[[nodiscard]] std::expected<std::string, CheckpointReadError> read_checkpoint_bytes(
    const std::filesystem::path& path);

// The failure sentence of the page commands (trades, risk, CSV) for a failed read: a missing
// file is "Checkpoint not found"; any other failure says what it is.
std::string checkpoint_read_failure_text(const CheckpointReadError& error);

// Last-modified time in whole UTC milliseconds (0 before 1970) and size; none when the
// metadata cannot be read.
struct FileStamp {
  std::int64_t modified_ms = 0;
  std::uint64_t size = 0;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace velmora::checkpoints
