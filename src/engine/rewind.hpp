#pragma once
// Rewind: rebuilds the session's state at an earlier moment from a stored snapshot (a ring
// frame, a keyframe or the initial frame) and replays the recorded ticks and the trader's own
// intents up to the landing time, forking the timeline when the clock goes back behind the
// newest recorded time. Runs on the engine loop task and blocks it for its whole duration,
// including an archive read of up to 366 days when the buffered ticks no longer reach back far
// enough.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "archive/tick_format.hpp"
#include "archive/tick_source.hpp"
#include "domain/intents.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

inline constexpr std::uint32_t kDeepRewindDayBound = 366;
inline constexpr std::uint64_t kDeepRewindTickBound = 2'097'152;
// A target more than 5 s after the last real tick lands on that tick instead.
inline constexpr std::int64_t kGapLandingMs = 5'001;
// A rewind slower than this writes a "[stall]" line.
inline constexpr double kSlowRewindMs = 50.0;

// Goes back to the previous multiple of `step_seconds` (0 counts as 1) before the current whole
// second, never before the session's floor. The new clock, or a refusal text:
// "ChallengeRewindLocked" / "ChallengeEnded" (a running challenge, not in practice),
// "[AtSessionStart]" (nothing earlier to go to) or "rewind target {ms} unresolvable" (no
// snapshot or no ticks to rebuild from). A refusal leaves the clock where it was and keeps only
// the pause `auto_pause` asked for (and an archive read already installed). The playback state is
// otherwise never changed: a playing replay plays on from the landing. On success the landing is
// offered to the relay as a purge target and a frame is captured.
[[nodiscard]] std::expected<std::int64_t, std::string> rewind_engine(EngineState& state,
                                                                     std::uint32_t step_seconds,
                                                                     bool auto_pause);

// Whether a journaled intent is re-applied when a rewind rebuilds the state: only the actions
// that change the account, the order staging or the pointer levels. Playback, speed and steps
// are the rewind's own business, and the session actions (a named save, the conclusion, the
// identity, practice) happened once: replaying a save would overwrite the trader's checkpoint
// with the rewound state.
bool replays_on_rewind(const domain::SimAction& action);

// The ticks of the archive days from day(anchor_msc) through day(target_msc), in day order, or
// why they are not read: an inverted span, more than 366 days or more than 2,097,152 ticks, or
// the source's own failure.
[[nodiscard]] std::expected<std::vector<archive::TickRecord>, std::string> check_deep_rewind_span(
    const archive::TickSource& source, std::int64_t anchor_msc, std::int64_t target_msc);

}  // namespace velmora::engine
