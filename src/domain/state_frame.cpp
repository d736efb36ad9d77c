#include "domain/state_frame.hpp"

namespace velmora::domain {

static_assert(json::kMemberCount<StateFrame> == 33);

std::string write_state_frame(const StateFrame& frame) {
  return json::to_compact(frame);
}

std::string write_state_frame_pretty(const StateFrame& frame) {
  return json::to_pretty(frame);
}

std::expected<StateFrame, std::string> read_state_frame(std::string_view bytes) {
  return json::from_text<StateFrame>(bytes);
}

}  // namespace velmora::domain
