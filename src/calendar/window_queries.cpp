/*
 * Answers the windows' calendar queries from the engine's published rows. masked_rows reads the
 * engine clock first, turns its two errors into their fixed texts, and masks the rows at that
 * clock. Both public queries build on it.
 */
#include "calendar/window_queries.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace velmora::calendar {

namespace {

std::expected<std::vector<domain::ChartCalendarEvent>, std::string> masked_rows(
    const EngineCalendarAccess& engine) {
  const auto clock = engine.engine_clock();
  if (!clock) {
    return std::unexpected(std::string(
        clock.error() == EngineClockError::NoEngine ? kNoEngineClock : kEngineClockUnavailable));
  }
  return domain::mask_future_calendar_figures(engine.published_events(), *clock);
}

}  // namespace

std::expected<std::vector<domain::ChartCalendarEvent>, std::string> chart_get_calendar(
    const EngineCalendarAccess& engine, const std::optional<std::string>& symbol,
    const std::optional<std::string>& currency) {
  auto rows = masked_rows(engine);
  if (!rows) return rows;
  // The symbol filter compares currencies exactly, while the currency filter below ignores ASCII
  // case. When both are given, a row must pass both.
  if (symbol && !common::is_blank(*symbol)) {
    const auto [base, quote] = domain::currencies_of_symbol(common::trim(*symbol));
    std::erase_if(*rows, [&](const domain::ChartCalendarEvent& r) {
      return r.currency != base && r.currency != quote && r.currency != "USD";
    });
  }
  if (currency && !common::is_blank(*currency)) {
    const std::string_view wanted = common::trim(*currency);
    std::erase_if(*rows, [&](const domain::ChartCalendarEvent& r) {
      return !common::iequals_ascii(r.currency, wanted);
    });
  }
  return rows;
}

std::expected<std::vector<domain::ChartCalendarEvent>, std::string> get_session_calendar(
    const EngineCalendarAccess& engine) {
  // An inactive engine is not an error here: the session calendar is simply empty.
  if (!engine.engine_is_active()) return std::vector<domain::ChartCalendarEvent>{};
  return masked_rows(engine);
}

}  // namespace velmora::calendar
