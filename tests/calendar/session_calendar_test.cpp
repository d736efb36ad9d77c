#include "calendar/session_calendar.hpp"

#include <gtest/gtest.h>

#include <random>

#include "calendar/event_store.hpp"
#include "calendar/window_queries.hpp"
#include "common/runtime.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::calendar {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kT = 1'700'000'000'000;

SessionCalendarEvent session_event(std::int64_t time_msc, std::string actual = "1.5",
                                   std::int32_t impact = 2, std::string name = "Retail Sales") {
  return SessionCalendarEvent{.currency = "USD",
                              .name = std::move(name),
                              .actual = std::move(actual),
                              .forecast = "1.2",
                              .previous = "1000",
                              .time_msc = time_msc,
                              .impact = impact};
}

TEST(SessionCalendar, CurrenciesOfSymbols) {
  const struct {
    std::string_view symbol;
    std::string base, quote;
  } cases[] = {{"sim_eurusd.pro", "EUR", "USD"},
               {"XAUUSD", "XAU", "USD"},
               {" US30.cash ", "US30", "US30"},
               {"GBPJPYm", "GBP", "JPY"},
               {".hidden", ".HI", "DDE"},
               {"", "", ""},
               {"SIM_", "", ""},
               {"\xC3\xA9\xC3\xA9\xC3\xA9usd", "\xC3\x89\xC3\x89\xC3\x89", "USD"}};
  for (const auto& c : cases) {
    EXPECT_EQ(currencies_of_symbol(c.symbol), std::make_pair(c.base, c.quote)) << c.symbol;
  }
}

class SessionCalendarLoad : public ::testing::Test {
 protected:
  velmora::testing::TempDir ws_{"calsession"};
  void store(const std::vector<CalendarEventPayload>& events) {
    testing::write_text(ws_.path() / "calendar_events.json", encode_calendar_store(events));
  }
  std::vector<std::int64_t> times(std::string_view symbol, std::int64_t start, std::int64_t end,
                                  std::int32_t preload) {
    std::vector<std::int64_t> out;
    for (const auto& e : load_session_calendar_now(ws_.path(), symbol, start, end, preload)) {
      out.push_back(e.time_msc);
    }
    return out;
  }
};

TEST_F(SessionCalendarLoad, KeepsTheSymbolsCurrenciesWithinTheWindowBothEndsIncluded) {
  using testing::event;
  const std::int64_t start = 100 * kDay, end = 110 * kDay;
  store({event(1, start - 3 * kDay - 1), event(2, start - 3 * kDay), event(3, start, "EUR"),
         event(4, start, "usd"), event(5, start, "GBP"), event(6, end + 30 * kDay),
         event(7, end + 30 * kDay + 1), event(8, start + 1, "XAU")});
  EXPECT_EQ(times("sim_eurusd.pro", start, end, 3),
            (std::vector<std::int64_t>{start - 3 * kDay, start, end + 30 * kDay}));
  // End not after start: 90 days from the start.
  store({event(1, start), event(2, start + 90 * kDay), event(3, start + 90 * kDay + 1)});
  EXPECT_EQ(times("EURUSD", start, start, 0),
            (std::vector<std::int64_t>{start, start + 90 * kDay}));
  // A preload longer than the start: the lower bound is 0, so earlier events are dropped.
  store({event(1, -1), event(2, 0), event(3, 5)});
  EXPECT_EQ(times("EURUSD", kDay, 2 * kDay, 5), (std::vector<std::int64_t>{0, 5}));
}

TEST_F(SessionCalendarLoad, AMissingOrBadStoreGivesAnEmptyCalendarAndSaysWhy) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load_session_calendar_now(ws_.path(), "EURUSD", kT, kT, 1).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no store yet is no fault";

  testing::write_text(ws_.path() / "calendar_events.json", "[{\"id\":1}]");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load_session_calendar_now(ws_.path(), "EURUSD", kT, kT, 1).empty());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[CALENDAR] session calendar unavailable: ")) << out;
  EXPECT_NE(out.find("missing field `time`"), std::string::npos) << out;

  std::filesystem::remove(ws_.path() / "calendar_events.json");
  std::filesystem::create_directory(ws_.path() / "calendar_events.json");
  EXPECT_TRUE(load_session_calendar_now(ws_.path(), "EURUSD", kT, kT, 1).empty());
}

