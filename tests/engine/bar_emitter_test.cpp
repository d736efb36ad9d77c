#include "engine/bar_emitter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <expected>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/bar_loader.hpp"
#include "archive/live_bars.hpp"
#include "engine/engine_cell.hpp"
#include "engine/replay_clock.hpp"
#include "engine/requests.hpp"
#include "engine_fixtures.hpp"
#include "link/terminal_input.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using archive::BarPoint;
using archive::TickRecord;
using domain::PlaybackState;
namespace act = domain::actions;

constexpr std::int64_t kMinMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;

// One "sim://bar-update" as the chart reads it.
struct BarUpdate {
  std::string timeframe;
  std::vector<BarPoint> bars;
  std::optional<BarPoint> forming;
};

BarPoint bar_of(const nlohmann::json& j) {
  EXPECT_EQ(j.size(), 6u) << j;
  return BarPoint{j.at("t_msc").get<std::int64_t>(), j.at("o").get<double>(),
                  j.at("h").get<double>(),           j.at("l").get<double>(),
                  j.at("c").get<double>(),           j.at("gap").get<bool>()};
}

BarUpdate read_update(const std::string& payload) {
  const auto j = nlohmann::json::parse(payload);
  BarUpdate u;
  u.timeframe = j.at("timeframe").get<std::string>();
  for (const auto& b : j.at("bars")) u.bars.push_back(bar_of(b));
  if (!j.at("forming").is_null()) u.forming = bar_of(j.at("forming"));
  return u;
}

// The bar updates an engine sent, in order; any thread may emit.
class BarUpdates {
 public:
  EventSink sink() {
    return [this](std::string_view event, std::string payload) {
      if (event != kBarUpdateEvent) return;
      std::lock_guard lock(mutex_);
      payloads_.push_back(std::move(payload));
      cv_.notify_all();
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }
  BarUpdate at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return read_update(payloads_.at(i));
  }
  BarUpdate last() const { return at(count() - 1); }
  // Waits until there are at least n updates.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return payloads_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
};

// The newest history bar of `timeframe` up to `now`, as the chart's `get_bars` loads it.
BarPoint history_bar(const std::filesystem::path& archive, const std::string& timeframe,
                     std::int64_t now, std::optional<std::int64_t> before = std::nullopt) {
  archive::DayBarCache cache;
  archive::LoadBarsRequest rq;
  rq.archive_path = archive;
  rq.timeframe = timeframe;
  rq.to_msc = now;
  rq.before_msc = before;
  rq.replay_cap_msc = now;
  rq.limit = 1;
  const auto bars = archive::load_bars(rq, cache);
  EXPECT_TRUE(bars && bars->size() == 1) << timeframe;
  return bars && !bars->empty() ? bars->back() : BarPoint{};
}

// The archive's ticks from `from` on (a buffer whose front was trimmed away).
std::vector<TickRecord> ticks_from(const std::vector<TickRecord>& all, std::int64_t from) {
  std::vector<TickRecord> out;
  for (const TickRecord& t : all) {
    if (t.time_msc >= from) out.push_back(t);
  }
  return out;
}

// emit_bar_update on a built engine whose buffer, cursor and clock each test sets by hand.
class Emitter : public ::testing::Test {
 protected:
  Emitter() : parts_(build_engine(start_at(kT0), clocks_.clocks())) {}
  void SetUp() override { apply_bar_subscription(std::nullopt); }
  void TearDown() override { apply_bar_subscription(std::nullopt); }

