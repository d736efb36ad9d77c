#pragma once
// The replay clock: turns wall time into simulated time at the session's speed, feeds the ticks
// that fall due into the broker account, steps forward on request, merges the prefetched chunks
// into the tick buffer and keeps the keyframes and the automatic checkpoint cadence. Everything
// here runs on the engine loop task against its EngineState.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "archive/tick_format.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

inline constexpr std::uint64_t kWallGapCapMs = 500;  // a stalled loop never leaps further
inline constexpr std::int64_t kGapJumpMs = 60'001;   // quiet stretches crossed in one jump
inline constexpr auto kPassBudget = std::chrono::milliseconds(12);
inline constexpr std::uint64_t kBudgetCheckTicks = 1'024;
// Ticks one refill merges before it leaves the rest of the queue to the next passes.
inline constexpr std::size_t kMergeTicksPerPass = 65'536;
inline constexpr std::uint64_t kAutosaveThrottleMs = 2'000;

// Applies one tick: true when it was accepted (also when it ended the challenge); a refused
// tick (non-finite price, negative time, no usable price, older than the last accepted tick)
// changes nothing. A crossed quote is swapped, a non-positive price replaced by the last valid
// one.
bool apply_tick(EngineState& state, const archive::TickRecord& tick);

// The pacing step with the wall clock `now` (UTC ms): true when at least one tick was accepted,
// in which case a frame has been captured.
bool advance_replay_clock(EngineState& state, std::uint64_t now);

// Jumps the clock to the next multiple of `step_seconds` (0 counts as 1) strictly after the
// current second and applies the ticks up to it without a time budget; a step into a gap lands
// on the next tick. The new clock, or "ChallengeEnded" / "[AtSessionEnd]". Captures no frame.
[[nodiscard]] std::expected<std::int64_t, std::string> step_replay_forward(
    EngineState& state, std::uint32_t step_seconds, bool auto_pause);

// The next step boundary: ((t / 1000) / step + 1) * step * 1000 with division toward zero
// (step 0 counts as 1), saturated at the i64 limits.
std::int64_t next_step_target(std::int64_t sim_time_msc, std::uint32_t step_seconds);

// Takes the waiting prefetch chunks of the current epoch, merges them, trims the applied front
// and publishes the clock and the buffer length to the prefetch thread.
void refill_tick_buffer(EngineState& state);

// How many applied ticks a trim may drop now (0: none); while the limit is active, at most it.
std::uint64_t trim_count(std::uint64_t buffered, std::uint64_t cursor, std::uint64_t keep,
                         bool limit_active, std::uint64_t limit);

// Queues an automatic checkpoint request at a pause, when the session has ever had a position or
// a deal.
void engine_pause_bookkeeping(EngineState& state);
// Queues an automatic checkpoint request after a change of the account's lists, at most once
// every 2,000 ms of wall time (a request inside the throttle is owed and paid by a later pass).
void request_autosave(EngineState& state);

// Keeps a keyframe every 50,000 applied ticks, at a time boundary, and prunes keyframes that
// left the live lineage after the engine went back.
void capture_keyframe(EngineState& state, std::int64_t tick_time_msc);

// Pip size of an instrument: ten points for 3 and 5 digits and for 2-digit metals, else a point
// (a point that is not positive finite counts as 0.00001).
double symbol_point_size(std::string_view symbol, std::uint32_t digits, double point);

}  // namespace velmora::engine
