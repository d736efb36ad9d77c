#pragma once
// Live bars of the chart: the timeframe the chart subscribed to and the "sim://bar-update"
// events the engine loop sends for it while the replay runs.
//
// The subscription, its change counter and the emitter's cursor are process-wide and tied to no
// session. The subscription and the cursor each sit behind their own lock, held only to copy or
// store; the counter is atomic, so the engine loop notices a change at its next turn without
// locking. The command side (`set_bar_subscription`) writes the subscription at any time; only
// the engine loop task builds and sends bars.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/bars.hpp"
#include "archive/tick_format.hpp"
#include "archive/tick_source.hpp"
#include "engine/engine_state.hpp"
#include "engine/publish.hpp"

namespace velmora::engine {

inline constexpr std::string_view kBarUpdateEvent = "sim://bar-update";
// Without a closed bar, updates go out at most once per this many ms of wall time.
inline constexpr std::int64_t kBarUpdateGapMs = 32;

// The open time of the forming bar at the last aggregation: the next update's closed bars
// start at this bar, which is sent once more, with its final prices, when it closes.
struct BarEmitterCursor {
  bool present = false;
  std::int64_t t_msc = 0;
  bool operator==(const BarEmitterCursor&) const = default;
};

// Makes `timeframe` the chart's subscription (none stops the updates; the name is not checked:
// one that is no timeframe builds nothing), forgets the cursor and the live bar cache, and
// counts the change, each step under its own lock.
void apply_bar_subscription(std::optional<std::string> timeframe);
std::optional<std::string> current_bar_subscription();
// Number of subscription changes in this process so far.
std::uint64_t bar_subscription_changes();

void store_bar_emitter_state(bool present, std::int64_t t_msc);
BarEmitterCursor bar_emitter_cursor();

// The archive ticks with from_msc <= time < until_msc that complete the start of the current
// bar, read through the deep-rewind span check (at most 366 days and 2,097,152 ticks). A span
// of several days that is refused whole (a month of a busy symbol) is read one day at a time
// and kept only as what a bar takes from it: its first, highest, lowest and last valid bid, in
// their order. Any day that cannot be read gives no ticks at all: a bar built from part of its
// start would be a wrong bar.
std::vector<archive::TickRecord> read_bar_start(const archive::TickSource& source,
                                                std::int64_t from_msc, std::int64_t until_msc);

// What the archive adds to the start of the current bar, [from_msc, until_msc): at most four
// ticks, its open first and its close last. An archive on disk answers from the day cache the
// history bars use, so the loop folds a week's or a month's cached minutes instead of decoding
// its days; other sources are read as read_bar_start reads them. None on any failure.
std::vector<archive::TickRecord> bar_start_ticks(const archive::TickSource& source,
                                                 std::int64_t from_msc, std::int64_t until_msc);

// After an engine pass: when the pass changed something and a subscription exists, folds the
// newly applied ticks into the live bars and sends "sim://bar-update" {"timeframe", "bars",
// "forming"} when a bar closed, when `force` is set, or when more than 32 ms of wall time
// (the state's clock) passed since `last_emit_ms`, which a sent update sets. Writes the trim
// limit that keeps unfolded ticks in the buffer. Runs on the engine loop task only.
void emit_bar_update(EngineState& state, const EventSink& emit, bool changed, bool force,
                     std::int64_t& last_emit_ms);

// The payload of "sim://bar-update", keys in this order: "timeframe", "bars" (closed bars,
// ascending) and "forming" (a bar or null); bars are written as the chart's bar record.
std::string write_bar_update(std::string_view timeframe, std::span<const archive::BarPoint> closed,
                             const std::optional<archive::BarPoint>& forming);

}  // namespace velmora::engine
