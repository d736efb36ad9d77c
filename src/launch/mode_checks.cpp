/*
 * Answers two launch preconditions without side effects: whether a session is already running, and
 * whether a challenge id names a built-in rule set. The conflict check asks the engine cell first
 * and falls back to the terminal link only when no engine exists.
 */
#include "launch/mode_checks.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "engine/engine_cell.hpp"
#include "link/link_cells.hpp"
#include "zelk_core/challenge.hpp"

namespace velmora::launch {

namespace {

constexpr const char* kChartInTheWay =
    "A Chart simulation session is already active. End the current session before launching in "
    "MT5.";
constexpr const char* kMt5InTheWay =
    "An MT5 simulation session is already active. End the current session before launching in "
    "Chart mode.";

}  // namespace

std::expected<void, std::string> check_launch_mode_conflict(
    bool launching_chart, const std::function<bool()>& chart_session_active) {
  // Any live engine refuses the launch. The only question is which sentence names the kind of
  // session in the way.
  if (const auto engine = engine::clone_engine_handles()) {
    const auto mode = static_cast<std::uint8_t>(engine->session_mode());
    bool running_chart = false;
    if (mode == static_cast<std::uint8_t>(engine::SessionMode::Mt5)) {
      running_chart = false;
    } else if (mode == static_cast<std::uint8_t>(engine::SessionMode::Chart)) {
      running_chart = true;
    } else {
      // A recorded mode that is neither MT5 nor Chart defers to the shell's flag. An empty
      // callback counts as no chart session.
      running_chart = chart_session_active && chart_session_active();
    }
    // A mismatch gets a sentence that asks the trader to end the other mode. For example, a Chart
    // session blocking an MT5 launch gets kChartInTheWay.
    if (running_chart != launching_chart) {
      return std::unexpected(std::string(running_chart ? kChartInTheWay : kMt5InTheWay));
    }
    // The same kind of session is running, so the generic sentence names that kind.
    return std::unexpected(fmt::format(
        "A {} simulation session is already active. End the current session before launching "
        "another.",
        running_chart ? "Chart" : "MT5"));
  }
  // No engine, yet the terminal still runs an MT5 session: a chart session would compete with
  // it. An MT5 launch learns of such a session from the terminal's acknowledgement.
  if (launching_chart && link::active_session_id() != 0 && link::terminal_link_connected().load()) {
    return std::unexpected(std::string(kMt5InTheWay));
  }
  return {};
}

std::expected<void, std::string> check_launch_challenge_id(
    const std::optional<std::string>& challenge_id) {
  // Absent, empty or whitespace-only ids mean no challenge and pass.
  if (!challenge_id || common::is_blank(*challenge_id)) return {};
  if (zelk::core::find_challenge_rule_set(common::trim(*challenge_id)) != nullptr) return {};
  return std::unexpected(std::string("Unknown challenge rule set."));
}

}  // namespace velmora::launch
