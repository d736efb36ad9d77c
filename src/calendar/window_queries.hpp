#pragma once
// The running session's calendar on demand for the windows: the engine's published rows,
// masked again at the engine's current clock (which may have moved back since they were
// published), optionally narrowed to a symbol's currencies and to one currency.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/calendar_rows.hpp"

namespace velmora::calendar {

enum class EngineClockError : std::uint8_t {
  NoEngine,     // no engine is stored
  Unavailable,  // the state query was refused (queue full or closed) or left unanswered
};

// What the queries need of the running engine. The engine answers the clock query without
// waiting for room in its queue; a query that cannot be sent fails at once.
struct EngineCalendarAccess {
  std::function<bool()> engine_is_active;
  // The simulated time (ms since 1970 UTC) of the engine's newest frame.
  std::function<std::expected<std::int64_t, EngineClockError>()> engine_clock;
  // A copy of the published rows (empty before the first publish and after the session).
  std::function<std::vector<domain::ChartCalendarEvent>()> published_events;
};

inline constexpr std::string_view kNoEngineClock = "no active engine; clock unavailable";
inline constexpr std::string_view kEngineClockUnavailable = "engine clock unavailable";

// The published rows masked at the clock, then kept when their currency is one of the symbol's
// two or "USD" (symbol given and not blank), and equal to `currency` ignoring ASCII case
// (currency given and not blank).
[[nodiscard]] std::expected<std::vector<domain::ChartCalendarEvent>, std::string>
chart_get_calendar(const EngineCalendarAccess& engine, const std::optional<std::string>& symbol,
                   const std::optional<std::string>& currency);

// The published rows masked at the clock; none without an engine.
[[nodiscard]] std::expected<std::vector<domain::ChartCalendarEvent>, std::string>
get_session_calendar(const EngineCalendarAccess& engine);

}  // namespace velmora::calendar
