/*
 * Tests the session calendar loader and the masking of figures that are not yet released. The
 * `SessionCalendarLoad` fixture writes an encoded store into a temporary workspace and reduces
 * each load to a list of event times. Its tests cover filtering by window and by the symbol's
 * currencies, a missing, malformed or oversized store, and the awaited form of the load. A
 * randomised property test then builds rows at one clock and re-masks or fetches them at another.
 * It checks that no path exposes the actual figure of an event later than the clock in force.
 */
#include "calendar/session_calendar.hpp"

#include <gtest/gtest.h>

#include <random>

#include "alloc_counter.hpp"
#include "calendar/event_store.hpp"
#include "calendar/window_queries.hpp"
#include "common/runtime.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::calendar {
namespace {

using domain::chart_calendar_events_json;
using domain::ChartCalendarEvent;
using domain::format_released_event_label;
using domain::mask_future_calendar_figures;
using domain::SessionCalendarEvent;

// One day in milliseconds (24 × 60 × 60 × 1000); every time in this file is an epoch value in
// milliseconds.
constexpr std::int64_t kDay = 86'400'000;
// A fixed base time around which the masking test scatters its events and clocks.
constexpr std::int64_t kT = 1'700'000'000'000;

// Forecast and previous are fixed, so callers vary only the time, the actual figure, the impact
// and the name.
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

class SessionCalendarLoad : public ::testing::Test {
 protected:
  velmora::testing::TempDir ws_{"calsession"};
  // Each call overwrites the whole store file, so a later `store` in the same test replaces the
  // earlier events rather than adding to them.
  void store(const std::vector<CalendarEventPayload>& events) {
    testing::write_text(ws_.path() / "calendar_events.json", encode_calendar_store(events));
  }
  // Runs the synchronous load and keeps only the times, in the order the load returns them, so
  // expectations can compare plain vectors.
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
  // With start at day 100, end at day 110 and a preload of 3, the kept range is [start − 3 days,
  // end + 30 days]. Event 1 lies one millisecond below that range and event 7 one above, while
  // events 2 and 6 sit exactly on its bounds. GBP and XAU are not currencies of the symbol, and of
  // the two events at `start` only one comes back.
  store({event(1, start - 3 * kDay - 1), event(2, start - 3 * kDay), event(3, start, "EUR"),
         event(4, start, "usd"), event(5, start, "GBP"), event(6, end + 30 * kDay),
         event(7, end + 30 * kDay + 1), event(8, start + 1, "XAU")});
  // The symbol carries a prefix and a suffix around the pair, and its currencies are still found.
  EXPECT_EQ(times("sim_eurusd.pro", start, end, 3),
            (std::vector<std::int64_t>{start - 3 * kDay, start, end + 30 * kDay}));
  // End not after start: 90 days from the start.
  store({event(1, start), event(2, start + 90 * kDay), event(3, start + 90 * kDay + 1)});
  // With end equal to start and no preload, the range is [start, start + 90 days], so only the
  // event one millisecond past 90 days is dropped.
  EXPECT_EQ(times("EURUSD", start, start, 0),
            (std::vector<std::int64_t>{start, start + 90 * kDay}));
  // A preload longer than the start: the lower bound is 0, so earlier events are dropped.
  store({event(1, -1), event(2, 0), event(3, 5)});
  // Start is one day and the preload is five days, so the lower bound would be negative. It is
  // held at 0, which keeps the events at 0 and 5 and drops the one at −1.
  EXPECT_EQ(times("EURUSD", kDay, 2 * kDay, 5), (std::vector<std::int64_t>{0, 5}));
}

// Each failure yields an empty calendar rather than an error. A store that does not exist prints
// nothing, while one that cannot be parsed prints the reason.
TEST_F(SessionCalendarLoad, AMissingOrBadStoreGivesAnEmptyCalendarAndSaysWhy) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load_session_calendar_now(ws_.path(), "EURUSD", kT, kT, 1).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no store yet is no fault";

  // Valid JSON whose one object lacks the `time` field, so the decoder's own message appears in
  // the printed reason.
  testing::write_text(ws_.path() / "calendar_events.json", "[{\"id\":1}]");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load_session_calendar_now(ws_.path(), "EURUSD", kT, kT, 1).empty());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[CALENDAR] session calendar unavailable: ")) << out;
  EXPECT_NE(out.find("missing field `time`"), std::string::npos) << out;

  std::filesystem::remove(ws_.path() / "calendar_events.json");
  // A directory where the store file belongs makes the read itself fail. Stdout is not captured
  // here, so only the empty result is checked.
  std::filesystem::create_directory(ws_.path() / "calendar_events.json");
  EXPECT_TRUE(load_session_calendar_now(ws_.path(), "EURUSD", kT, kT, 1).empty());
}

// Every launch reads the store: a stray huge file in its place must cost it nothing.
TEST_F(SessionCalendarLoad, AStoreOverTheSizeLimitIsRefusedBeforeItIsRead) {
  const std::filesystem::path path = ws_.path() / "calendar_events.json";
  testing::write_text(path, "");
  // A 1 GiB file, above the limit of 805306368 bytes (768 MiB) that the expected message names.
  std::filesystem::resize_file(path, std::uint64_t{1} << 30);  // sparse: no disk is used
  ::testing::internal::CaptureStdout();
  // Resetting the peak just before the load makes the growth below measure only what the load
  // allocates.
  testing::reset_heap_peak();
  EXPECT_TRUE(load_session_calendar_now(ws_.path(), "EURUSD", kT, kT, 1).empty());
  // Under 1 MiB of growth against a 1 GiB file shows the size is checked before any content is
  // read into memory.
  EXPECT_LT(testing::heap_peak_growth(), std::size_t{1} << 20);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[CALENDAR] session calendar unavailable: cannot read ")) << out;
  EXPECT_TRUE(out.ends_with(": file is larger than 805306368 bytes\n")) << out;
}

