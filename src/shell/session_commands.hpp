#pragma once
// The commands that steer and read the running session: engine intents
// (dispatch_engine_action), terminal commands (send_sim_command), the three state queries
// (get_domain_state, get_sim_state, get_active_session_info) and the challenge picker's two
// commands (list_challenge_rule_sets, preflight_challenge).
//
// The asynchronous ones read their arguments on the dispatcher's thread and then run as a task
// on the shared runtime, so a call that waits for the engine or the terminal holds no thread.
// Every call is answered, also when its task fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/wait.hpp"
#include "domain/intents.hpp"
#include "engine/engine_cell.hpp"
#include "protocol/records.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

inline constexpr std::string_view kEngineStandbyText =
    "Engine is in standby (no active simulation engine)";
// Refusal reasons of intents the engine never sees.
inline constexpr std::string_view kCrossModeDenied = "cross_mode_control_denied";
inline constexpr std::string_view kOriginNotForWindow = "origin_not_permitted_for_window";

inline constexpr std::string_view kChartSessionRefusal =
    "MT5 pipe command rejected while Chart session is active";
inline constexpr std::string_view kNotConnectedText = "MT5 simulator is not connected";
inline constexpr std::string_view kNoSessionText = "No active simulation session";
inline constexpr std::string_view kCommandsNotReadText =
    "MT5 is not taking commands. Check that the Zelk EA is running, then try again.";
inline constexpr std::string_view kUnknownRuleSetText = "Unknown challenge rule set.";

// How long a command waits for room in the terminal's command channel. A terminal that stops
// reading fills the channel's 128 slots; without a limit the call would never answer.
inline constexpr std::chrono::seconds kCommandSendTimeout{5};

struct SessionServices {
  // Appends one line to the trace log (event, detail).
  std::function<void(std::string_view event, std::string_view detail)> trace;
  // Writes one diagnostic line (without its line feed) to the error stream.
  std::function<void(std::string_view line)> error_line;
  // The terminal's command channel once the pipe server has published it, else null.
  std::function<common::Sender<protocol::PipeCommand>*()> command_sender;
  common::Clock::duration command_send_timeout = kCommandSendTimeout;
  // Wall clock, UTC milliseconds (the "[IPC OUT]" line's time stamp).
  std::function<std::int64_t()> now_ms;
};

// The program's: the trace log, std::cerr, the link's published command sender, 5 s, the clock.
SessionServices default_session_services();

// Whether a page of the window `label` may send an intent of `origin`. Pages claim their origin,
// so the claim is held against the window that made the call: the Helmdeck sends Helmdeck, the
// chart window Chart, and the Workstation ends either kind of session (Helmdeck or Chart).
// Mt5Terminal and SystemScheduler come from the program itself, never from a page.
bool origin_permitted_for_window(std::string_view label, domain::IntentOrigin origin);

// The mode rule: Chart may not steer an MT5 session, Helmdeck and Mt5Terminal may not steer a
// chart session, SystemScheduler steers both; a mode that was never recorded lets every origin
// pass.
bool origin_may_steer(engine::SessionMode mode, domain::IntentOrigin origin);

// Registers dispatch_engine_action, send_sim_command, get_domain_state, get_sim_state,
// get_active_session_info, list_challenge_rule_sets and preflight_challenge.
void register_session_commands(Dispatcher& dispatcher,
                               SessionServices services = default_session_services());

}  // namespace velmora::shell
