#pragma once
// The end of a chart-mode session whose window closed: the engine concludes the session the way
// the intent ConcludeSession does (its end-of-session work, the final checkpoint among it, runs
// there), then the session state is torn down unless a newer session has started meanwhile.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/wait.hpp"
#include "engine/engine_cell.hpp"

namespace velmora::launch {

struct ConcludeTimings {
  // A full request queue is retried this often, this far apart, before the session is torn
  // down without the engine's conclusion.
  std::uint32_t busy_retries = 40;
  std::chrono::milliseconds busy_pause{50};
};

// Sends ConcludeSession (origin Chart, no ids) and waits for the engine's answer, whatever it
// is; then `end_session_state(generation)`. Reports nothing. Traces nothing.
common::Task<void> conclude_session_task(std::shared_ptr<engine::EngineHandles> handles,
                                         std::uint64_t generation,
                                         std::function<bool(std::uint64_t)> end_session_state,
                                         ConcludeTimings timings = {});

}  // namespace velmora::launch
