#pragma once
// The records that travel between the engine loop and everyone else: frames, intents with their
// reply slots, state queries and chart pointer reports.
#include <cstdint>
#include <optional>

#include "common/oneshot.hpp"
#include "domain/intent_results.hpp"
#include "domain/intents.hpp"
#include "domain/state_frame.hpp"

namespace velmora::engine {

// One snapshot of the engine state. The state frame is already the in-memory form: its deal
// lists are shared, so a copy (ring entry, query answer, event) shares the deal history.
using EngineFrame = domain::StateFrame;

// A full copy; the two deal lists are shared, everything else is copied.
inline EngineFrame clone_state_frame(const EngineFrame& frame) {
  return frame;
}

// One intent on its way to the engine loop, with the slot its answer goes to.
struct EngineRequest {
  domain::SimIntent intent;
  common::OneshotSender<domain::SimIntentResult> reply;
};

// A state query: the loop answers with a copy of its newest frame (none while the ring is
// empty).
using StateQueryReply = common::OneshotSender<std::optional<EngineFrame>>;

// A dragged chart line's price, as the chart's pointer-price command passes it.
struct ChartPointerPriceReport {
  std::uint64_t session_id = 0;  // the session the chart believes it shows
  std::uint64_t revision = 0;    // passed through, never interpreted
  std::uint64_t ticket = 0;
  bool is_sl = false;  // the stop-loss line rather than the take-profit line
  double price = 0;
  bool operator==(const ChartPointerPriceReport&) const = default;
};

}  // namespace velmora::engine
