#pragma once
// The checkpoint trash: moving checkpoint files from the checkpoints folder into its "_trash"
// folder under "{stem}.{ms}.json", and back under "{stem}.json". The checkpoint list reads
// only the checkpoints folder itself, so a trashed file drops out of it until it is restored.
// Each path is examined on its own; one refusal never stops the others.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::checkpoints {

inline constexpr std::string_view kTrashFolderName = "_trash";
inline constexpr std::size_t kMaxTrashPaths = 500;
inline constexpr std::string_view kTooManyPaths = "Too many paths (max 500)";
inline constexpr std::string_view kTrashNameTaken = "A trashed checkpoint already uses this name.";
inline constexpr std::string_view kRestoreNameTaken = "A newer checkpoint already uses this name.";
inline constexpr std::string_view kNotATrashedCheckpoint = "Not a trashed checkpoint.";
inline constexpr std::string_view kRunningSessionCheckpoint =
    "This checkpoint belongs to the running session.";

struct TrashedCheckpoint {
  std::string original_path;  // as the caller gave it
  std::string trash_path;
  std::string name;  // the checkpoint's stem
  std::uint64_t size = 0;
  bool operator==(const TrashedCheckpoint&) const = default;
};

struct RefusedPath {
  std::string path;  // as the caller gave it
  std::string reason;
  bool operator==(const RefusedPath&) const = default;
};

struct TrashResult {
  std::vector<TrashedCheckpoint> moved;
  std::vector<RefusedPath> refused;
  std::uint64_t freed_bytes = 0;
};

struct RestoredCheckpoint {
  std::string trash_path;  // as the caller gave it
  std::string restored_path;
  std::string name;  // the restored name without ".json"
  bool operator==(const RestoredCheckpoint&) const = default;
};

struct RestoreResult {
  std::vector<RestoredCheckpoint> restored;
  std::vector<RefusedPath> refused;
};

// The outcome of a move that must never replace what is at the target.
enum class MoveError : std::uint8_t { TargetExists, Other };
struct MoveFailure {
  MoveError kind = MoveError::Other;
  std::string text;  // the operating system's text
};

// Renames `from` to `to` only while nothing exists at `to`, in one step (renameat2 with
// RENAME_NOREPLACE; on a file system without it, a hard link and an unlink, which also fail on
// an existing target). A file that appears at `to` between a check and the move is therefore
// never replaced.
[[nodiscard]] std::expected<void, MoveFailure> rename_no_replace(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);

// Called with the target of each move after the test that the name is free and before the
// move itself: the window in which another writer may take the name (tests widen it).
using BeforeMoveHook = std::function<void(const std::filesystem::path& target)>;

// The restore name of a trashed stem "{base}.{digits}": the base, or none.
std::optional<std::string> restore_base(std::string_view trashed_stem);

// The blocking body of `trash_checkpoints`. `running_session` is the running session's
// identity; `stamp_ms` the call's time stamp. Fails only with "Too many paths (max 500)".
[[nodiscard]] std::expected<TrashResult, std::string> move_checkpoints_to_trash(
    const std::filesystem::path& checkpoints_folder, const std::vector<std::string>& paths,
    const std::optional<std::string>& running_session, std::int64_t stamp_ms,
    const BeforeMoveHook& before_move = {});

// The blocking body of `restore_checkpoints`; no limit on the number of paths.
RestoreResult restore_checkpoints_from_trash(const std::filesystem::path& checkpoints_folder,
                                             const std::vector<std::string>& paths,
                                             const BeforeMoveHook& before_move = {});

std::string trash_result_json(const TrashResult& result);
std::string restore_result_json(const RestoreResult& result);

}  // namespace velmora::checkpoints
