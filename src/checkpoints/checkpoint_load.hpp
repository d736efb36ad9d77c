#pragma once
// Reading a checkpoint for a launch that resumes it, and the launch-time checks of a new
// session: the replay window, the symbol, the resumed checkpoint, the challenge rule set and
// the account parameters, which turn a launch request into a `SessionStartPlan` or into one
// sentence shown to the trader unchanged. Both launches call `check_checkpoint_resume` on the
// blocking pool before they start the engine; it keeps no state and changes nothing on disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoints/checkpoint_files.hpp"
#include "domain/state_frame.hpp"

namespace velmora::checkpoints {

// "Written by a newer version of Zelk (checkpoint schema {}; this build reads up to {})."
std::string newer_schema_text(std::uint32_t schema_version);

// A replay date of a launch request: "YYYY-MM-DD HH:MM", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DD"
// ('.' may stand for '-'), in UTC milliseconds; a bare date is the first millisecond of the day
// when `start_of_day`, else its last. Failure: "invalid date '{}': expected YYYY-MM-DD or
// YYYY-MM-DD HH:MM" with the text as received.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_replay_date(std::string_view text,
                                                                         bool start_of_day);

// The checkpoint named `name` ("{name}.json" unless it ends with ".json") directly inside
// `folder`, of schema 1 or lower, saved on the launch symbol (ASCII case ignored) or on none.
// Failures are the launch's sentences naming the trimmed name.
[[nodiscard]] std::expected<domain::StateFrame, std::string> load_checkpoint_by_name(
    const std::filesystem::path& folder, std::string_view name, std::string_view launch_symbol);

// The launch request's fields of the same names.
struct ResumeRequest {
  std::string symbol;
  std::string start_date;
  std::string end_date;
  std::optional<double> starting_balance;
  std::optional<std::uint32_t> leverage;
  std::optional<std::int32_t> preload_days;
  std::optional<std::string> resume_checkpoint;
  std::optional<std::string> challenge_id;
};

struct SessionStartPlan {
  std::int64_t start_msc = 0;
  std::int64_t end_msc = 0;  // always later than start_msc
  std::string symbol;        // trimmed, upper case, at most 32 bytes
  double starting_balance = 0;
  std::uint32_t leverage = 0;
  std::int32_t preload_days = 0;
  std::optional<domain::StateFrame> resume_frame;
  std::optional<domain::ChallengeState> challenge;  // a fresh state of the chosen rule set
  double challenge_balance = 0;                     // set together with `challenge`
  std::uint32_t challenge_leverage = 0;
  std::optional<std::string> challenge_id;  // as received
};

inline constexpr std::size_t kMaxLaunchSymbolBytes = 32;

// The launch checks, strictly in order; the first failure is the answer. A named checkpoint is
// looked up in the "checkpoints" folder of the workspace, or of the current folder when the
// workspace is unavailable.
[[nodiscard]] std::expected<SessionStartPlan, std::string> check_checkpoint_resume(
    const ResumeRequest& request, const WorkspaceDirFn& workspace_dir);

}  // namespace velmora::checkpoints
