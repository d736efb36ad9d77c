#pragma once
// The launch commands: "emit_launch_request" (MT5 mode), "emit_chart_launch_request" (chart
// mode) and "cancel_launch", and the conclusion of a chart session whose window closed. The
// launch layer sits below the shell; its windows, session cells and logs are plugged in here.
#include <cstdint>
#include <memory>

#include "engine/engine_cell.hpp"
#include "launch/launch_services.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// The launch services of this application: its windows and events, the shell's session cells,
// the trace log and the default workspace folder.
launch::LaunchServices app_launch_services(App& app);

// Each launch call runs as its own task on the shared runtime and answers the flow's text.
void register_launch_commands(Dispatcher& d,
                              std::shared_ptr<const launch::LaunchServices> services);
void register_launch_commands(Dispatcher& d, App& app);

// The window-event handler's conclusion of a chart session (AppServices::conclude_session):
// starts the conclusion task on the shared runtime.
void conclude_chart_session(std::shared_ptr<engine::EngineHandles> handles,
                            std::uint64_t generation);

}  // namespace velmora::shell
