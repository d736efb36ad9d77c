/*
 * Serialises the state record to compact JSON through the member list that `describe` gives it.
 */
#include "link/wire_state_json.hpp"

namespace velmora::link {

std::string write_wire_state(const protocol::SimWireState& state) {
  return json::to_compact(state);
}

}  // namespace velmora::link
