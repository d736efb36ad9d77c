#pragma once
// What the terminal link needs of the layers above it, plugged in once at start: the trace log
// and the window event that announces each terminal state. Until set, both do nothing, so the
// link runs the same in tests and tools.
#include <functional>
#include <string_view>

#include "protocol/sim_wire_state.hpp"

namespace velmora::link {

// The window event that carries each terminal state.
inline constexpr std::string_view kStateUpdateEvent = "sim://state-update";

struct LinkHooks {
  // Appends one line to the trace log (event name, detail); must not throw.
  std::function<void(std::string_view event, std::string_view detail)> trace;
  // Announces a terminal state to every window (kStateUpdateEvent); its failure is ignored.
  std::function<void(const protocol::SimWireState& state)> emit_state_update;
};

// Replaces the hooks; safe from any thread. Clear them (set empty ones) before what they refer
// to goes away.
void set_link_hooks(LinkHooks hooks);

// Calls the current hook, outside any lock of the link; nothing when unset. A hook that throws
// is ignored.
void link_trace(std::string_view event, std::string_view detail);
void emit_state_update(const protocol::SimWireState& state);

}  // namespace velmora::link