  EngineState& state() { return parts_.state; }
  void use_archive(const std::vector<aw::WriterTick>& ticks) {
    archive_.emplace(ticks);
    state().tick_source = archive::make_tick_source(archive_->path());
  }
  // Every tick of the archive's days first..last.
  std::vector<TickRecord> archive_ticks(std::uint32_t first, std::uint32_t last) const {
    std::vector<TickRecord> out;
    for (std::uint32_t d = first; d <= last; ++d) {
      const auto day = archive_->day(d);
      out.insert(out.end(), day.begin(), day.end());
    }
    return out;
  }
  // The buffer holds `buffer`; those at or before `clock` are applied and the clock stands there.
  void load(const std::vector<TickRecord>& buffer, std::int64_t clock) {
    state().tick_buffer = TickBuffer{};
    state().tick_buffer.append(buffer);
    state().buffer_cursor = 0;
    apply_through(clock);
  }
  void apply_through(std::int64_t clock) {
    auto& s = state();
    while (s.buffer_cursor < s.tick_buffer.size() &&
           s.tick_buffer[s.buffer_cursor].time_msc <= clock) {
      ++s.buffer_cursor;
    }
    s.sim_time_msc = clock;
  }
  // One emission; whether an update went out.
  bool emit(bool changed = true, bool force = true) {
    const std::size_t before = updates_.count();
    emit_bar_update(state(), updates_.sink(), changed, force, last_emit_);
    return updates_.count() > before;
  }

  ManualClocks clocks_;
  EngineParts parts_;
  std::optional<ArchiveFile> archive_;
  BarUpdates updates_;
  std::int64_t last_emit_ = 0;
};

// 2024-01-12, a Friday; the archive has nothing on Saturday and Sunday.
constexpr std::uint32_t kFriday = kDay + 3;
constexpr std::uint32_t kMonday = kDay + 6;

