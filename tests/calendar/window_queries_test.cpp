/*
 * Tests the calendar window queries against a fake engine whose activity flag, clock and published
 * rows the test sets directly. Each query reads these through the lambdas of
 * `EngineCalendarAccess`, so changing a `FakeEngine` field between calls changes what the next
 * query sees. The cases cover a missing or refusing engine, currency filtering, and masking
 * against the engine's current clock.
 */
#include "calendar/window_queries.hpp"

#include <gtest/gtest.h>

namespace velmora::calendar {
namespace {

using domain::chart_calendar_events_json;
using domain::ChartCalendarEvent;
using domain::format_released_event_label;
using domain::mask_future_calendar_figures;
using domain::SessionCalendarEvent;

// The reference clock; rows are placed a few milliseconds around it.
constexpr std::int64_t kT = 1'700'000'000'000;

// Builds one labelled row with fixed figures (actual 7, forecast 6, previous 5), formatted as of
// `kT`.
ChartCalendarEvent row(std::string currency, std::int64_t time_msc) {
  SessionCalendarEvent e{.currency = std::move(currency),
                         .name = "Event",
                         .actual = "7",
                         .forecast = "6",
                         .previous = "5",
                         .time_msc = time_msc,
                         .impact = 2};
  return format_released_event_label(std::vector{e}, kT).at(0);
}

struct FakeEngine {
  bool active = true;
  std::expected<std::int64_t, EngineClockError> clock = kT;
  std::vector<ChartCalendarEvent> published;
  // The lambdas capture `this`, so `engine` must outlive every access object built from it.
  EngineCalendarAccess access() {
    return {.engine_is_active = [this] { return active; },
            .engine_clock = [this] { return clock; },
            .published_events = [this] { return published; }};
  }
};

TEST(CalendarWindowQueries, WithoutAnEngineOrItsClock) {
  FakeEngine engine;
  engine.active = false;
  engine.clock = std::unexpected(EngineClockError::NoEngine);
  EXPECT_EQ(chart_get_calendar(engine.access(), std::nullopt, std::nullopt).error(),
            "no active engine; clock unavailable");
  // With the engine inactive, the session query answers an empty list, while the chart query
  // reports the error.
  EXPECT_EQ(get_session_calendar(engine.access()).value(), std::vector<ChartCalendarEvent>{});

  // Gone between the two looks; or the clock query refused.
  engine.active = true;
  // Active but with no clock, the session query now fails as well.
  EXPECT_EQ(get_session_calendar(engine.access()).error(), "no active engine; clock unavailable");
  engine.clock = std::unexpected(EngineClockError::Unavailable);
  EXPECT_EQ(get_session_calendar(engine.access()).error(), "engine clock unavailable");
  EXPECT_EQ(chart_get_calendar(engine.access(), "EURUSD", "usd").error(),
            "engine clock unavailable");

  engine.clock = kT;  // a session that has not published yet
  EXPECT_TRUE(get_session_calendar(engine.access()).value().empty());
  EXPECT_TRUE(chart_get_calendar(engine.access(), std::nullopt, std::nullopt).value().empty());
}

TEST(CalendarWindowQueries, FiltersBySymbolCurrenciesAndByCurrency) {
  FakeEngine engine;
  // Two rows differ only in case, "USD" and "usd", so the cases can show that matching ignores
  // case.
  engine.published = {row("EUR", kT - 3), row("USD", kT - 2), row("GBP", kT - 1), row("usd", kT)};
  auto currencies = [](const std::vector<ChartCalendarEvent>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.currency + " ";
    return out;
  };
  const struct {
    std::optional<std::string> symbol, currency;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "EUR USD GBP usd "},
      {"GBPJPY", std::nullopt, "USD GBP "},
      {"  ", std::nullopt, "EUR USD GBP usd "},
      {std::nullopt, " usd ", "USD usd "},
      {"EURUSD", "eur", "EUR "},
      {"EURUSD", "CHF", ""},
      {std::nullopt, "", "EUR USD GBP usd "},
  };
  for (const auto& c : cases) {
    const auto rows = chart_get_calendar(engine.access(), c.symbol, c.currency);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(currencies(*rows), c.expected)
        << c.symbol.value_or("(none)") << " / " << c.currency.value_or("(none)");
  }
}

TEST(CalendarWindowQueries, MaskAgainAtTheEnginesClockAfterARewind) {
  FakeEngine engine;
  // Masked at `kT`, the row at `kT` keeps its actual, which the assert checks.
  engine.published = mask_future_calendar_figures({row("USD", kT - 5), row("USD", kT)}, kT);
  ASSERT_EQ(engine.published[1].actual, "7");
  // At `kT - 10` both rows lie in the future, so the query must mask them again rather than trust
  // the published figures.
  engine.clock = kT - 10;  // rewound since the rows were published
  const auto rows = get_session_calendar(engine.access()).value();
  for (const auto& r : rows) {
    EXPECT_FALSE(r.released);
    EXPECT_EQ(r.actual, "--");
    EXPECT_TRUE(r.label.starts_with("[UPCOMING] "));
  }
}

}  // namespace
}  // namespace velmora::calendar