TEST_F(SessionCalendarLoad, TheLaunchAwaitsItAsABlockingJob) {
  store({testing::event(1, kT)});
  const auto loaded =
      common::block_on(load_session_calendar(ws_.path(), "EURUSD", kT - kDay, kT + kDay, 0));
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].time_msc, kT);
  const auto none = common::block_on(load_session_calendar(std::nullopt, "EURUSD", kT, kT, 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(SessionCalendarRows, ReleaseAtTheClockWindowOfSevenDaysColoursAndLabels) {
  const std::int64_t c = kT;
  const std::vector<SessionCalendarEvent> events = {
      session_event(c - 7 * kDay - 1, "0", 3),
      session_event(c - 7 * kDay, "2500", 3),
      session_event(c, "1234567", 2),
      session_event(c + 1, "216K", 1, "Non-Farm Employment Change"),
      session_event(c + 7 * kDay, "1", -1),
      session_event(c + 7 * kDay + 1, "1", 1)};
  const auto rows = format_released_event_label(events, c);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].time_msc, c - 7 * kDay);
  EXPECT_EQ(rows[0].color_rgba, 3'937'500u);
  EXPECT_EQ(rows[0].actual, "2.5K");
  EXPECT_TRUE(rows[0].released);

  EXPECT_EQ(rows[1].color_rgba, 42'495u);
  EXPECT_TRUE(rows[1].released) << "an event exactly at the clock is released";
  EXPECT_EQ(rows[1].label,
            "[RELEASED] USD: Retail Sales\nActual: 1.23M | Forecast: 1.2 | Previous: 1K");

  EXPECT_FALSE(rows[2].released);
  EXPECT_EQ(rows[2].actual, "--");
  EXPECT_EQ(rows[2].name, "Non-Farm Employment Change");
  EXPECT_EQ(rows[2].label,
            "[UPCOMING] USD: Non-Farm Empl\xE2\x80\xA6\nForecast: 1.2 | Previous: 1K\n"
            "Actual: [Pending Release]");
  EXPECT_EQ(rows[2].color_rgba, 8'421'504u);
  EXPECT_EQ(rows[3].color_rgba, 8'421'504u);
  EXPECT_EQ(impact_color(0), 8'421'504u);
  EXPECT_EQ(impact_color(4), 3'937'500u);
}

TEST(SessionCalendarRows, MaskingOnlyHides) {
  const std::vector<SessionCalendarEvent> events = {session_event(kT - 10, "5"),
                                                    session_event(kT + 10, "6")};
  const auto built = format_released_event_label(events, kT);
  // Later clock: the passed row becomes released but keeps "--" and the upcoming label.
  const auto later = mask_future_calendar_figures(built, kT + 20);
  EXPECT_TRUE(later[1].released);
  EXPECT_EQ(later[1].actual, "--");
  EXPECT_TRUE(later[1].label.starts_with("[UPCOMING] "));
  EXPECT_EQ(later[0], built[0]);
  // Earlier clock (a rewind): the released row is hidden again.
  const auto earlier = mask_future_calendar_figures(built, kT - 20);
  EXPECT_FALSE(earlier[0].released);
  EXPECT_EQ(earlier[0].actual, "--");
  EXPECT_EQ(
      earlier[0].label,
      "[UPCOMING] USD: Retail Sales\nForecast: 1.2 | Previous: 1K\nActual: [Pending Release]");
  EXPECT_EQ(mask_future_calendar_figures(built, kT), built) << "the same clock changes nothing";
}

TEST(SessionCalendarRows, TruncationAndFigureCompaction) {
  EXPECT_EQ(truncate_with_ellipsis("Sixteen bytes!!!"), "Sixteen bytes!!!");
  EXPECT_EQ(truncate_with_ellipsis("Seventeen bytes!!"), "Seventeen byt\xE2\x80\xA6");
  // A two-byte character starting at byte 12 is cut before it.
  EXPECT_EQ(truncate_with_ellipsis("abcdefghijkl\xC3\xA9xyzw"), "abcdefghijkl\xE2\x80\xA6");
  const struct {
    std::string_view in, out;
  } figures[] = {{" N/A ", "--"},
                 {"TBD", "--"},
                 {"", "--"},
                 {"none", "--"},
                 {"9223372036854775808", "--"},
                 {"1e400", "--"},
                 {"-inf", "--"},
                 {"NaN", "--"},
                 {"250", "250"},
                 {"1500", "1.5K"},
                 {"-2500", "-2.5K"},
                 {"1234567", "1.23M"},
                 {"999999", "1000K"},
                 {"0.004", "0"},
                 {"-0.001", "0"},
                 {"3.5%", "3.5%"},
                 {"+2.50", "2.5"},
                 {".5", "0.5"},
                 {"5.", "5"},
                 {"1e-400", "0"},
                 {"2.5E9", "2.5B"},
                 {"-4e12", "-4T"},
                 {"1,000", "1,000"},
                 {"0x10", "0x10"},
                 {" 12 ", "12"},
                 {"infinity", "--"}};
  for (const auto& f : figures) EXPECT_EQ(compact_calendar_number(f.in), f.out) << f.in;
  EXPECT_EQ(format_number_trimmed(-0.004), "0");
  EXPECT_EQ(format_number_trimmed(12.10), "12.1");
  EXPECT_EQ(format_number_trimmed(100), "100");
}

TEST(SessionCalendarRows, JsonFormHasTheTenKeysInOrder) {
  const auto rows = format_released_event_label(std::vector{session_event(kT, "1", 3, "A\"B")}, kT);
  EXPECT_EQ(chart_calendar_events_json(rows),
            R"([{"time_msc":1700000000000,"impact":3,"color_rgba":3937500,"currency":"USD",)"
            R"("name":"A\"B","actual":"1","forecast":"1.2","previous":"1K",)"
            R"("label":"[RELEASED] USD: A\"B\nActual: 1 | Forecast: 1.2 | Previous: 1K",)"
            R"("released":true}])");
  EXPECT_EQ(chart_calendar_events_json({}), "[]");
}

