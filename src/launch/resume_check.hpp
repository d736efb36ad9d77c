#pragma once
// The launch-time checks of a new session: replay window, symbol, an optional checkpoint to
// resume, an optional challenge rule set and the account parameters, which turn the launch
// arguments into the session's parameters or into one failure sentence. Both launches run them
// as one job on the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "checkpoints/checkpoint_load.hpp"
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

// UTC milliseconds of a replay date (the checkpoint loader's reading of it).
using checkpoints::parse_replay_date;

// The checks in their fixed order (the checkpoint loader's), the first failure's sentence; a
// named checkpoint is read and checked against the symbol. `workspace_dir` locates the
// checkpoints folder (the current folder when it fails).
[[nodiscard]] std::expected<LaunchParameters, std::string> check_checkpoint_resume(
    const LaunchArguments& args,
    const std::function<std::expected<std::string, std::string>()>& workspace_dir);

}  // namespace velmora::launch
