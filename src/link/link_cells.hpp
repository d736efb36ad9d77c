#pragma once
// The terminal cells: how the rest of the program sees the terminal. Each cell has its own lock
// (or is one atomic); no code holds two of these locks at once, and nothing is emitted or
// signalled while one is held.
#include <atomic>
#include <cstdint>
#include <optional>

#include "common/cells.hpp"
#include "protocol/records.hpp"
#include "protocol/sim_wire_state.hpp"

namespace velmora::link {

// Set while a terminal client is connected to the pipe.
std::atomic<bool>& terminal_link_connected();

// Id of the running MT5 session as last learnt (0 = none): from the terminal's state and launch
// acknowledgements, the launches, and the session's end. Read through active_session_id.
std::atomic<std::uint64_t>& current_session_id();

// The newest state a terminal sent (or an accepted launch acknowledgement's session).
common::PoisonCell<std::optional<protocol::SimWireState>>& latest_terminal_state();

// The newest launch acknowledgement, whatever its request id; the MT5 launch takes it.
common::PoisonCell<std::optional<protocol::LaunchAck>>& launch_ack_slot();

// The newest export acknowledgement (nothing in the program reads it).
common::PoisonCell<std::optional<protocol::ExportAck>>& export_ack_slot();

// Revision source of the deals snapshots sent to the terminal (previous value + 1 each).
std::atomic<std::uint64_t>& deals_snapshot_revision();

// `current_session_id` when it is not 0, else the session id of the latest terminal state (when
// one is stored and its lock is usable), else 0.
std::uint64_t active_session_id();

// True while the running engine plays a chart-mode session. Its id is the program's own: the
// terminal link then leaves `current_session_id` alone.
bool chart_session_running();

// Stores `id` in `current_session_id`, unless a chart-mode session runs. Answers whether it did.
bool learn_terminal_session_id(std::uint64_t id);

}  // namespace velmora::link
