#pragma once
// Makes a loop pass visible outside the engine task. This is the one place the publish step
// lives: so far it emits the newest frame to the windows as "sim://domain-update"; the
// checkpoint jobs, the terminal's time-sync command and lists and the calendar window join it
// here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/engine_records.hpp"
#include "engine/engine_state.hpp"
#include "engine/slow_log.hpp"

namespace velmora::engine {

inline constexpr std::string_view kDomainUpdateEvent = "sim://domain-update";
inline constexpr std::int64_t kDomainUpdateGapMs = 32;
inline constexpr std::chrono::milliseconds kExitFlushLimit{3'000};

// Emits one event with its JSON payload to every window. Called on the engine task; the engine
// sits below the window host, which hands it in at start. Failures are the sink's own business.
using EventSink = std::function<void(std::string_view event, std::string payload)>;

struct PublishContext {
  EventSink emit;
};

// Owned by one engine loop, starting empty.
struct PublishBookkeeping {
  std::int64_t last_domain_update_ms = 0;
};

// Writes the frame as its StateFrame JSON and emits "sim://domain-update".
void emit_domain_update(const EventSink& emit, const EngineFrame& frame);

// After a pass: nothing from a loop whose generation is no longer current; otherwise, when the
// pass changed something, the newest frame goes out when forced or more than 32 ms of wall time
// after the previous one (a clock set back counts as 0 ms).
void publish_engine_state(EngineState& state, const PublishContext& context,
                          std::uint64_t generation, PublishBookkeeping& bookkeeping, bool changed,
                          bool force, PublishTimings& timings);

// At the loop's end, off the engine task: waits (at most 3 s) until the checkpoint writer has
// written what it was handed. True when nothing is left pending.
bool flush_engine_on_exit();

}  // namespace velmora::engine
