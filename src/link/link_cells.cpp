/*
 * Holds the terminal cells as function-local statics, created on first use and shared by every
 * caller. active_session_id falls back from the atomic id to the stored terminal state.
 * learn_terminal_session_id refuses to write while the engine runs a chart-mode session.
 */
#include "link/link_cells.hpp"

#include "engine/engine_cell.hpp"

namespace velmora::link {

std::atomic<bool>& terminal_link_connected() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::uint64_t>& current_session_id() {
  static std::atomic<std::uint64_t> id{0};
  return id;
}

common::PoisonCell<std::optional<protocol::SimWireState>>& latest_terminal_state() {
  static common::PoisonCell<std::optional<protocol::SimWireState>> cell;
  return cell;
}

common::PoisonCell<std::optional<protocol::LaunchAck>>& launch_ack_slot() {
  static common::PoisonCell<std::optional<protocol::LaunchAck>> cell;
  return cell;
}

common::PoisonCell<std::optional<protocol::ExportAck>>& export_ack_slot() {
  static common::PoisonCell<std::optional<protocol::ExportAck>> cell;
  return cell;
}

std::atomic<std::uint64_t>& deals_snapshot_revision() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::uint64_t active_session_id() {
  // The atomic is tried first, so the state lock is taken only when no id has been learnt.
  if (const std::uint64_t id = current_session_id().load(); id != 0) return id;
  auto state = latest_terminal_state().lock();
  if (state.poisoned() || !state->has_value()) return 0;
  return (*state)->session_id;
}

bool chart_session_running() {
  const auto handles = engine::clone_engine_handles();
  return handles && handles->session_mode() == engine::SessionMode::Chart;
}

bool learn_terminal_session_id(std::uint64_t id) {
  if (chart_session_running()) return false;
  // The id replaces whatever was stored, 0 included.
  current_session_id().exchange(id);
  return true;
}

}  // namespace velmora::link
