/*
 * Tests for the bar arithmetic and aggregation: the timeframe table, bucket start and end for
 * fixed, week and month buckets (before 1970 and at the int64 limits included), the open/close
 * rules of folding ticks and bars, the build of one day's M1 bars, window trimming, and the live
 * aggregator. The live tests call `aggregate_bars` repeatedly with one `LiveBarCache`, passing
 * each result's cursor into the next call. This checks that the incremental fast path gives the
 * same bars as a rebuild from scratch.
 */
#include "archive/bars.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/live_bars.hpp"
#include "common/days.hpp"

namespace velmora::archive {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMin = 60'000;

// Milliseconds since 1970-01-01 for a civil date plus hours and minutes; the test for "W1" at 0
// confirms that day 0 is 1970-01-01.
std::int64_t utc(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return common::days_from_civil(y, m, d) * kDay + hh * 3'600'000LL + mm * kMin;
}

// An `ask` of 0 means "bid plus one pip", so tests can pass a bid alone; the seconds field uses
// `floor_div`, so times before 1970 round down rather than toward zero.
TickRecord tk(std::int64_t t, double bid, double ask = 0.0) {
  return TickRecord{t, bid, ask == 0.0 ? bid + 0.0001 : ask,
                    static_cast<std::uint32_t>(common::floor_div(t, 1000))};
}

TEST(Timeframes, NamesAreExact) {
  EXPECT_EQ(kTimeframes.front().name, "S1");
  EXPECT_EQ(kTimeframes.back().name, "MN1");
  // Lengths in ms: M45 is 45 × 60'000, and MN1 has a nominal 30-day length (30 × 86'400'000) even
  // though its buckets follow the calendar.
  EXPECT_EQ(timeframe_ms("M1"), 60'000);
  EXPECT_EQ(timeframe_ms("M45"), 2'700'000);
  EXPECT_EQ(timeframe_ms("MN1"), 2'592'000'000);
  // Matching is exact and case-sensitive: lower case, a trailing space, the empty name and lengths
  // outside the table all fail.
  for (const char* bad : {"m1", "", "W2", "M1 ", "mn1", "D2"})
    EXPECT_FALSE(timeframe_ms(bad)) << bad;
  EXPECT_EQ(find_timeframe("W1")->kind, BucketKind::Week);
  EXPECT_EQ(find_timeframe("MN1")->kind, BucketKind::Month);
  EXPECT_EQ(find_timeframe("D1")->kind, BucketKind::Fixed);
}

TEST(BucketStart, Table) {
  struct Case {
    const char* tf;
    std::int64_t t;
    std::int64_t start;
  };
  // Negative times floor to the earlier bucket: -1 in M1 gives -60'000, and -5'001 in S5 gives
  // -10'000. The epoch is a Thursday, so its W1 bucket starts three days earlier, at -3 × kDay =
  // -259'200'000. At the limits, INT64_MIN stays put and INT64_MAX rounds down by its remainder
  // modulo 300'000.
  const std::vector<Case> cases = {
      {"M1", -1, -60'000},
      {"M1", 0, 0},
      {"M1", 59'999, 0},
      {"S5", -5'001, -10'000},
      {"H4", utc(2024, 3, 5, 13, 7), utc(2024, 3, 5, 12)},
      {"D1", -1, -kDay},
      {"W1", 0, -259'200'000},                            // Thursday 1970-01-01 -> Monday
      {"W1", utc(2024, 3, 10, 23, 59), utc(2024, 3, 4)},  // Sunday -> its Monday
      {"W1", utc(2024, 3, 11), utc(2024, 3, 11)},         // Monday itself
      {"W1", -kDay * 4 - 1, utc(1969, 12, 22)},           // before 1970
      {"MN1", utc(2024, 2, 15, 12), utc(2024, 2, 1)},
      {"MN1", utc(2024, 2, 29, 23, 59), utc(2024, 2, 1)},
      {"MN1", -1, utc(1969, 12, 1)},
      {"M1", INT64_MIN, INT64_MIN},  // saturates
      {"M5", INT64_MAX, INT64_MAX - INT64_MAX % 300'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucket_start(*find_timeframe(c.tf), c.t), c.start) << c.tf << " " << c.t;
  }
}

// `bucket_end` is the next bucket's start: every time up to end-1 maps back to `start`, and `end`
// itself opens a new bucket.
TEST(BucketEnd, EveryTimeBeforeItShareTheStart) {
  struct Case {
    const char* tf;
    std::int64_t start;
    std::int64_t end;
  };
  const std::vector<Case> cases = {
      {"M1", -60'000, 0},
      {"H4", utc(2024, 3, 5, 12), utc(2024, 3, 5, 16)},
      {"W1", utc(2024, 3, 4), utc(2024, 3, 11)},
      {"W1", -259'200'000, 345'600'000},  // the week of 1970-01-01
      {"MN1", utc(2024, 2, 1), utc(2024, 3, 1)},
      {"MN1", utc(2023, 12, 1), utc(2024, 1, 1)},
      {"MN1", utc(1969, 12, 1), 0},
      {"M5", INT64_MAX - INT64_MAX % 300'000, INT64_MAX},  // saturates
  };
  for (const Case& c : cases) {
    const Timeframe tf = *find_timeframe(c.tf);
    EXPECT_EQ(bucket_end(tf.kind, tf.length_ms, c.start), c.end) << c.tf << " " << c.start;
    // The saturated end cannot be a real bucket start, so the round-trip checks are skipped for
    // it.
    if (c.end != INT64_MAX) {
      EXPECT_EQ(bucket_start(tf, c.end - 1), c.start) << c.tf;
      EXPECT_EQ(bucket_start(tf, c.end), c.end) << c.tf;
    }
  }
}

// Among ticks with equal times, the open comes from the first of the earliest and the close from
// the last of the latest. A tick between them (950) can only move the high or low. That gives open
// 1.5, high 1.8, low 1.1 and close 1.1.
TEST(Folding, AmongEqualTimesTheFirstKeepsTheOpenAndTheLastTakesTheClose) {
  std::optional<BarAccumulator> a;
  fold_tick(a, 900, 1.5);
  fold_tick(a, 900, 1.7);    // same time as the open: the open stays
  fold_tick(a, 1'000, 1.2);  // later: new close
  fold_tick(a, 1'000, 1.1);  // same time as the close: the later one closes
  fold_tick(a, 950, 1.8);    // between: only the high
  const BarPoint b = to_bar_point(0, *a);
  EXPECT_EQ(b, (BarPoint{0, 1.5, 1.8, 1.1, 1.1, false}));

  // Bars folded out of time order: the open comes from the 60'000 bar (1.8) and the close from the
  // 180'000 bar (2.05), with the high and low taken over all three.
  std::optional<BarAccumulator> m;
  fold_bar(m, BarPoint{120'000, 2.0, 2.5, 1.9, 2.1, false});
  fold_bar(m, BarPoint{60'000, 1.8, 2.2, 1.7, 1.95, false});
  fold_bar(m, BarPoint{180'000, 2.1, 2.2, 2.0, 2.05, false});
  EXPECT_EQ(to_bar_point(0, *m), (BarPoint{0, 1.8, 2.5, 1.7, 2.05, false}));
}

TEST(BuildM1Day, SlotsNeighboursAndValidPrices) {
  const std::uint32_t day = 19'800;
  const std::int64_t d0 = std::int64_t{day} * kDay;
  // Ticks outside the day still produce their own minute bars, sorted by time. A bid of 0 or NaN
  // never makes a bar, so minute 4 has none. That leaves six bars: one before 1970, the previous
  // day's last minute, three in the day and the next day's first minute.
  const std::vector<TickRecord> ticks = {
      tk(d0 + 5'000, 0.0),  // ask-only first entry: bid 0 never enters a bar
      tk(d0 + 10'000, 1.10),
      tk(d0 + 10'000, 1.12),  // same ms as the open: the first one opens
      tk(d0 + 30'000, 1.05),
      tk(d0 + 30'000, 1.20),  // same ms as the close: the last one closes
      tk(d0 - 30'000, 1.30),  // the previous day's last minute
      tk(d0 + 3 * kMin + 1, 1.15),
      tk(d0 + kDay + 1, 1.40),  // next day's first minute
      tk(d0 + 4 * kMin, std::nan("")),
      tk(d0 + kDay - 1, 1.25),  // the day's last millisecond: its last minute
      tk(-1, 1.50),             // long before the day, before 1970 too
  };
  const auto bars = build_m1_day(day, ticks);
  ASSERT_EQ(bars.size(), 6u);
  EXPECT_EQ(bars[0], (BarPoint{-kMin, 1.50, 1.50, 1.50, 1.50, false}));
  EXPECT_EQ(bars[1], (BarPoint{d0 - kMin, 1.30, 1.30, 1.30, 1.30, false}));
  // Minute 0 opens with the first tick at 10 s (1.10) and closes with the last tick at 30 s
  // (1.20).
  EXPECT_EQ(bars[2], (BarPoint{d0, 1.10, 1.20, 1.05, 1.20, false}));
  EXPECT_EQ(bars[3], (BarPoint{d0 + 3 * kMin, 1.15, 1.15, 1.15, 1.15, false}));
  EXPECT_EQ(bars[4], (BarPoint{d0 + kDay - kMin, 1.25, 1.25, 1.25, 1.25, false}));
  EXPECT_EQ(bars[5].t_msc, d0 + kDay);
  EXPECT_TRUE(build_m1_day(day, {}).empty());

  // Same result when the ticks arrive in chunks.
  M1DayBuilder chunked(day);
  for (const TickRecord& t : ticks) chunked.add(std::span(&t, 1));
  EXPECT_EQ(chunked.finish(), bars);
}

TEST(RetainBarsInWindow, KeepsOrder) {
  std::vector<BarPoint> bars;
  for (int i = 0; i < 6; ++i) bars.push_back(BarPoint{i * 10, 1, 1, 1, 1, false});
  // The window is half-open, [10, 40): the bar at 40 is dropped and the survivors keep their
  // order.
  retain_bars_in_window(bars, 10, 40);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].t_msc, 10);
  EXPECT_EQ(bars[2].t_msc, 30);
}

class LiveBars : public ::testing::Test {
 protected:
  // Every call shares `cache_`, so a later call can continue from the state the earlier one left.
  BarAggregation run(std::string_view tf, const std::vector<TickRecord>& applied,
                     const std::vector<TickRecord>& archive, std::int64_t replay, bool cursor,
                     std::int64_t cursor_time, std::uint64_t drained = 0) {
    return aggregate_bars(cache_, tf, applied, archive, replay, cursor, cursor_time, drained);
  }
  LiveBarCache cache_;
};

TEST_F(LiveBars, UnknownTimeframeLeavesEverythingAlone) {
  // With an unknown name, the cursor passes through unchanged and no cache state is created.
  const auto r = run("m5", {tk(1'000, 1.0)}, {}, 5'000, true, 777);
  EXPECT_TRUE(r.closed.empty());
  EXPECT_FALSE(r.forming);
  EXPECT_TRUE(r.cursor_present);
  EXPECT_EQ(r.cursor_time, 777);
  EXPECT_FALSE(cache_.snapshot());
}

TEST_F(LiveBars, NoTicksGiveNothing) {
  // No ticks still records a cache snapshot, just one without a forming bar.
  const auto r = run("M1", {}, {}, 5'000, false, 0);
  EXPECT_FALSE(r.forming);
  EXPECT_FALSE(r.cursor_present);
  ASSERT_TRUE(cache_.snapshot());
  EXPECT_FALSE(cache_.snapshot()->forming);
}

TEST_F(LiveBars, FirstCallCompletesTheBarFromArchiveTicks) {
  const std::int64_t b = 10 * 300'000;  // an M5 bucket
  // Only archive ticks inside the bucket and earlier than the first applied tick complete the bar.
  // The tick at b-1 belongs to the previous bucket, and the one at b+60'000 ties with the first
  // applied tick.
  const std::vector<TickRecord> archive = {tk(b - 1, 9.0), tk(b + 10, 1.50), tk(b + 20, 1.10),
                                           tk(b + 60'000, 1.70)};  // last one is not before applied
  const std::vector<TickRecord> applied = {tk(b + 60'000, 1.30), tk(b + 90'000, 1.40),
                                           tk(b + 400'000, 1.20)};  // beyond the replay clock
  // The replay clock b+100'000 excludes the applied tick at b+400'000, so the close is 1.40 from
  // b+90'000.
  const auto r = run("M5", applied, archive, b + 100'000, false, 0);
  EXPECT_TRUE(r.closed.empty());
  ASSERT_TRUE(r.forming);
  EXPECT_EQ(*r.forming, (BarPoint{b, 1.50, 1.50, 1.10, 1.40, false}));
  EXPECT_TRUE(r.cursor_present);
  EXPECT_EQ(r.cursor_time, b);
}

TEST_F(LiveBars, CrossingTwoBoundariesClosesTwoBars) {
  std::vector<TickRecord> applied = {tk(10'000, 1.00), tk(20'000, 1.05)};
  auto r = run("M1", applied, {}, 20'000, false, 0);
  ASSERT_TRUE(r.forming);
  EXPECT_EQ(r.cursor_time, 0);
  applied.push_back(tk(30'000, 0.98));   // still minute 0
  applied.push_back(tk(70'000, 1.10));   // minute 1
  applied.push_back(tk(130'000, 1.20));  // minute 2
  applied.push_back(tk(140'000, 1.25));
  // Clock 135'000 crosses two minute borders and closes two bars, but it leaves out the tick at
  // 140'000.
  r = run("M1", applied, {}, 135'000, true, r.cursor_time);
  ASSERT_EQ(r.closed.size(), 2u);
  EXPECT_EQ(r.closed[0], (BarPoint{0, 1.00, 1.05, 0.98, 0.98, false}));
  EXPECT_EQ(r.closed[1], (BarPoint{60'000, 1.10, 1.10, 1.10, 1.10, false}));
  EXPECT_EQ(*r.forming, (BarPoint{120'000, 1.20, 1.20, 1.20, 1.20, false}));
  EXPECT_EQ(r.cursor_time, 120'000);
  // The next call folds only the new tick.
  r = run("M1", applied, {}, 140'000, true, r.cursor_time);
  EXPECT_TRUE(r.closed.empty());
  EXPECT_EQ(r.forming->c, 1.25);
  // All six applied ticks are counted as folded once the clock reaches 140'000.
  EXPECT_EQ(cache_.snapshot()->folded_count, 6u);
}

TEST_F(LiveBars, TrimmedBufferContinuesOnTheFastPath) {
  std::vector<TickRecord> applied = {tk(1'000, 1.0), tk(2'000, 1.1), tk(61'000, 2.0),
                                     tk(62'000, 2.2)};
  auto r = run("M1", applied, {}, 62'000, false, 0);
  EXPECT_EQ(*r.forming, (BarPoint{60'000, 2.0, 2.2, 2.0, 2.2, false}));
  // The engine dropped two ticks from the front and applied one more.
  applied.erase(applied.begin(), applied.begin() + 2);
  applied.push_back(tk(63'000, 1.9));
  // `drained` = 2 tells the cache that two ticks left the front, so its index shifts. The forming
  // bar keeps the 2.2 high from a tick no longer in the buffer.
  r = run("M1", applied, {}, 63'000, true, r.cursor_time, 2);
  EXPECT_EQ(*r.forming, (BarPoint{60'000, 2.0, 2.2, 1.9, 1.9, false}));
  EXPECT_EQ(cache_.snapshot()->drained_count, 2u);
}

TEST_F(LiveBars, BackwardBucketRebuildsInsteadOfAWrongBar) {
  std::vector<TickRecord> applied = {tk(1'000, 1.0), tk(61'000, 2.0)};
  auto r = run("M1", applied, {}, 61'000, false, 0);
  applied.push_back(tk(5'000, 3.0));  // the buffer now runs backwards
  // A tick earlier than the folded ones forces a rebuild; the comparison is against a fresh cache
  // fed the same input.
  const auto got = run("M1", applied, {}, 61'000, true, r.cursor_time);
  LiveBarCache fresh;
  const auto want = aggregate_bars(fresh, "M1", applied, {}, 61'000, true, r.cursor_time, 0);
  EXPECT_EQ(got.forming, want.forming);
  EXPECT_EQ(got.closed, want.closed);
  // A rewind to an earlier clock (a new buffer) rebuilds too.
  const std::vector<TickRecord> rewound = {tk(1'000, 1.0), tk(2'000, 0.5)};
  // A clock (2'000) before the previous cursor (60'000) also rebuilds.
  r = run("M1", rewound, {}, 2'000, true, 60'000);
  EXPECT_EQ(*r.forming, (BarPoint{0, 1.0, 1.0, 0.5, 0.5, false}));
}

TEST_F(LiveBars, InvalidBidsNeverEnterABar) {
  const std::vector<TickRecord> applied = {tk(1'000, 0.0), tk(2'000, 1.3), tk(3'000, 0.0),
                                           tk(4'000, 1.2)};
  // At clock 2'500 only the first two ticks count, and the zero bid is skipped.
  auto r = run("M1", applied, {}, 2'500, false, 0);
  EXPECT_EQ(*r.forming, (BarPoint{0, 1.3, 1.3, 1.3, 1.3, false}));
  r = run("M1", applied, {}, 4'000, true, 0);
  EXPECT_EQ(*r.forming, (BarPoint{0, 1.3, 1.3, 1.2, 1.2, false}));
  LiveBarCache only_bad;
  // A buffer holding only invalid bids yields no forming bar at all.
  const auto none = aggregate_bars(only_bad, "M1", std::vector<TickRecord>{tk(1'000, 0.0)}, {},
                                   5'000, false, 0, 0);
  EXPECT_FALSE(none.forming);
}

TEST_F(LiveBars, LiveAndHistoryFoldingGiveOneBarForTicksOfOneTime) {
  // Past the 1,000th tick of a second every tick has millisecond 999.
  std::vector<TickRecord> ticks = {tk(4'000, 1.30)};
  for (int i = 0; i < 6; ++i) ticks.push_back(tk(5'999, 1.0 + 0.01 * ((i * 3) % 7)));
  std::optional<BarAccumulator> history;
  for (const TickRecord& t : ticks) fold_tick(history, t.time_msc, t.bid);
  const BarPoint want = to_bar_point(0, *history);
  EXPECT_EQ(want.c, ticks.back().bid);

  struct Case {
    const char* what;
    std::size_t first_call;  // applied ticks at a first call; the rest come on the fast path
  } cases[] = {{"rebuilt at once", ticks.size()}, {"one step", 3}, {"one at a time", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache_.clear();
    BarAggregation r;
    // The first iteration passes a default `BarAggregation`'s cursor fields into `run`.
    for (std::size_t n = c.first_call; n <= ticks.size(); ++n) {
      r = run("M1", std::vector<TickRecord>(ticks.begin(), ticks.begin() + n), {}, 5'999,
              r.cursor_present, r.cursor_time);
    }
    EXPECT_EQ(*r.forming, want);
  }
}

TEST_F(LiveBars, SubscriptionChangeRebuilds) {
  const std::vector<TickRecord> applied = {tk(1'000, 1.0), tk(61'000, 2.0), tk(3'700'000, 3.0)};
  run("M1", applied, {}, 3'700'000, false, 0);
  // Switching from M1 to H1 rebuilds from the whole buffer, so only the 3'700'000 tick falls in
  // the forming hour.
  const auto r = run("H1", applied, {}, 3'700'000, false, 0);
  EXPECT_EQ(*r.forming, (BarPoint{3'600'000, 3.0, 3.0, 3.0, 3.0, false}));
  EXPECT_EQ(cache_.snapshot()->timeframe, "H1");
  // `clear` drops the snapshot entirely.
  cache_.clear();
  EXPECT_FALSE(cache_.snapshot());
}

}  // namespace
}  // namespace velmora::archive
