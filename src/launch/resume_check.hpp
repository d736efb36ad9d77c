#pragma once
// The launch-time checks of a new session: replay window, symbol, an optional checkpoint to
// resume, an optional challenge rule set and the account parameters, which turn the launch
// arguments into the session's parameters or into one failure sentence. Both launches run them
// as one job on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/state_frame.hpp"
#include "launch/launch_arguments.hpp"
#include "zelk_core/challenge.hpp"

namespace velmora::launch {

struct LaunchParameters {
  std::string symbol;  // trimmed and upper-cased, 1 to 32 bytes
  std::int64_t start_msc = 0;
  std::int64_t end_msc = 0;  // always after start_msc
  double balance = 0;
  std::int32_t leverage = 0;
  std::int32_t preload_days = 0;  // never negative
  std::optional<domain::StateFrame> resume_frame;
  // The chosen rule set's initial balance and leverage (set together with `challenge`).
  std::optional<double> challenge_balance;
  std::optional<std::int32_t> challenge_leverage;
  std::optional<std::string> challenge_id;                 // as the call gave it
  std::optional<zelk::core::AttachedChallenge> challenge;  // a fresh challenge for the engine
};

// UTC milliseconds of a date written "YYYY-MM-DD HH:MM", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DD"
// ('.' may stand for '-'), after trimming. A date alone is 00:00:00.000 of that day for a
// start and 23:59:59.999 for an end. Failure: "invalid date '{}': expected YYYY-MM-DD or
// YYYY-MM-DD HH:MM" with the text as given.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_replay_date(std::string_view text,
                                                                         bool start_of_day);

// The checkpoint named `name` in `folder`, checked against the launch symbol. This build
// resumes no checkpoints: it answers that resuming is not available. The checkpoint loader
// replaces this one function.
[[nodiscard]] std::expected<domain::StateFrame, std::string> load_checkpoint_by_name(
    const std::filesystem::path& folder, std::string_view name, std::string_view launch_symbol);

inline constexpr std::string_view kResumeNotAvailable =
    "Resuming a checkpoint is not available in this build.";

// The checks in their fixed order; the first failure's sentence. `workspace_dir` locates the
// checkpoints folder (the current folder when it fails).
[[nodiscard]] std::expected<LaunchParameters, std::string> check_checkpoint_resume(
    const LaunchArguments& args,
    const std::function<std::expected<std::string, std::string>()>& workspace_dir);

}  // namespace velmora::launch