// A tick every 30 s on Friday from 00:00 to 21:59:30 whose bid swings through 64 points, and a
// few on Monday morning.
std::vector<aw::WriterTick> friday_and_monday() {
  std::vector<aw::WriterTick> out;
  for (std::uint32_t i = 0; i < 2'640; ++i) {
    const std::int32_t swing = static_cast<std::int32_t>((i * 37) % 64);
    out.push_back({kFriday * 86'400 + i * 30, 110'000 + swing, 110'000 + swing + 10});
  }
  for (std::uint32_t i = 0; i < 20; ++i) out.push_back({kMonday * 86'400 + i, 110'500, 110'510});
  return out;
}

TEST_F(Emitter, OverAWeekendTheFormingBarIsTheHistoryBarOfTheLastTicks) {
  use_archive(friday_and_monday());
  const auto all = archive_ticks(kFriday, kMonday);
  // The buffer starts at 21:57 on Friday (its front trimmed away); the clock stands on Saturday
  // at 10:00, in buckets that hold no tick.
  const std::int64_t saturday = std::int64_t{kFriday + 1} * kDayMs + 10 * kHourMs;
  load(ticks_from(all, std::int64_t{kFriday} * kDayMs + 21 * kHourMs + 57 * kMinMs), saturday);
  state().buffer_trimmed = 4'000;
  const double first_applied_bid = state().tick_buffer.front().bid;

  struct Case {
    const char* timeframe;
    std::int64_t open_time;
  } cases[] = {
      {"D1", std::int64_t{kFriday} * kDayMs},
      {"H12", std::int64_t{kFriday} * kDayMs + 12 * kHourMs},
      {"M5", std::int64_t{kFriday} * kDayMs + 21 * kHourMs + 55 * kMinMs},
      {"M45", std::int64_t{kFriday} * kDayMs + 21 * kHourMs + 45 * kMinMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeframe);
    apply_bar_subscription(c.timeframe);
    ASSERT_TRUE(emit());
    const BarUpdate u = updates_.last();
    EXPECT_EQ(u.timeframe, c.timeframe);
    EXPECT_TRUE(u.bars.empty());
    ASSERT_TRUE(u.forming);
    EXPECT_EQ(u.forming->t_msc, c.open_time);
    EXPECT_EQ(*u.forming, history_bar(archive_->path(), c.timeframe, saturday));
    EXPECT_NE(u.forming->o, first_applied_bid);  // the open came from the archive
  }
}

// The day's last second of ticks holds 1,500: from the 1,000th on they all carry millisecond
// 999, in the archive's order with different bids.
std::vector<aw::WriterTick> busy_second() {
  std::vector<aw::WriterTick> out;
  const std::uint32_t second = kDay * 86'400 + 10 * 3'600 + 5;
  out.push_back({second - 5, 110'020, 110'030});
  for (std::uint32_t i = 0; i < 1'500; ++i) {
    const std::int32_t bid = 110'000 + static_cast<std::int32_t>((i * 13) % 41);
    out.push_back({second, bid, bid + 10});
  }
  return out;
}

TEST_F(Emitter, LiveBarsEqualHistoryBarsAmongTicksOfOneTime) {
  use_archive(busy_second());
  const auto all = archive_ticks(kDay, kDay);
  ASSERT_EQ(all.size(), 1'501u);
  ASSERT_EQ(all[1'400].time_msc, all[1'499].time_msc);  // equal times
  ASSERT_NE(all[1'499].bid, all[1'400].bid);
  const std::int64_t busy_end = all.back().time_msc;

  struct Case {
    const char* timeframe;
    std::int64_t clock;
    bool in_two_steps;  // the fast path folds the busy second's end onto a stored bar
  } cases[] = {
      {"S1", busy_end, false},           {"M1", busy_end, false},     {"M1", busy_end, true},
      {"H1", busy_end + 100'000, false}, {"D1", kT0 + kDayMs, false},  // the next day: history
                                                                       // folds the day's cached M1
                                                                       // bars
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.timeframe << (c.in_two_steps ? " in two steps" : ""));
    apply_bar_subscription(c.timeframe);
    if (c.in_two_steps) {
      load(all, all[1'200].time_msc - 1);
      ASSERT_TRUE(emit());
      apply_through(c.clock);
    } else {
      load(all, c.clock);
    }
    ASSERT_TRUE(emit());
    const BarUpdate u = updates_.last();
    ASSERT_TRUE(u.forming);
    EXPECT_EQ(*u.forming, history_bar(archive_->path(), c.timeframe, c.clock));
  }
  // The close is the busy second's last tick in the archive's order.
  EXPECT_EQ(history_bar(archive_->path(), "S1", busy_end).c, all[1'500].bid);
}

TEST_F(Emitter, AnM1BoundarySendsAtOnceWithTheClosedBarAndUnforcedUpdatesKeep32Ms) {
  const std::vector<TickRecord> ticks = {
      tick_at(kT0 + 1'000, 1.1000, 1.1001),  tick_at(kT0 + 20'000, 1.1010, 1.1011),
      tick_at(kT0 + 40'000, 1.0990, 1.0991), tick_at(kT0 + 59'999, 1.1005, 1.1006),
      tick_at(kT0 + 61'000, 1.1020, 1.1021), tick_at(kT0 + 62'000, 1.1030, 1.1031)};
  apply_bar_subscription("M1");
  load(ticks, kT0 + 20'000);
  clocks_.set_wall(1'000'000);
  ASSERT_TRUE(emit(true, false));  // more than 32 ms since the (never) previous update
  EXPECT_EQ(last_emit_, 1'000'000);

  // Passes 16 ms apart without a closed bar: one more goes out only after more than 32 ms.
  apply_through(kT0 + 40'000);
  clocks_.advance_wall(16);
  EXPECT_FALSE(emit(true, false));
  clocks_.advance_wall(16);
  EXPECT_FALSE(emit(true, false));  // 32 ms: not more than 32
  clocks_.advance_wall(1);
  ASSERT_TRUE(emit(true, false));
  EXPECT_EQ(updates_.last().forming->l, 1.0990);  // the held-back pass's tick was folded too

  // Crossing into the next minute sends at once, with the closed minute and its final prices.
  apply_through(kT0 + 61'000);
  clocks_.advance_wall(1);
  ASSERT_TRUE(emit(true, false));
  BarUpdate u = updates_.last();
  ASSERT_EQ(u.bars.size(), 1u);
  EXPECT_EQ(u.bars[0], (BarPoint{kT0, 1.1000, 1.1010, 1.0990, 1.1005, false}));
  EXPECT_EQ(*u.forming, (BarPoint{kT0 + 60'000, 1.1020, 1.1020, 1.1020, 1.1020, false}));

  // A forced update ignores the gap; a pass that changed nothing sends nothing.
  apply_through(kT0 + 62'000);
  EXPECT_FALSE(emit(false, true));
  ASSERT_TRUE(emit(true, true));
  u = updates_.last();
  EXPECT_TRUE(u.bars.empty());
  EXPECT_EQ(u.forming->c, 1.1030);
  EXPECT_EQ(updates_.count(), 4u);
}

TEST_F(Emitter, NoSubscriptionOrNoTimeframeSendsNothingAndReleasesTheTrimLimit) {
  const std::vector<TickRecord> ticks = {tick_at(kT0 + 1'000, 1.1, 1.1001),
                                         tick_at(kT0 + 2'000, 1.2, 1.2001)};
  load(ticks, kT0 + 2'000);
  EXPECT_FALSE(emit());
  apply_bar_subscription("M5");
  ASSERT_TRUE(emit());
  EXPECT_TRUE(state().trim_limit_active);
  EXPECT_EQ(state().trim_limit, 2u);
  EXPECT_TRUE(bar_emitter_cursor().present);

  for (const std::optional<std::string>& stop :
       {std::optional<std::string>(), std::optional<std::string>("m5"),
        std::optional<std::string>("")}) {
    SCOPED_TRACE(stop.value_or("null"));
    apply_bar_subscription("M5");
    ASSERT_TRUE(emit());
    apply_bar_subscription(stop);
    EXPECT_FALSE(bar_emitter_cursor().present);
    EXPECT_FALSE(archive::live_bar_cache().snapshot());
    EXPECT_FALSE(emit());
    EXPECT_FALSE(state().trim_limit_active);  // the trim no longer waits for the chart
  }
}

TEST_F(Emitter, AfterTheClockWentBackTheFormingBarIsRebuiltFromItsStart) {
  use_archive(writer_ticks(kDay * 86'400 + 10 * 3'600, 900));  // 10:00:00 .. 10:14:59
  const auto all = archive_ticks(kDay, kDay);
  apply_bar_subscription("M5");
  const std::int64_t later = kT0 + 7 * kMinMs + 30'000;
  load(ticks_from(all, kT0 + 2 * kMinMs), later);
  ASSERT_TRUE(emit());
  EXPECT_EQ(updates_.last().forming->t_msc, kT0 + 5 * kMinMs);

  // A rewind to 10:03:10: the cursor and the clock go back; the next update is not the old
  // bar extended but the 10:00 bar again, its open read from the archive.
  const std::int64_t back = kT0 + 3 * kMinMs + 10'000;
  state().buffer_cursor = 0;
  apply_through(back);
  ASSERT_TRUE(emit());
  const BarUpdate u = updates_.last();
  ASSERT_TRUE(u.forming);
  EXPECT_EQ(*u.forming, history_bar(archive_->path(), "M5", back));
  EXPECT_EQ(u.forming->t_msc, kT0);
  EXPECT_EQ(u.forming->o, all.front().bid);
  EXPECT_TRUE(u.bars.empty());
}

TEST_F(Emitter, TheTrimNeverDropsTicksTheLiveBarHasNotFolded) {
  // No archive: a tick dropped before it was folded could not come back, the bar would lack it.
  EngineState& s = state();
  s.trim_keep = 10;
  const auto prefetch = parts_.handle->prefetch_sender();
  auto run = tick_run(kT0, 1'000, 40);
  run[25].bid = 1.05;  // the low of the 10:00 minute, applied after the last update
  feed(prefetch, run);
  refill_tick_buffer(s);
  apply_bar_subscription("M1");
  apply_through(kT0 + 19'000);  // 20 applied
  ASSERT_TRUE(emit());
  EXPECT_TRUE(s.trim_limit_active);
  EXPECT_EQ(s.trim_limit, 20u);

  // Passes without a bar update (a step from the terminal) apply ten more, and chunks arrive:
  // each trim drops folded ticks only, also once the limit has counted down to 0.
  apply_through(kT0 + 29'000);
  for (int chunk = 0; chunk < 3; ++chunk) {
    feed(prefetch, tick_run(kT0 + 40'000 + chunk * 5'000, 1'000, 5));
    refill_tick_buffer(s);
  }
  EXPECT_EQ(s.buffer_trimmed, 20u);
  EXPECT_EQ(s.trim_limit, 0u);
  EXPECT_EQ(s.buffer_cursor, 10u);
  EXPECT_EQ(s.tick_buffer.front().time_msc, kT0 + 20'000);

  ASSERT_TRUE(emit());
  const BarUpdate u = updates_.last();
  EXPECT_EQ(u.forming->t_msc, kT0);
  EXPECT_EQ(u.forming->o, run[0].bid);
  EXPECT_EQ(u.forming->l, 1.05);
  EXPECT_EQ(u.forming->c, run[29].bid);
  EXPECT_EQ(s.trim_limit, 10u);
}

// The bar the ticks in [from, through] make, folded one by one in the archive's order.
BarPoint fold_ticks(const std::vector<TickRecord>& ticks, std::int64_t from, std::int64_t through) {
  std::optional<BarPoint> bar;
  for (const TickRecord& t : ticks) {
    if (t.time_msc < from || t.time_msc > through || !archive::is_valid_price(t.bid)) continue;
    if (!bar) bar = BarPoint{from, t.bid, t.bid, t.bid, t.bid, false};
    bar->h = std::max(bar->h, t.bid);
    bar->l = std::min(bar->l, t.bid);
    bar->c = t.bid;
  }
  EXPECT_TRUE(bar.has_value());
  return bar.value_or(BarPoint{});
}

TEST_F(Emitter, DayWeekAndMonthBarsTakeTheirStartFromTheArchiveWithOrWithoutTheDayCache) {
  // January 2024 up to Tuesday the 9th: a tick every 7 minutes whose bid swings widely and now
  // and then is invalid; the buffer starts at 10:00 on the 9th, as after a trim.
  std::vector<aw::WriterTick> ticks;
  for (std::uint32_t second = (kDay - 8) * 86'400; second < kDay * 86'400 + 11 * 3'600;
       second += 420) {
    const std::uint32_t i = second / 420;
    const std::int32_t bid = i % 31 == 0 ? 0 : 110'000 + static_cast<std::int32_t>((i * 53) % 900);
    ticks.push_back({second, bid, 110'000 + 950});
  }
  use_archive(ticks);
  const auto all = archive_ticks(kDay - 8, kDay);
  const std::int64_t clock = kT0 + 30 * kMinMs;
  load(ticks_from(all, kT0), clock);
  const archive::ArchiveIdentity other{"/elsewhere/sim_ticks_X.zelk", 1, 1, 1};

  struct Case {
    const char* timeframe;
    std::int64_t from;
  };
  const Case cases[] = {{"D1", std::int64_t{kDay} * kDayMs},
                        {"W1", std::int64_t{kDay - 1} * kDayMs},  // Monday the 8th
                        {"MN1", std::int64_t{kDay - 8} * kDayMs}};
  // The day cache first serves another archive (the loop then decodes the days), then this one
  // once the chart has loaded its history (the loop then folds the cached minutes).
  for (const bool cached : {false, true}) {
    if (cached) {
      for (const Case& c : cases) {
        archive::LoadBarsRequest rq;
        rq.archive_path = archive_->path();
        rq.timeframe = c.timeframe;
        rq.to_msc = clock;
        rq.replay_cap_msc = clock;
        ASSERT_TRUE(archive::load_bars(rq));  // through the process-wide cache, as the chart
      }
      ASSERT_TRUE(archive::day_bar_cache().contains(kDay - 1));
    } else {
      (void)archive::day_bar_cache().entry(other, 0);
    }
    for (const Case& c : cases) {
      apply_bar_subscription(c.timeframe);
      ASSERT_TRUE(emit()) << c.timeframe;
      EXPECT_EQ(*updates_.last().forming, fold_ticks(all, c.from, clock))
          << c.timeframe << (cached ? " cached" : " decoded");
    }
  }
}

// A source whose ticks are plain lists by day and which counts each span of several days as
// more ticks than a deep read may take (a month of a busy symbol).
class CrowdedSource final : public archive::TickSource {
 public:
  explicit CrowdedSource(std::vector<TickRecord> ticks) : ticks_(std::move(ticks)) {}
  std::uint32_t failing_day = 0;

  std::expected<std::vector<TickRecord>, std::string> read_days(std::uint32_t first,
                                                                std::uint32_t last) const override {
    std::vector<TickRecord> out;
    for (std::uint32_t d = first; d <= last; ++d) {
      if (d == failing_day) return std::unexpected(std::string("day unreadable"));
      for (const TickRecord& t : ticks_) {
        if (t.time_msc / kDayMs == d) out.push_back(t);
      }
    }
    return out;
  }
  std::expected<std::uint64_t, std::string> count_ticks(std::uint32_t first,
                                                        std::uint32_t last) const override {
    if (first != last) return 3'000'000;
    return 10;
  }
  std::expected<std::optional<TickRecord>, std::string> last_at_or_before(
      std::int64_t) const override {
    return std::nullopt;
  }
  std::expected<std::optional<TickRecord>, std::string> next_after(std::int64_t) const override {
    return std::nullopt;
  }

 private:
  std::vector<TickRecord> ticks_;
};

TEST_F(Emitter, AMonthBarTooLargeForOneReadStillGetsItsStart) {
  // MN1 of January 2024: ticks on several days before the buffer's first tick on the 9th.
  const std::int64_t jan1 = std::int64_t{kDay - 8} * kDayMs;
  std::vector<TickRecord> month;
  const double bids[] = {1.1000, 1.0950, 1.1200, 1.1100, 0.0, 1.1050, 1.1080};
  for (std::size_t i = 0; i < std::size(bids); ++i) {
    month.push_back(
        tick_at(jan1 + static_cast<std::int64_t>(i + 1) * kDayMs + 3'600'000, bids[i], 1.2));
  }
  std::vector<TickRecord> buffer = {tick_at(kT0, 1.1070, 1.1071),
                                    tick_at(kT0 + 1'000, 1.1090, 1.1091)};
  auto source = std::make_shared<CrowdedSource>(month);
  state().tick_source = source;
  load(buffer, kT0 + 1'000);

  const auto start = read_bar_start(*source, jan1, kT0);
  EXPECT_EQ(start.size(), 4u);  // first, high, low, last
  EXPECT_EQ(start.front().bid, 1.1000);
  EXPECT_EQ(start.back().bid, 1.1080);

  apply_bar_subscription("MN1");
  ASSERT_TRUE(emit());
  EXPECT_EQ(*updates_.last().forming, (BarPoint{jan1, 1.1000, 1.1200, 1.0950, 1.1090, false}));

  // One unreadable day: no part of the start rather than a wrong open.
  source->failing_day = kDay - 4;
  EXPECT_TRUE(read_bar_start(*source, jan1, kT0).empty());
  // A span within one day is read whole or not at all.
  EXPECT_EQ(read_bar_start(*source, jan1 + kDayMs, jan1 + 2 * kDayMs).size(), 1u);
}

TEST(BarUpdatePayload, KeysAndBarsInTheChartsOrder) {
  const BarPoint closed{60'000, 1.5, 2.0, 1.25, 1.75, false};
  EXPECT_EQ(write_bar_update("M1", std::vector<BarPoint>{closed}, std::nullopt),
            R"({"timeframe":"M1","bars":[{"t_msc":60000,"o":1.5,"h":2.0,"l":1.25,"c":1.75,)"
            R"("gap":false}],"forming":null})");
  EXPECT_EQ(write_bar_update("H1", {}, closed),
            R"({"timeframe":"H1","bars":[],"forming":{"t_msc":60000,"o":1.5,"h":2.0,"l":1.25,)"
            R"("c":1.75,"gap":false}})");
}

// The real engine loop over an archive, as a chart-mode launch starts it.
class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    take_engine_handle();
    link::terminal_input_queue().clear();
    (void)link::engine_wake().try_acquire();
    apply_bar_subscription(std::nullopt);
  }
  void TearDown() override {
    handle_.reset();
    EXPECT_TRUE(engines_.stop_and_wait()) << "an engine loop outlives the test";
    apply_bar_subscription(std::nullopt);
  }

  void start(EngineStart s, const std::vector<aw::WriterTick>& ticks) {
    archive_.emplace(ticks);
    s.archive = archive_->path();
    handle_ = engines_.keep(start_engine_actor(
        std::move(s),
        {.emit = updates_.sink(), .clocks = clocks_.clocks(), .pacing_period = kPacingPeriod}));
  }
  domain::SimIntentResult ask(domain::SimAction action) {
    return run_task(send_engine_request(intent_of(std::move(action)), handle_->request_sender()));
  }
  // A state query: served after every pass and loop head queued before it.
  EngineFrame frame() {
    auto f = run_task(query_engine_state(handle_));
    EXPECT_TRUE(f.has_value());
    return f.value_or(EngineFrame{});
  }

  ManualClocks clocks_;
  BarUpdates updates_;
  std::optional<ArchiveFile> archive_;
  std::shared_ptr<EngineHandle> handle_;
  StartedEngines engines_;
};

TEST_F(LiveSession, SubscribingMidReplayThenPausedRequestsAndABarThatCloses) {
  const std::uint32_t ten = kDay * 86'400 + 10 * 3'600;
  start(start_at(kT0 + 150'000), writer_ticks(ten, 900));  // starts at 10:02:30
  // The buffer begins at 10:02:00, after the start of the 10:00 M5 bar.
  feed(handle_->prefetch_sender(), ticks_from(archive_->day(kDay), kT0 + 2 * kMinMs), true);
  ask(act::SetSpeedMultiplier{.value = 10});
  ask(act::SetPlaybackState{.value = PlaybackState::Playing});
  ASSERT_TRUE(eventually([&] {
    clocks_.advance_wall(100);
    return frame().sim_time_msc >= kT0 + 155'000;
  }));
  ask(act::SetPlaybackState{.value = PlaybackState::Paused});
  const std::int64_t clock = frame().sim_time_msc;
  EXPECT_EQ(updates_.count(), 0u);  // nothing subscribed

  apply_bar_subscription("M5");
  frame();  // the loop has turned
  ASSERT_TRUE(updates_.wait_for(1));
  BarUpdate u = updates_.at(0);
  EXPECT_EQ(u.timeframe, "M5");
  EXPECT_TRUE(u.bars.empty());
  ASSERT_TRUE(u.forming);
  EXPECT_EQ(u.forming->t_msc, kT0);
  EXPECT_EQ(*u.forming, history_bar(archive_->path(), "M5", clock));

  // Paused: pacing passes change nothing and send nothing.
  for (int i = 0; i < 5; ++i) {
    clocks_.advance_wall(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    frame();
  }
  EXPECT_EQ(updates_.count(), 1u);
  // A request that changes the state sends at once, the wall clock notwithstanding.
  ask(act::SetSpeedMultiplier{.value = 60});
  frame();
  ASSERT_EQ(updates_.count(), 2u);
  EXPECT_EQ(updates_.at(1).forming, u.forming);

  // Playing on across 10:05: the 10:00 bar closes with its final prices.
  ask(act::SetPlaybackState{.value = PlaybackState::Playing});
  std::optional<BarUpdate> closed;
  ASSERT_TRUE(eventually([&] {
    clocks_.advance_wall(100);
    frame();
    for (std::size_t i = 0; i < updates_.count(); ++i) {
      if (!updates_.at(i).bars.empty()) closed = updates_.at(i);
    }
    return closed.has_value();
  }));
  ASSERT_EQ(closed->bars.size(), 1u);
  EXPECT_EQ(closed->bars[0], history_bar(archive_->path(), "M5", kT0 + 5 * kMinMs - 1));
  EXPECT_EQ(closed->forming->t_msc, kT0 + 5 * kMinMs);

  // The session's end clears the subscription.
  take_engine_handle();
  ASSERT_TRUE(eventually([&] { return handle_->request_sender().is_closed(); }));
  EXPECT_FALSE(current_bar_subscription());
  EXPECT_FALSE(bar_emitter_cursor().present);
}

}  // namespace
}  // namespace velmora::engine
