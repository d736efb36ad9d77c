#include "link/link_cells.hpp"

namespace velmora::link {

std::atomic<bool>& terminal_link_connected() {
  static std::atomic<bool> flag{false};
  return flag;
}

common::PoisonCell<std::optional<protocol::SimWireState>>& latest_terminal_state() {
  static common::PoisonCell<std::optional<protocol::SimWireState>> cell;
  return cell;
}

std::atomic<std::uint64_t>& deals_snapshot_revision() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace velmora::link
