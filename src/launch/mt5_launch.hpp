#pragma once
// The MT5-mode launch: a session whose replay the simulator Expert Advisor shows inside the MT5
// terminal. The flow checks and prepares the session, sends the symbol specification and the
// launch request to the terminal, waits for its acknowledgement, then shows the Helmdeck and
// starts the engine. It announces five phases on "sim://launch-progress" (target "mt5") and
// writes its trace lines.
//
// Where the terminal accepted a launch that then does not go ahead (a late cancel, a time-out
// whose acknowledgement comes after all, an engine that did not start), the accepted session
// is stopped with a STOP command, so the terminal is not left holding a session nobody steers.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/wait.hpp"
#include "launch/launch_arguments.hpp"
#include "launch/launch_services.hpp"
#include "protocol/records.hpp"
#include "zelk_core/conversion.hpp"

namespace velmora::launch {

inline constexpr std::string_view kMt5Target = "mt5";
inline constexpr std::string_view kLaunchInProgress = "A simulation launch is already in progress.";
inline constexpr std::string_view kNotConnected = "MT5 simulator is not connected";
inline constexpr std::string_view kLaunchCancelled = "Launch cancelled.";

// Ok: "Session active (id={}, status={})" with the terminal's session id and status. Err: one
// sentence the command answers unchanged. `services` must have its defaults filled.
common::Task<std::expected<std::string, std::string>> launch_mt5_session(
    LaunchArguments args, std::shared_ptr<const LaunchServices> services);

// The symbol specification of a launch: the values the session's engine uses.
protocol::SymbolSpecMessage symbol_spec_of(std::uint64_t request_id,
                                           const zelk::core::ConversionContext& conversion);

// The refusal text of a terminal that answered with a status other than 0.
std::string refused_launch_text(const protocol::LaunchAck& ack);

}  // namespace velmora::launch