TEST_F(SessionCalendarLoad, TheLaunchAwaitsItAsABlockingJob) {
  store({testing::event(1, kT)});
  // `block_on` waits for the asynchronous load and hands back its expected value, here holding the
  // one stored event inside the window.
  const auto loaded =
      common::block_on(load_session_calendar(ws_.path(), "EURUSD", kT - kDay, kT + kDay, 0));
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].time_msc, kT);
  // Without a workspace the load succeeds with an empty calendar instead of failing.
  const auto none = common::block_on(load_session_calendar(std::nullopt, "EURUSD", kT, kT, 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The product's promise, as a property: whatever the events and clocks, no row, label or JSON
// text that these paths answer carries the actual figure of an event after the clock in force.
TEST(SessionCalendarMasking, NoFutureActualFigureLeavesAnyPath) {
  // A fixed seed makes every round reproducible, so a failing round can be replayed.
  std::mt19937_64 rng(20250314);
  // Draws uniformly from the closed range [lo, hi].
  auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  // The trailing `#` keeps markers from being substrings of one another: without it, "A#1" would
  // be found inside "A#10".
  auto marker = [](std::size_t i) { return "A#" + std::to_string(i) + "#"; };
  for (int round = 0; round < 300; ++round) {
    std::vector<SessionCalendarEvent> events;
    // Counts run from 0 to 40, so empty calendars are exercised too.
    const std::size_t n = static_cast<std::size_t>(pick(0, 40));
    for (std::size_t i = 0; i < n; ++i) {
      // Events fall within ±10 days of kT, and impacts from −1 to 4 include values outside the
      // usual range.
      SessionCalendarEvent e = session_event(kT + pick(-10 * kDay, 10 * kDay), marker(i),
                                             static_cast<std::int32_t>(pick(-1, 4)));
      e.forecast = "F#" + std::to_string(i) + "#";
      events.push_back(std::move(e));
    }
    // Events are ordered by time; the stable sort keeps index order among equal times.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.time_msc < b.time_msc; });
    // Clocks sometimes exactly on an event, to press on the boundary.
    auto clock = [&] {
      // One clock in three (pick(0, 2) == 0) lands on an event's time, one millisecond before it
      // or one after. This exercises the inclusive release boundary.
      if (!events.empty() && pick(0, 2) == 0) {
        return events[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(n) - 1))]
                   .time_msc +
               pick(-1, 1);
      }
      // The other clocks span ±12 days, wider than the events, so some fall before every event and
      // some after all of them.
      return kT + pick(-12 * kDay, 12 * kDay);
    };
    // The build clock and the asking clock are drawn independently, so asking may come before or
    // after building.
    const std::int64_t built_at = clock();
    const std::int64_t asked_at = clock();
    // Which markers must not show at a clock.
    auto check = [&](const std::vector<ChartCalendarEvent>& rows, std::int64_t at,
                     const char* path) {
      // The whole serialised JSON is searched, so a marker leaking through any field, including
      // the label, fails the test.
      const std::string text = chart_calendar_events_json(rows);
      for (std::size_t i = 0; i < events.size(); ++i) {
        // Strictly greater: an event exactly at the clock counts as released, and its figure may
        // show.
        const bool future = events[i].time_msc > at;
        const std::string& m = events[i].actual;
        if (future) {
          ASSERT_EQ(text.find(m), std::string::npos) << path << " leaks " << m << " at " << at;
        }
      }
      for (const ChartCalendarEvent& r : rows) {
        // The released flag must agree with the same inclusive rule, and unreleased rows must show
        // the "--" placeholder and the upcoming label prefix.
        ASSERT_EQ(r.released, r.time_msc <= at) << path;
        if (r.time_msc > at) {
          ASSERT_EQ(r.actual, "--") << path;
          ASSERT_TRUE(r.label.starts_with("[UPCOMING] ")) << path;
        }
      }
    };
    const auto built = format_released_event_label(events, built_at);
    check(built, built_at, "rows");
    // Released rows keep their actual marker, so masking everything unconditionally would fail
    // here.
    for (const ChartCalendarEvent& r : built) {
      if (r.time_msc <= built_at) {
        ASSERT_TRUE(r.actual.starts_with("A#")) << "released shows";
      }
    }
    // The engine publishes rows masked at their own clock; the windows mask them again at the
    // clock of the moment they ask, which may lie before or after.
    const auto published = mask_future_calendar_figures(built, built_at);
    check(mask_future_calendar_figures(published, asked_at), asked_at, "mask");
    // A stub engine that is always active, reports the asking clock and publishes the rows masked
    // at build time. Both query paths therefore receive the same input as the direct re-mask
    // above.
    EngineCalendarAccess engine{
        .engine_is_active = [] { return true; },
        .engine_clock = [&]() -> std::expected<std::int64_t, EngineClockError> { return asked_at; },
        .published_events = [&] { return published; }};
    const auto session = get_session_calendar(engine);
    ASSERT_TRUE(session.has_value());
    check(*session, asked_at, "get_session_calendar");
    // The chart path is asked for a symbol with no further argument and must mask at the same
    // clock as the session path.
    const auto chart = chart_get_calendar(engine, "EURUSD", std::nullopt);
    ASSERT_TRUE(chart.has_value());
    check(*chart, asked_at, "chart_get_calendar");
  }
}

}  // namespace
}  // namespace velmora::calendar
