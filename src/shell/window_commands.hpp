#pragma once
// The dispatcher's own inline commands that act on windows and on the running engine:
// close_chart_window, start_dragging_controller_window, toggle_fullscreen_main_window,
// set_bar_subscription and update_drag_candidate.
#include <functional>
#include <optional>
#include <string>

#include "engine/engine_cell.hpp"
#include "host/window_host.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// Makes a timeframe the one of the live bar events, or stops them (none).
using BarSubscriptionSink = std::function<void(std::optional<std::string> timeframe)>;

// A `DragCandidate` from its JSON object (by member name) or array of its three values.
[[nodiscard]] std::expected<engine::DragCandidate, std::string> read_drag_candidate(
    const Json& value);

void register_window_commands(Dispatcher& dispatcher, host::WindowHost& host,
                              BarSubscriptionSink apply_bar_subscription);

}  // namespace velmora::shell
