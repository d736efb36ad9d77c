#include "archive/bar_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/days.hpp"
#include "fixtures.hpp"

namespace velmora::archive {
namespace {

using namespace fixtures;  // NOLINT

constexpr std::int64_t kDay = 86'400'000;
const std::uint32_t kFirst = static_cast<std::uint32_t>(common::days_from_civil(2023, 1, 4));
constexpr std::uint32_t kDays = 300;

// Ticks every 4 hours (plus a few in-minute ones) on each of 300 days from 2023-01-04; day
// prices drift so bars differ.
std::vector<aw::WriterTick> history() {
  std::vector<aw::WriterTick> t;
  for (std::uint32_t k = 0; k < kDays; ++k) {
    for (std::uint32_t h = 0; h < 24; h += 4) {
      const auto base = static_cast<std::int32_t>(100'000 + 37 * k + 11 * h);
      t.push_back(tick(kFirst + k, h * 3600 + 30, base, base + 5));
      t.push_back(tick(kFirst + k, h * 3600 + 30, base + 9, base + 14));
      t.push_back(tick(kFirst + k, h * 3600 + 95, base - 7, base));
    }
  }
  return t;
}

// Reference bars: every valid tick at or before `end` grouped by bucket, in time order.
std::vector<BarPoint> reference(const std::vector<TickRecord>& ticks, const Timeframe& tf,
                                std::int64_t end) {
  std::map<std::int64_t, std::optional<BarAccumulator>> m;
  for (const TickRecord& t : ticks) {
    if (t.time_msc <= end && is_valid_price(t.bid)) {
      fold_tick(m[bucket_start(tf, t.time_msc)], t.time_msc, t.bid);
    }
  }
  std::vector<BarPoint> out;
  for (const auto& [b, a] : m) out.push_back(to_bar_point(b, *a));
  return out;
}

class LoadBars : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write("sim_ticks_EURUSD.zelk", aw::archive_from_ticks(history()));
    auto a = open_tick_archive_path(path_);
    ASSERT_TRUE(a);
    for (std::uint32_t d = a->start_day; d <= a->end_day; ++d) {
      const auto day = read_archive_day(*a, d);
      all_.insert(all_.end(), day.begin(), day.end());
    }
  }
  LoadBarsRequest request(std::string tf, std::int64_t to,
                          std::optional<std::uint64_t> limit = {}) {
    LoadBarsRequest r;
    r.archive_path = path_;
    r.timeframe = std::move(tf);
    r.to_msc = to;
    r.replay_cap_msc = INT64_MAX;
    r.limit = limit;
    r.superseded = [this] {
      ++asked_;
      return false;
    };
    return r;
  }
  std::vector<BarPoint> load(const LoadBarsRequest& r) {
    const auto bars = load_bars(r, cache_);
    EXPECT_TRUE(bars) << bars.error();
    return bars ? *bars : std::vector<BarPoint>{};
  }
  static std::int64_t day_ms(std::uint32_t k, std::int64_t plus = 0) {
    return (std::int64_t{kFirst} + k) * kDay + plus;
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::vector<TickRecord> all_;
  DayBarCache cache_;
  int asked_ = 0;
};

TEST_F(LoadBars, MatchesBarsBuiltFromEveryTick) {
  // A 20-day window ending mid-day: the cached complete days and the partial end day agree
  // with a direct build for minute, second and calendar timeframes.
  const std::int64_t end = day_ms(40, 13 * 3'600'000 + 45'000);
  for (const char* name : {"S30", "M1", "M5", "M45", "H1", "H4", "D1", "W1", "MN1"}) {
    const Timeframe tf = *find_timeframe(name);
    auto want = reference(all_, tf, end);
    const auto got = load(request(name, end, 1'000'000));
    // The walk covers at least the 120 days back from the end (here the whole archive start).
    EXPECT_EQ(got, want) << name;
  }
}

TEST_F(LoadBars, LimitsAndWindow) {
  const std::int64_t end = day_ms(200, 9 * 3'600'000);
  EXPECT_EQ(load(request("H4", end)).size(), 120u * 6 - 3);  // 120 days walked, last one partial
  const auto three = load(request("H4", end, 3));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back().t_msc, day_ms(200, 8 * 3'600'000));
  // before_msc equal to a bar's open time excludes it.
  auto r = request("H4", end, 3);
  r.before_msc = day_ms(200, 4 * 3'600'000);
  const auto before = load(r);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before.back().t_msc, day_ms(200, 0));
  // to_msc beyond the replay clock is cut at the clock.
  r = request("H4", day_ms(250), 2);
  r.replay_cap_msc = day_ms(199, 12 * 3'600'000 + 30'000);
  const auto capped = load(r);
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_EQ(capped.back().t_msc, day_ms(199, 12 * 3'600'000));
  EXPECT_EQ(capped.back().o, all_[(199 * 6 + 3) * 3].bid);
}

TEST_F(LoadBars, DefaultLimitAndEarlyStopAfter120Days) {
  const std::int64_t end = day_ms(kDays - 1, kDay - 1);
  auto r = request("M1", end);
  r.limit = 0;
  const auto m1 = load(r);
  EXPECT_EQ(m1.size(), 120u * 12);  // two minutes with ticks every 4 hours, 120 days
  EXPECT_EQ(asked_, 120);
}

TEST_F(LoadBars, WeeklyPagesNeverEndInAPartialBar) {
  const std::int64_t end = day_ms(kDays - 1, kDay - 1);
  const Timeframe w1 = *find_timeframe("W1");
  const auto want = reference(all_, w1, end);
  auto page = load(request("W1", end, 5'000));
  ASSERT_GE(page.size(), 17u);
  // Every bar of the page, the oldest included, is the whole week.
  for (const BarPoint& b : page) {
    const auto it =
        std::find_if(want.begin(), want.end(), [&](auto& w) { return w.t_msc == b.t_msc; });
    ASSERT_NE(it, want.end());
    EXPECT_EQ(b, *it) << b.t_msc;
  }
  // Paging back from the oldest bar continues without a gap down to the archive's first week.
  std::vector<BarPoint> all_pages = page;
  while (!page.empty()) {
    auto r = request("W1", end, 5'000);
    r.before_msc = page.front().t_msc;
    page = load(r);
    all_pages.insert(all_pages.begin(), page.begin(), page.end());
  }
  EXPECT_EQ(all_pages, want);

  // Three newest months, the oldest of them whole although the walk stopped inside it.
  const auto months_want = reference(all_, *find_timeframe("MN1"), end);
  const auto months = load(request("MN1", end, 3));
  EXPECT_EQ(months, std::vector<BarPoint>(months_want.end() - 3, months_want.end()));
}

TEST_F(LoadBars, PagesBeforeTheArchiveEndAtOnce) {
  // The oldest D1 bar opens at the archive's first midnight; a page before it is empty and
  // walks no day at all.
  auto r = request("D1", day_ms(kDays));
  r.before_msc = day_ms(0);
  EXPECT_TRUE(load(r).empty());
  EXPECT_EQ(asked_, 0);
  // Far beyond the archive's last day: the days after it count as walked without being visited
  // one by one, so the 120-day rule ends the page after the archive's last day.
  asked_ = 0;
  const auto far = load(request("D1", std::int64_t{4'000'000'000} * kDay, 2));
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far.back().t_msc, day_ms(kDays - 1));
  EXPECT_EQ(asked_, 2);
  // Ten days past the end: the remaining 110 days of the walk still count.
  asked_ = 0;
  EXPECT_EQ(load(request("D1", day_ms(kDays + 9), 500)).size(), 110u);
}

TEST_F(LoadBars, Errors) {
  auto r = request("m1", day_ms(10));
  EXPECT_EQ(load_bars(r, cache_).error(), "unknown timeframe m1");
  r = request("M1", -1);
  EXPECT_TRUE(load_bars(r, cache_)->empty());
  r = request("H1", day_ms(10));
  r.archive_path = dir_.path() / "none.zelk";
  EXPECT_EQ(load_bars(r, cache_).error(),
            "cannot open archive: No such file or directory (os error 2)");
  r = request("H1", day_ms(10));
  int calls = 0;
  r.superseded = [&] { return ++calls == 3; };
  EXPECT_EQ(load_bars(r, cache_).error(), "get_bars superseded");
  EXPECT_EQ(calls, 3);
}

TEST_F(LoadBars, CachedDaysAreReused) {
  const std::int64_t end = day_ms(100, 5 * 3'600'000);
  const auto first = load(request("H1", end));
  EXPECT_EQ(cache_.size(), 100u);  // complete days only, down to the archive's first day
  EXPECT_TRUE(cache_.contains(kFirst + 99));
  EXPECT_TRUE(cache_.contains(kFirst));
  EXPECT_FALSE(cache_.contains(kFirst + 100));
  EXPECT_EQ(load(request("H1", end)), first);
  EXPECT_EQ(cache_.size(), 100u);
}

TEST_F(LoadBars, WeeksAndMonthsTakeCompleteDaysFromTheDayCache) {
  const std::int64_t end = day_ms(kDays - 1, 7 * 3'600'000);
  for (const char* name : {"W1", "MN1"}) {
    DayBarCache cache;
    const auto cold = load_bars(request(name, end, 5'000), cache);
    ASSERT_TRUE(cold) << name;
    // Every walked day but the partial end day is now cached: at least the 119 before it.
    EXPECT_GE(cache.size(), 119u) << name;
    EXPECT_TRUE(cache.contains(kFirst + kDays - 2)) << name;
    EXPECT_FALSE(cache.contains(kFirst + kDays - 1)) << name;
    const auto warm = load_bars(request(name, end, 5'000), cache);
    ASSERT_TRUE(warm) << name;
    EXPECT_EQ(*warm, *cold) << name;
    // The same bars as folding every tick.
    const auto want = reference(all_, *find_timeframe(name), end);
    ASSERT_FALSE(cold->empty());
    EXPECT_TRUE(std::equal(cold->begin(), cold->end(), want.end() - cold->size())) << name;
  }
}

TEST(LoadBarsOrder, TicksThatJumpBetweenBucketsLandInTheirOwn) {
  // The end day (built from ticks) goes back and forth between hours and minutes.
  TempDir dir;
  const std::uint32_t day = kFirst;
  std::vector<aw::WriterTick> t;
  const std::uint32_t secs[] = {7'200, 30, 7'230, 3'600, 45, 7'201, 3'650, 60, 0};
  std::int32_t price = 100'000;
  for (const std::uint32_t sec : secs) {
    price += 7;
    t.push_back(tick(day, sec, price, price + 5));
  }
  const auto path = dir.write("j.zelk", aw::archive_from_ticks(t));
  auto a = open_tick_archive_path(path);
  ASSERT_TRUE(a);
  const auto ticks = read_archive_day(*a, day);
  ASSERT_EQ(ticks.size(), std::size(secs));
  const std::int64_t end = std::int64_t{day} * kDay + kDay - 1;
  for (const char* name : {"S30", "M1", "H1"}) {
    LoadBarsRequest r;
    r.archive_path = path;
    r.timeframe = name;
    r.to_msc = end;
    r.replay_cap_msc = end;
    DayBarCache cache;
    const auto bars = load_bars(r, cache);
    ASSERT_TRUE(bars) << name;
    EXPECT_EQ(*bars, reference(ticks, *find_timeframe(name), end)) << name;
  }
}

TEST(DayBarCache, IdentityAndEviction) {
  DayBarCache cache;
  const ArchiveIdentity a{"/w/sim_ticks_A.zelk", 1'000, 10, 500};
  for (std::uint32_t d = 0; d < 400; ++d) cache.entry(a, d);
  EXPECT_EQ(cache.size(), 400u);
  cache.entry(a, 0);  // day 0 becomes the newest use; day 1 is now the oldest
  cache.entry(a, 1000);
  EXPECT_EQ(cache.size(), 400u);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(0));
  EXPECT_TRUE(cache.contains(1000));

  // A held entry survives leaving the map.
  const auto held = cache.entry(a, 7);
  cache.entry(ArchiveIdentity{"/w//sim_ticks_A.zelk", 1'000, 10, 500}, 8);  // same path
  EXPECT_EQ(cache.size(), 400u);
  cache.entry(ArchiveIdentity{"/w/sim_ticks_A.zelk", 1'001, 10, 500}, 8);  // grown file
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(held, cache.entry(ArchiveIdentity{"/w/sim_ticks_A.zelk", 1'001, 10, 500}, 7));
  cache.entry(ArchiveIdentity{"/w/sim_ticks_B.zelk", 1'001, 10, 500}, 8);
  EXPECT_EQ(cache.size(), 1u);
  cache.entry(ArchiveIdentity{"/w/sim_ticks_B.zelk", 1'001, 10, 501}, 9);
  EXPECT_EQ(cache.size(), 1u);

  DayBarCache tiny(1);
  tiny.entry(a, 5);
  tiny.entry(a, 6);  // the day just inserted is never the one evicted
  EXPECT_TRUE(tiny.contains(6));
  EXPECT_FALSE(tiny.contains(5));
}

TEST_F(LoadBars, InvalidBidsDoNotMakeLows) {
  TempDir dir;
  // An ask-only first entry: the bid stays 0 until the second entry.
  aw::StreamBuilder b;
  b.entry(0xC4, {std::int64_t{kFirst} * 86'400 + 60, 110'010});
  b.entry(0x00, {110'000});
  const auto stream = b.bytes();
  aw::ArchiveSpec s;
  s.start_day = kFirst;
  s.end_day = kFirst;
  s.blocks[kFirst] = aw::build_day_block(stream, 2);
  auto r = request("H1", day_ms(0, 2 * 3'600'000));  // the end day: built from ticks
  r.archive_path = dir.write("z.zelk", aw::build_archive(s));
  const auto bars = load(r);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].l, 1.1);
  // Cached full-day M1 bars agree.
  r.to_msc = day_ms(5);
  EXPECT_EQ(load(r)[0].l, 1.1);
}

TEST(WarmBarCache, FillsDaysBeforeTheStart) {
  TempDir dir;
  const auto p = dir.write("w.zelk", aw::archive_from_ticks(history()));
  const WarmTiming instant{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  std::ostringstream err;
  struct Case {
    std::int64_t preload;
    std::uint32_t start;
    std::size_t warmed;
  };
  const std::vector<Case> cases = {
      {0, kFirst + 250, 120},   {-5, kFirst + 250, 120}, {1'000, kFirst + 299, 299},
      {200, kFirst + 250, 200}, {200, kFirst, 0},        {200, kFirst + 3, 3},
  };
  for (const Case& c : cases) {
    DayBarCache cache;
    warm_bar_cache(
        p, c.start, c.preload, [] { return false; }, err, cache, instant);
    EXPECT_EQ(cache.size(), c.warmed) << c.preload << " " << c.start;
    if (c.warmed > 0) {
      EXPECT_TRUE(cache.contains(c.start - 1));
      EXPECT_FALSE(cache.contains(c.start));
    }
  }
  EXPECT_EQ(err.str(), "");

  // Stops within one day once the session moves on.
  DayBarCache cache;
  int calls = 0;
  warm_bar_cache(
      p, kFirst + 250, 365, [&] { return ++calls > 12; }, err, cache, instant);
  EXPECT_EQ(cache.size(), 9u);  // start check, batch check + 8 days, batch check + 1 day

  DayBarCache none;
  warm_bar_cache(
      dir.path() / "gone.zelk", kFirst + 10, 0, [] { return false; }, err, none, instant);
  EXPECT_EQ(err.str(), "bar-cache-warm: cannot open archive " +
                           (dir.path() / "gone.zelk").string() +
                           ": No such file or directory (os error 2)\n");
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace velmora::archive