// The product's promise, as a property: whatever the events and clocks, no row, label or JSON
// text that these paths answer carries the actual figure of an event after the clock in force.
TEST(SessionCalendarMasking, NoFutureActualFigureLeavesAnyPath) {
  std::mt19937_64 rng(20250314);
  auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  auto marker = [](std::size_t i) { return "A#" + std::to_string(i) + "#"; };
  for (int round = 0; round < 300; ++round) {
    std::vector<SessionCalendarEvent> events;
    const std::size_t n = static_cast<std::size_t>(pick(0, 40));
    for (std::size_t i = 0; i < n; ++i) {
      SessionCalendarEvent e = session_event(kT + pick(-10 * kDay, 10 * kDay), marker(i),
                                             static_cast<std::int32_t>(pick(-1, 4)));
      e.forecast = "F#" + std::to_string(i) + "#";
      events.push_back(std::move(e));
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.time_msc < b.time_msc; });
    // Clocks sometimes exactly on an event, to press on the boundary.
    auto clock = [&] {
      if (!events.empty() && pick(0, 2) == 0) {
        return events[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(n) - 1))]
                   .time_msc +
               pick(-1, 1);
      }
      return kT + pick(-12 * kDay, 12 * kDay);
    };
    const std::int64_t built_at = clock();
    const std::int64_t asked_at = clock();
    // Which markers must not show at a clock.
    auto check = [&](const std::vector<ChartCalendarEvent>& rows, std::int64_t at,
                     const char* path) {
      const std::string text = chart_calendar_events_json(rows);
      for (std::size_t i = 0; i < events.size(); ++i) {
        const bool future = events[i].time_msc > at;
        const std::string& m = events[i].actual;
        if (future) {
          ASSERT_EQ(text.find(m), std::string::npos) << path << " leaks " << m << " at " << at;
        }
      }
      for (const ChartCalendarEvent& r : rows) {
        ASSERT_EQ(r.released, r.time_msc <= at) << path;
        if (r.time_msc > at) {
          ASSERT_EQ(r.actual, "--") << path;
          ASSERT_TRUE(r.label.starts_with("[UPCOMING] ")) << path;
        }
      }
    };
    const auto built = format_released_event_label(events, built_at);
    check(built, built_at, "rows");
    for (const ChartCalendarEvent& r : built) {
      if (r.time_msc <= built_at) {
        ASSERT_TRUE(r.actual.starts_with("A#")) << "released shows";
      }
    }
    // The engine publishes rows masked at their own clock; the windows mask them again at the
    // clock of the moment they ask, which may lie before or after.
    const auto published = mask_future_calendar_figures(built, built_at);
    check(mask_future_calendar_figures(published, asked_at), asked_at, "mask");
    EngineCalendarAccess engine{
        .engine_is_active = [] { return true; },
        .engine_clock = [&]() -> std::expected<std::int64_t, EngineClockError> { return asked_at; },
        .published_events = [&] { return published; }};
    const auto session = get_session_calendar(engine);
    ASSERT_TRUE(session.has_value());
    check(*session, asked_at, "get_session_calendar");
    const auto chart = chart_get_calendar(engine, "EURUSD", std::nullopt);
    ASSERT_TRUE(chart.has_value());
    check(*chart, asked_at, "chart_get_calendar");
  }
}

}  // namespace
}  // namespace velmora::calendar
