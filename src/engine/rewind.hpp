#pragma once
// Rewind: rebuilds the session's state at an earlier moment from a stored snapshot (a ring
// frame, a keyframe or the initial frame) and replays the recorded ticks and the trader's own
// intents up to the landing time, forking the timeline when the clock goes back behind the
// newest recorded time.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "archive/tick_format.hpp"
#include "archive/tick_source.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

inline constexpr std::uint32_t kDeepRewindDayBound = 366;
inline constexpr std::uint64_t kDeepRewindTickBound = 2'097'152;

// Goes back by a step; the new clock or a refusal text.
[[nodiscard]] std::expected<std::int64_t, std::string> rewind_engine(EngineState& state,
                                                                     std::uint32_t step_seconds,
                                                                     bool auto_pause);

// The ticks of the archive days from day(anchor_msc) through day(target_msc), in day order, or
// why they are not read: an inverted span, more than 366 days or more than 2,097,152 ticks, or
// the source's own failure.
[[nodiscard]] std::expected<std::vector<archive::TickRecord>, std::string> check_deep_rewind_span(
    const archive::TickSource& source, std::int64_t anchor_msc, std::int64_t target_msc);

}  // namespace velmora::engine
