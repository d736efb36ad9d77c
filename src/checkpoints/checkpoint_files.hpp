#pragma once
// Checkpoint files: one pretty-printed `StateFrame` each, in the "checkpoints" folder of the
// default workspace. `write_checkpoint_file` names and writes the checkpoints of one job; the
// engine's checkpoint writer thread calls it, or the engine loop itself when that thread cannot
// take a job.
//
// Names: a requested name, else the session's persistent id, else "autosave_" and a symbol, cut
// to 64 characters of [A-Za-z0-9-] and '_' ("{}.json", then "{}_1.json" to "{}_9999.json").
// A session keeps replacing its own file of a name; a file of another session is never
// replaced: the next numbered name is taken instead. Without a persistent id no file can be
// told to be the session's own, so such a frame only ever takes a free name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/state_frame.hpp"

namespace velmora::checkpoints {

inline constexpr std::string_view kCheckpointsFolderName = "checkpoints";
// Held (flock) by a writer while it picks a name and writes, so writers in other processes
// never pick and write the same name at once. Not a checkpoint: its extension is not "json".
inline constexpr std::string_view kCheckpointLockFileName = ".checkpoints.lock";
inline constexpr std::size_t kMaxStemScalars = 64;
inline constexpr std::uint32_t kMaxNameNumber = 9'999;
// The largest checkpoint file read back; a larger one is treated as unreadable.
inline constexpr std::uint64_t kMaxCheckpointBytes = std::uint64_t{1} << 30;

// The default workspace folder, or the text of why it is unavailable (the shell's
// `workspace_dir`, which sits above this folder).
using WorkspaceDirFn = std::function<std::expected<std::string, std::string>()>;

// The outcome of one requested checkpoint.
struct CheckpointWriteResult {
  std::optional<std::string> requested_name;  // as requested; none for an automatic one
  std::optional<std::filesystem::path> path;  // none when no file was chosen
  std::optional<std::string> error;           // none on success

  bool operator==(const CheckpointWriteResult&) const = default;
};

using CheckpointCompletion = std::function<void(std::vector<CheckpointWriteResult> results)>;

struct CheckpointJob {
  domain::StateFrame frame;
  // One entry per requested checkpoint: a name chosen by the user, or none for an automatic one.
  std::vector<std::optional<std::string>> names;
  // Called once with one result per entry of `names`, in that order. Must not throw.
  CheckpointCompletion completion;
};

// Writes one checkpoint per entry of the job's names, one after the other, then calls the
// completion exactly once (also when every entry failed). Never fails as a whole and never
// throws. Failures that hit every entry: "checkpoint workspace unavailable: {}",
// "checkpoint dir unavailable: {}", "checkpoint encode failed: {}"; a failed write of one entry
// carries its path and the operating system's error text alone; an entry whose stem has no
// name left ("no free checkpoint name ...") carries no path. A failed entry leaves no temporary
// file and does not touch an existing checkpoint.
void write_checkpoint_file(CheckpointJob job, const WorkspaceDirFn& workspace_dir);

// True exactly when the file reads, parses as a `StateFrame` of schema 1 or lower and carries
// this persistent session id, byte for byte. Any failure gives false.
bool is_same_session_checkpoint(const std::filesystem::path& path,
                                std::string_view persistent_session_id);

// The text a checkpoint is named after: the requested name unchanged; for an automatic one the
// frame's persistent session id, else "autosave_" and the symbol of its first open position,
// else of its first closed deal, else "UNKNOWN".
std::string checkpoint_base_name(const domain::StateFrame& frame,
                                 const std::optional<std::string>& requested_name);

// The file stem of a base text: its first 64 characters (Unicode scalar values; an invalid
// byte counts as one), A-Z, a-z, 0-9 and '-' kept and every other character '_'; the empty
// text gives "auto_checkpoint".
std::string checkpoint_stem(std::string_view base);

}  // namespace velmora::checkpoints
