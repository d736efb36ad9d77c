#pragma once
// What the terminal link server shares with the rest of the program: the connected flag,
// the latest terminal state and the deals-snapshot revision counter.
#include <atomic>
#include <cstdint>
#include <optional>

#include "common/cells.hpp"
#include "protocol/sim_wire_state.hpp"

namespace velmora::link {

// Set while a terminal client is connected to the pipe.
std::atomic<bool>& terminal_link_connected();

// The newest state a terminal sent (or an accepted launch acknowledgement's session).
common::PoisonCell<std::optional<protocol::SimWireState>>& latest_terminal_state();

// Revision source of the deals snapshots sent to the terminal (previous value + 1 each).
std::atomic<std::uint64_t>& deals_snapshot_revision();

}  // namespace velmora::link
