#pragma once
// The engine loop: the one task of a running session that owns its EngineState. It waits on its
// sources in a fixed priority and serves exactly one per pass: the stop signal, then the request,
// state-query and pointer-report queues (in that order), then the terminal's wake-up, then the
// 16 ms pacing tick. After a pass it publishes what changed and reports the pass to the slow-pass
// probe.
//
// It runs on the shared runtime as a task and never blocks a worker thread: every wait is a
// Select over the sources, and the only blocking step (the checkpoint flush at the end) runs on
// the blocking pool.
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/wait.hpp"
#include "common/watch.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_state.hpp"
#include "engine/publish.hpp"

namespace velmora::engine {

inline constexpr auto kPacingPeriod = std::chrono::milliseconds(16);
inline constexpr std::size_t kRequestDrain = 256;
inline constexpr std::uint64_t kDrainStallInputs = 1'000;
inline constexpr double kDrainStallMs = 100.0;

struct LoopContext {
  PublishContext publish;
  common::Clock::duration pacing_period = kPacingPeriod;
};

// Runs until the stop signal says stop (or its sending side is gone), a newer session has raised
// the engine generation, or every request producer is gone. The state is dropped at the end,
// which closes the engine's queues: waiting askers get "EngineDropped" or no frame, and the relay
// task ends.
common::Task<void> run_engine_loop(EngineState state, LoopContext context,
                                   std::shared_ptr<EngineHandle> handle,
                                   common::WatchReceiver<bool> stop);

}  // namespace velmora::engine
