#include "engine/publish.hpp"

#include <chrono>

#include "engine/checkpoint_port.hpp"
#include "engine/engine_cell.hpp"

namespace velmora::engine {

void emit_domain_update(const EventSink& emit, const EngineFrame& frame) {
  if (!emit) return;
  emit(kDomainUpdateEvent, domain::write_state_frame(frame));
}

void publish_engine_state(EngineState& state, const PublishContext& context,
                          std::uint64_t generation, PublishBookkeeping& bookkeeping, bool changed,
                          bool force, PublishTimings& timings) {
  // A newer session owns the process-wide cells and the windows' attention.
  if (generation != engine_generation()) return;
  const auto started = state.clocks.monotonic();
  if (state.frames.empty()) return;
  if (changed) {
    const std::int64_t now = state.clocks.wall();
    const std::int64_t since =
        now > bookkeeping.last_domain_update_ms ? now - bookkeeping.last_domain_update_ms : 0;
    if (force || since > kDomainUpdateGapMs) {
      const auto emit_started = state.clocks.monotonic();
      emit_domain_update(context.emit, state.frames.newest());
      timings.ui_ms +=
          std::chrono::duration<double, std::milli>(state.clocks.monotonic() - emit_started)
              .count();
      bookkeeping.last_domain_update_ms = now;
    }
  }
  const double total =
      std::chrono::duration<double, std::milli>(state.clocks.monotonic() - started).count();
  const double phases =
      timings.ui_ms + timings.positions_ms + timings.deals_ms + timings.pipe_sync_ms;
  if (total > phases) timings.other_ms += total - phases;
}

bool flush_engine_on_exit() {
  const CheckpointPort port = checkpoint_port();
  if (!port.flush) return true;  // no writer: nothing was handed over
  return port.flush(kExitFlushLimit);
}

}  // namespace velmora::engine
