#include "engine/replay_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_start.hpp"
#include "engine/frames.hpp"
#include "engine_fixtures.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using domain::PlaybackState;
namespace core = zelk::core;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An engine built but not running: the test drives its state directly.
struct Bench {
  explicit Bench(EngineStart start = start_at(kT0))
      : parts(build_engine(std::move(start), clocks.clocks())) {}
  EngineState& state() { return parts.state; }
  common::Sender<PrefetchChunk> prefetch() const { return parts.handle->prefetch_sender(); }
  void play(std::uint32_t speed = 1) {
    state().playback_state = PlaybackState::Playing;
    state().speed_multiplier = speed;
  }
  // Sets the anchor at the current wall time (the first pass only anchors).
  void anchor() { (void)advance_replay_clock(state(), clocks.wall()); }
  bool advance_by(std::int64_t wall_ms) {
    clocks.advance_wall(wall_ms);
    return advance_replay_clock(state(), static_cast<std::uint64_t>(clocks.wall()));
  }
  std::uint64_t open_buy(double lots, double price, double sl = 0) {
    auto ticket =
        core::broker_open_order(state().account, {.symbol = "EURUSD",
                                                  .side = core::VirtualOrderType::Buy,
                                                  .volume = lots,
                                                  .price = price,
                                                  .stop_loss = sl,
                                                  .take_profit = 0,
                                                  .seconds = static_cast<std::uint32_t>(kT0 / 1000),
                                                  .time_msc = kT0,
                                                  .bid = price - 0.0001,
                                                  .ask = price});
    EXPECT_TRUE(ticket);
    return ticket.value_or(0);
  }

  ManualClocks clocks;
  EngineParts parts;
};

TEST(ApplyTick, RefusesBadTicksAndRepairsUsableOnes) {
  struct Case {
    const char* name;
    bool earlier_valid_tick;  // a tick at kT0 (bid 1.1, ask 1.1001) came first
    archive::TickRecord tick;
    bool accepted;
    double bid, ask;
  };
  const Case cases[] = {
      {"bid 0 as the very first tick", false, tick_at(kT0, 0, 1.1001), false, 0, 0},
      {"bid 0 after valid ticks takes the last bid", true, tick_at(kT0 + 1, 0, 1.1002), true, 1.1,
       1.1002},
      {"negative ask after valid ticks", true, tick_at(kT0 + 1, 1.1003, -1), true, 1.1001, 1.1003},
      {"crossed quote is swapped", false, tick_at(kT0, 1.2, 1.1), true, 1.1, 1.2},
      {"same millisecond is accepted", true, tick_at(kT0, 1.1002, 1.1003), true, 1.1002, 1.1003},
      {"one millisecond older is refused", true, tick_at(kT0 - 1, 1.1002, 1.1003), false, 1.1,
       1.1001},
      {"NaN bid", true, tick_at(kT0 + 1, kNaN, 1.1003), false, 1.1, 1.1001},
      {"infinite ask", true, tick_at(kT0 + 1, 1.1002, kInf), false, 1.1, 1.1001},
      {"negative time", false, tick_at(-5, 1.1, 1.1001), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStart start = start_at(kT0);
    start.first_quote.reset();  // no valid price yet
    Bench b(std::move(start));
    std::uint64_t seq = 0;
    if (c.earlier_valid_tick) {
      ASSERT_TRUE(apply_tick(b.state(), tick_at(kT0, 1.1, 1.1001)));
      seq = 1;
    }
    EXPECT_EQ(apply_tick(b.state(), c.tick), c.accepted);
    EXPECT_EQ(b.state().market_event_seq, seq + (c.accepted ? 1 : 0));
    EXPECT_DOUBLE_EQ(b.state().bid, c.bid);
    EXPECT_DOUBLE_EQ(b.state().ask, c.ask);
  }
}

TEST(AdvanceReplayClock, AStalledLoopCountsAtMost500msOfWallTime) {
  Bench b;
  feed(b.prefetch(), tick_run(kT0, 1'000, 400), true);
  b.play(100);
  b.anchor();
  EXPECT_EQ(b.state().sim_time_msc, kT0);  // the first pass only anchors
  EXPECT_TRUE(b.advance_by(3'000));        // 3 s blocked at 100x
  EXPECT_EQ(b.state().sim_time_msc, kT0 + 50'000);
  EXPECT_EQ(b.state().market_event_seq, 50u);  // the ticks of 10:00:01 .. 10:00:50
  EXPECT_EQ(b.state().frames.newest().sim_time_msc, kT0 + 50'000);
  EXPECT_TRUE(b.advance_by(16));
  EXPECT_EQ(b.state().sim_time_msc, kT0 + 51'600);
}

TEST(AdvanceReplayClock, QuietStretchesOfMoreThanAMinuteAreCrossedInOneJump) {
  struct Case {
    std::int64_t gap_ms;
    std::optional<std::int64_t> end_after_ms;
    std::int64_t clock_after_ms;  // relative to kT0, after one pass without wall time
    PlaybackState playback;
    std::uint64_t applied;
  };
  const Case cases[] = {
      {60'000, std::nullopt, 0, PlaybackState::Playing, 0},       // paced
      {60'001, std::nullopt, 60'001, PlaybackState::Playing, 1},  // jumped, tick applied
      {300'000, std::nullopt, 300'000, PlaybackState::Playing, 1},
      {300'000, 30'000, 30'000, PlaybackState::Paused, 0},  // the window ends inside the gap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    EngineStart start = start_at(kT0, c.end_after_ms ? kT0 + *c.end_after_ms : 0);
    Bench b(std::move(start));
    feed(b.prefetch(), {tick_at(kT0, 1.1, 1.1001), tick_at(kT0 + c.gap_ms, 1.1002, 1.1003)}, true);
    b.play();
    // A pass with no wall time passed: only the gap rule can move the clock.
    const bool captured = advance_replay_clock(b.state(), b.clocks.wall());
    EXPECT_EQ(b.state().sim_time_msc, kT0 + c.clock_after_ms);
    EXPECT_EQ(b.state().playback_state, c.playback);
    EXPECT_EQ(b.state().market_event_seq, c.applied);
    // A pause at the window's end is shown although no tick came with it.
    EXPECT_EQ(captured, c.applied > 0 || c.playback == PlaybackState::Paused);
    if (captured) {
      EXPECT_EQ(b.state().frames.newest().playback_state, c.playback);
    }
  }
}

TEST(AdvanceReplayClock, TheBudgetLeavesDueTicksToLaterPassesInsteadOfSkippingThem) {
  Bench b;
  // 2,000 ticks all due at once; each monotonic reading costs 12 ms, so the check after the
  // 1,024th accepted tick finds the budget spent.
  feed(b.prefetch(), tick_run(kT0 + 1, 1, 2'000), true);
  b.play(3'000);
  b.anchor();
  b.clocks.step_monotonic(std::chrono::milliseconds(12));
  EXPECT_TRUE(b.advance_by(16));
  EXPECT_EQ(b.state().market_event_seq, 1'024u);
  EXPECT_EQ(b.state().sim_time_msc, kT0 + 1'024);  // the clock stops at the last applied tick
  EXPECT_EQ(b.state().wall_anchor_msc, static_cast<std::uint64_t>(b.clocks.wall()));
  EXPECT_TRUE(b.advance_by(16));  // the next pass goes on where this one stopped
  EXPECT_EQ(b.state().market_event_seq, 2'000u);
}

TEST(AdvanceReplayClock, ExactlyOneBudgetCheckOfDueTicksDoesNotCutThePass) {
  Bench b;
  feed(b.prefetch(), tick_run(kT0 + 1, 1, 1'024), true);
  b.play(3'000);
  b.anchor();
  b.clocks.step_monotonic(std::chrono::milliseconds(12));
  EXPECT_TRUE(b.advance_by(16));
  EXPECT_EQ(b.state().market_event_seq, 1'024u);  // no further due tick: no check
  EXPECT_EQ(b.state().sim_time_msc, kT0 + 48'000);
}

TEST(AdvanceReplayClock, AnEmptyBufferHoldsTheClockUntilThePrefetchIsDone) {
  Bench b;
  b.state().cells->prefetch_done.store(false);  // as the launch sets it
  b.play();
  b.anchor();
  EXPECT_FALSE(b.advance_by(1'000));
  EXPECT_EQ(b.state().sim_time_msc, kT0);
  feed(b.prefetch(), {tick_at(kT0 + 500, 1.1, 1.1001)});
  EXPECT_TRUE(b.advance_by(1'000));
  EXPECT_EQ(b.state().sim_time_msc, kT0 + 500);  // not past the data while more may come
  feed(b.prefetch(), {}, true);
  EXPECT_FALSE(b.advance_by(400));
  EXPECT_EQ(b.state().sim_time_msc, kT0 + 900);  // done: the clock runs past the last tick
}

// Once the archive has nothing left before the window's end, the replay is over: it stops at the
// end as it would on reaching it, instead of pacing through weeks of nothing while it shows a
// frozen chart as playing.
TEST(AdvanceReplayClock, AfterTheLastTickTheReplayReachesTheWindowsEndAtOnce) {
  const auto ticks = tick_run(kT0 + 1, 10, 2'000);  // 20 s of data
  struct Case {
    const char* name;
    std::int64_t end;
  };
  const Case cases[] = {
      {"40 days after the data", ticks.back().time_msc + 40 * kDayMs},
      {"the end of 9999", 253'402'300'799'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(start_at(kT0, c.end));
    EngineState& s = b.state();
    b.open_buy(0.1, 1.1001);  // a session with activity is saved when it pauses
    feed(b.prefetch(), ticks, true);
    b.play(3'000);
    b.anchor();
    int passes = 0;
    bool captured = false;
    while (s.playback_state == PlaybackState::Playing && passes < 10) {
      captured = b.advance_by(16);
      ++passes;
    }
    EXPECT_EQ(passes, 1);  // the pass that applied the last tick
    EXPECT_TRUE(captured);
    EXPECT_EQ(s.playback_state, PlaybackState::Paused);
    EXPECT_EQ(s.sim_time_msc, c.end);
    EXPECT_EQ(s.market_event_seq, ticks.size());
    EXPECT_DOUBLE_EQ(s.bid, ticks.back().bid);
    EXPECT_EQ(s.checkpoint_requests.size(), 1u);
    const EngineFrame& shown = s.frames.newest();
    EXPECT_EQ(shown.sim_time_msc, c.end);
    EXPECT_EQ(shown.playback_state, PlaybackState::Paused);
    EXPECT_EQ(shown.tick_cursor, ticks.size());
    // At the end the clock stays put, as after any arrival there.
    EXPECT_FALSE(b.advance_by(16));
    EXPECT_EQ(s.sim_time_msc, c.end);
  }
}

TEST(AdvanceReplayClock, TheDataGuardNeverTurnsTheClockBack) {
  Bench b;
  b.state().cells->prefetch_done.store(false);
  // The first chunk of a dense day ends before the session starts: the clock waits at the start
  // for more data instead of going back to the chunk's last tick.
  feed(b.prefetch(), {tick_at(kT0 - 5'000, 1.1, 1.1001), tick_at(kT0 - 1'000, 1.1, 1.1001)});
  b.play();
  b.anchor();
  EXPECT_FALSE(b.advance_by(1'000));
  EXPECT_EQ(b.state().sim_time_msc, kT0);
  feed(b.prefetch(), {tick_at(kT0 + 400, 1.1002, 1.1003)});
  EXPECT_TRUE(b.advance_by(400));
  EXPECT_EQ(b.state().sim_time_msc, kT0 + 400);
  EXPECT_EQ(b.state().frames.newest().sim_time_msc, kT0 + 400);
}

TEST(AdvanceReplayClock, AChallengeBreachStopsThePassAtItsTick) {
  const core::ChallengeRuleSet* rules = core::find_challenge_rule_set("ftmo_style_2step_100k");
  ASSERT_NE(rules, nullptr);
  EngineStart start = start_at(kT0);
  start.starting_balance = rules->initial_balance;
  auto attached = core::challenge_rule_set_of(core::challenge_state_new(*rules, kT0));
  ASSERT_TRUE(attached);
  start.challenge = std::move(*attached);
  Bench b(std::move(start));
  b.open_buy(10.0, 1.1001);
  // The third tick loses 7,100 of 100,000: beyond the 5 % daily loss.
  feed(b.prefetch(),
       {tick_at(kT0, 1.1000, 1.1001), tick_at(kT0 + 1'000, 1.0990, 1.0991),
        tick_at(kT0 + 2'000, 1.0930, 1.0931), tick_at(kT0 + 3'000, 1.1, 1.1001)},
       true);
  b.play(10);
  b.anchor();
  b.state().pointer_legs[{1, true}] = 1.05;
  EXPECT_TRUE(b.advance_by(5'000));
  const EngineState& s = b.state();
  EXPECT_EQ(s.playback_state, PlaybackState::Paused);
  EXPECT_EQ(s.sim_time_msc, kT0 + 2'000);
  EXPECT_EQ(s.buffer_cursor, 3u);  // the tick at 10:00:03 stays unapplied
  EXPECT_TRUE(s.account.positions.empty());
  ASSERT_EQ(s.account.deals.size(), 1u);
  EXPECT_EQ(s.account.deals[0].close_reason, domain::DealCloseReason::ChallengeBreach);
  EXPECT_TRUE(s.pointer_legs.empty());
  EXPECT_EQ(s.challenge->state.status, domain::ChallengeStatus::Failed);
  ASSERT_EQ(s.checkpoint_requests.size(), 1u);  // the pause saves the session
  // Stepping on after the verdict is refused.
  auto stepped = step_replay_forward(b.state(), 1, true);
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), "ChallengeEnded");
}

TEST(StepReplayForward, TargetsTheNextStepBoundaryStrictlyAfterTheCurrentSecond) {
  const std::int64_t ten = kT0;  // 10:00:00.000
  struct Case {
    std::int64_t from;
    std::uint32_t step;
    std::int64_t target;
  };
  const Case cases[] = {
      {ten + 5'500, 60, ten + 60'000},   // 10:00:05.500 -> 10:01:00.000
      {ten + 59'999, 60, ten + 60'000},  // 10:00:59.999 -> 10:01:00.000
      {ten, 60, ten + 60'000},          {ten + 999, 0, ten + 1'000},  // step 0 is one second
      {ten + 1'000, 1, ten + 2'000},    {ten + 30'000, 3'600, ten + 3'600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from - ten);
    EXPECT_EQ(next_step_target(c.from, c.step), c.target);
  }
  EXPECT_EQ(next_step_target(std::numeric_limits<std::int64_t>::max() - 5, 4'294'967'295u),
            std::numeric_limits<std::int64_t>::max());
}

TEST(StepReplayForward, AppliesTheTicksUpToTheTargetAndLandsOnTheNextTickAfterAGap) {
  Bench b(start_at(kT0, kT0 + 600'000));
  feed(b.prefetch(),
       {tick_at(kT0, 1.1, 1.1001), tick_at(kT0 + 20'000, 1.1, 1.1001),
        tick_at(kT0 + 59'999, 1.1, 1.1001), tick_at(kT0 + 300'000, 1.1, 1.1001)},
       true);
  b.play();
  auto moved = step_replay_forward(b.state(), 60, true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, kT0 + 60'000);
  EXPECT_EQ(b.state().market_event_seq, 2u);
  EXPECT_EQ(b.state().playback_state, PlaybackState::Paused);

  moved = step_replay_forward(b.state(), 60, true);  // into the gap: lands on the next tick
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, kT0 + 300'000);
  EXPECT_EQ(b.state().market_event_seq, 3u);

  moved = step_replay_forward(b.state(), 600, false);  // capped at the window end
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, kT0 + 600'000);
  moved = step_replay_forward(b.state(), 1, false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "[AtSessionEnd]");
}

TEST(TickBuffer, TrimsOnlyAppliedTicksAndKeepsTheRecentHistory) {
  struct Case {
    std::uint64_t buffered, cursor;
    bool limit_active;
    std::uint64_t limit, dropped;
  };
  const Case cases[] = {
      {3'000'000, 2'500'000, false, 0, 1'951'424}, {3'000'000, 2'500'000, true, 100'000, 100'000},
      {3'000'000, 2'500'000, true, 0, 0},       // nothing folded yet: nothing goes
      {3'000'000, 500'000, false, 0, 500'000},  // never past the cursor
      {1'048'576, 1'048'576, false, 0, 0},      // never below the kept history
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_count(c.buffered, c.cursor, kTrimKeep, c.limit_active, c.limit), c.dropped);
  }

  Bench b;
  EngineState& s = b.state();
  s.trim_keep = 10;
  s.trim_limit_active = true;
  s.trim_limit = 100;
  feed(b.prefetch(), tick_run(kT0, 1'000, 30));
  refill_tick_buffer(s);
  s.buffer_cursor = 25;
  feed(b.prefetch(), tick_run(kT0 + 30'000, 1'000, 5));  // data arrived: trim
  refill_tick_buffer(s);
  EXPECT_EQ(s.tick_buffer.size(), 10u);  // 35 - min(25, 35 - 10)
  EXPECT_EQ(s.buffer_cursor, 0u);
  EXPECT_EQ(s.buffer_trimmed, 25u);
  EXPECT_TRUE(s.front_trimmed);
  EXPECT_EQ(s.trim_limit, 75u);
  EXPECT_EQ(s.tick_buffer.front().time_msc, kT0 + 25'000);
  EXPECT_EQ(s.cells->buffered_ticks.load(), 10u);
}

std::vector<std::pair<std::int64_t, double>> times_and_bids(const TickBuffer& buffer) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& k : buffer) out.emplace_back(k.time_msc - kT0, k.bid);
  return out;
}

TEST(TickBuffer, MergesOverlappingChunksWithoutDuplicatesAndDropsStaleEpochs) {
  Bench b;
  EngineState& s = b.state();
  const auto t = [](std::int64_t ms, double bid = 1.1) {
    return tick_at(kT0 + ms, bid, bid + 0.0001);
  };
  feed(b.prefetch(), {t(0), t(10), t(20)});
  feed(b.prefetch(), {t(20, 1.2), t(30)});        // same time, other prices: kept
  feed(b.prefetch(), {t(5), t(15, 1.3), t(10)});  // overlap: sorted, duplicates dropped
  feed(b.prefetch(), {t(99)}, false, 3);          // another epoch
  feed(b.prefetch(), {}, true, 3);
  refill_tick_buffer(s);
  const std::vector<std::pair<std::int64_t, double>> want = {
      {0, 1.1}, {5, 1.1}, {10, 1.1}, {15, 1.3}, {20, 1.1}, {20, 1.2}, {30, 1.1}};
  EXPECT_EQ(times_and_bids(s.tick_buffer), want);
  EXPECT_TRUE(
      s.cells->prefetch_done.load());  // set at start; an end of another epoch changes nothing

  s.cells->prefetch_done.store(false);
  feed(b.prefetch(), {}, true, 3);
  refill_tick_buffer(s);
  EXPECT_FALSE(s.cells->prefetch_done.load());
  feed(b.prefetch(), {}, true, 0);
  refill_tick_buffer(s);
  EXPECT_TRUE(s.cells->prefetch_done.load());
}

// A day's data can repeat a tick exactly (a busy second's millisecond stops at 999). Where the
// prefetch cut the day into chunks does not decide whether the repeat is kept: a rewind reads the
// day whole and numbers the ticks from it.
TEST(TickBuffer, AnExactRepeatAtAChunkSeamIsKept) {
  Bench b;
  EngineState& s = b.state();
  const auto t = [](std::int64_t ms) { return tick_at(kT0 + ms, 1.1, 1.1001); };
  feed(b.prefetch(), {t(0), t(999)});
  feed(b.prefetch(), {t(999), t(999), t(1'000)});
  feed(b.prefetch(), {t(1'000)});  // a chunk of the repeat alone
  refill_tick_buffer(s);
  const std::vector<std::pair<std::int64_t, double>> want = {
      {0, 1.1}, {999, 1.1}, {999, 1.1}, {999, 1.1}, {1'000, 1.1}, {1'000, 1.1}};
  EXPECT_EQ(times_and_bids(s.tick_buffer), want);
}

// The buffer a whole sort leaves: the chunk sorted stably and appended, the whole buffer
// sorted stably and consecutive exact duplicates reduced to the first. The merge reorders only
// what it must but has to leave the same buffer.
std::vector<archive::TickRecord> merged_by_whole_sort(std::vector<archive::TickRecord> buffer,
                                                      std::vector<archive::TickRecord> chunk) {
  const auto earlier = [](const archive::TickRecord& a, const archive::TickRecord& b) {
    return a.time_msc < b.time_msc;
  };
  std::stable_sort(chunk.begin(), chunk.end(), earlier);
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  std::stable_sort(buffer.begin(), buffer.end(), earlier);
  buffer.erase(std::unique(buffer.begin(), buffer.end(),
                           [](const archive::TickRecord& a, const archive::TickRecord& b) {
                             return a.time_msc == b.time_msc && a.bid == b.bid && a.ask == b.ask;
                           }),
               buffer.end());
  return buffer;
}

TEST(TickBuffer, OverlappingChunksMergeAsAWholeSortWouldWithoutReorderingTheRest) {
  // Chunks that start before, at or after the buffer's last time, in order or not, with prices
  // drawn from a few values so that exact duplicates meet at seams and in overlaps. A chunk
  // that starts later is appended as it comes (out of order too), so those are kept in order; so
  // is one in order from the last time on, with a repeat of the last tick (a repeat in the data).
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  const auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 40; ++round) {
    Bench b;
    EngineState& s = b.state();
    std::vector<archive::TickRecord> want;
    for (int c = 0; c < 12; ++c) {
      const std::int64_t last = want.empty() ? 0 : want.back().time_msc - kT0;
      const std::int64_t first =
          want.empty()
              ? 0
              : std::max<std::int64_t>(0, last - static_cast<std::int64_t>(rnd() % 40) + 10);
      const std::size_t n = 1 + rnd() % 30;
      std::vector<archive::TickRecord> chunk;
      std::int64_t t = first;
      for (std::size_t i = 0; i < n; ++i) {
        const double bid = 1.1 + static_cast<double>(rnd() % 3) * 0.0001;
        const archive::TickRecord tick = tick_at(kT0 + t, bid, bid + 0.0001);
        // No exact duplicate inside a chunk: the appending paths keep those as they come.
        if (chunk.empty() || !(chunk.back() == tick)) chunk.push_back(tick);
        t += static_cast<std::int64_t>(rnd() % 3);
      }
      if (chunk.back().time_msc - kT0 <= last && rnd() % 3 == 0) {
        std::reverse(chunk.begin(), chunk.end());
      }
      const auto in_order = [](const archive::TickRecord& a, const archive::TickRecord& b) {
        return a.time_msc < b.time_msc;
      };
      if (want.empty() || chunk.front().time_msc - kT0 > last ||
          (chunk.front().time_msc - kT0 == last &&
           std::is_sorted(chunk.begin(), chunk.end(), in_order))) {
        want.insert(want.end(), chunk.begin(), chunk.end());
      } else {
        want = merged_by_whole_sort(want, chunk);
      }
      feed(b.prefetch(), chunk);
      refill_tick_buffer(s);
      const std::vector<archive::TickRecord> got(s.tick_buffer.begin(), s.tick_buffer.end());
      ASSERT_EQ(got, want) << "round " << round << " chunk " << c;
    }
  }
}

TEST(TickBuffer, AChunkAtTheLastMillisecondKeepsTheAppliedTicksWhereTheyAre) {
  Bench b;
  EngineState& s = b.state();
  const auto t = [](std::int64_t ms, double bid) { return tick_at(kT0 + ms, bid, bid + 0.0001); };
  // An exact repeat inside the data (a day can hold one) is applied like any other tick.
  feed(b.prefetch(), {t(0, 1.1), t(0, 1.1), t(10, 1.2)});
  refill_tick_buffer(s);
  s.buffer_cursor = 3;  // all applied
  // Dense data: the next chunk starts at the millisecond the buffer ends with.
  feed(b.prefetch(), {t(10, 1.3), t(20, 1.4)});
  refill_tick_buffer(s);
  ASSERT_EQ(s.tick_buffer.size(), 5u);
  // The first tick not yet applied is the chunk's first: none is skipped.
  EXPECT_EQ(s.tick_buffer[s.buffer_cursor], t(10, 1.3));
  EXPECT_EQ(s.tick_buffer.back(), t(20, 1.4));
}

TEST(TickBuffer, TheQueueAtAStartIsMergedOverSeveralPassesIntoOneAllocation) {
  Bench b;
  EngineState& s = b.state();
  // The prefetch's full queue at a session's start: 16 chunks of 65,536 ticks, 1 ms apart.
  const auto day = tick_run(kT0, 1, kPrefetchQueueSlots * kPrefetchChunkTicks);
  for (std::size_t i = 0; i < day.size(); i += kPrefetchChunkTicks) {
    feed(b.prefetch(), {day.begin() + static_cast<std::ptrdiff_t>(i),
                        day.begin() + static_cast<std::ptrdiff_t>(i + kPrefetchChunkTicks)});
  }
  ASSERT_EQ(s.tick_buffer.capacity(), kTickBufferInitial);
  refill_tick_buffer(s);
  EXPECT_EQ(s.tick_buffer.size(), kMergeTicksPerPass);
  // The storage grows once, from its first room straight to the working size, and already for
  // the first chunk, which would fill that room: nothing is in it to move yet.
  EXPECT_GE(s.tick_buffer.capacity(), kTickBufferLimit + kPrefetchQueueSlots * kPrefetchChunkTicks);
  std::vector<std::size_t> rooms = {s.tick_buffer.capacity()};
  std::size_t passes = 1;
  while (s.tick_buffer.size() < day.size() && passes < 100) {
    refill_tick_buffer(s);
    ++passes;
    if (s.tick_buffer.capacity() != rooms.back()) rooms.push_back(s.tick_buffer.capacity());
  }
  EXPECT_EQ(passes, day.size() / kMergeTicksPerPass);
  EXPECT_EQ(rooms.size(), 1u);
  EXPECT_GE(rooms.back(), kTickBufferLimit + kPrefetchQueueSlots * kPrefetchChunkTicks);
  EXPECT_EQ(s.tick_buffer.back(), day.back());
  EXPECT_EQ(s.cells->buffered_ticks.load(), day.size());
}

TEST(TickBuffer, AChunkWhoseRefillRunsOutOfTimeIsAppendedOverPassesAndARewindDropsItsRest) {
  Bench b;
  EngineState& s = b.state();
  // Every clock reading is 1 ms later: a refill's time is up after two slices.
  b.clocks.step_monotonic(std::chrono::milliseconds(1));
  const auto day = tick_run(kT0, 1, 2 * kPrefetchChunkTicks);
  for (std::size_t i = 0; i < day.size(); i += kPrefetchChunkTicks) {
    feed(b.prefetch(), {day.begin() + static_cast<std::ptrdiff_t>(i),
                        day.begin() + static_cast<std::ptrdiff_t>(i + kPrefetchChunkTicks)});
  }
  refill_tick_buffer(s);
  EXPECT_EQ(s.tick_buffer.size(), 2 * kMergeSliceTicks);
  EXPECT_EQ(s.cells->buffered_ticks.load(), 2 * kMergeSliceTicks);
  std::size_t passes = 1;
  while (s.tick_buffer.size() < day.size() && passes < 100) {
    const std::size_t before = s.tick_buffer.size();
    refill_tick_buffer(s);
    ++passes;
    EXPECT_EQ(s.tick_buffer.size() - before, 2 * kMergeSliceTicks);
  }
  EXPECT_EQ(passes, day.size() / (2 * kMergeSliceTicks));
  ASSERT_EQ(s.tick_buffer.size(), day.size());
  EXPECT_TRUE(std::equal(day.begin(), day.end(), s.tick_buffer.begin()));

  // A rewind raises the epoch while a chunk is half appended: its rest is stale and dropped,
  // the chunks read under the new epoch come next.
  feed(b.prefetch(), tick_run(kT0 + 200'000, 1, kPrefetchChunkTicks));
  refill_tick_buffer(s);
  ASSERT_EQ(s.tick_buffer.size(), day.size() + 2 * kMergeSliceTicks);
  s.cells->prefetch_epoch.fetch_add(1);
  const auto fresh = tick_run(kT0 + 400'000, 1, 10);
  feed(b.prefetch(), fresh, false, 1);
  refill_tick_buffer(s);
  ASSERT_EQ(s.tick_buffer.size(), day.size() + 2 * kMergeSliceTicks + fresh.size());
  EXPECT_EQ(s.tick_buffer[day.size() + 2 * kMergeSliceTicks - 1].time_msc,
            kT0 + 200'000 + 2 * kMergeSliceTicks - 1);
  EXPECT_EQ(s.tick_buffer.back(), fresh.back());
}

TEST(TickBuffer, ARefillTakesAtMostOneQueueOfChunksWhileThePrefetchKeepsSending) {
  Bench b;
  // A prefetch thread that refills every slot the engine frees: an open-ended drain would take
  // all 400 chunks at once, past the buffer limit the thread only checks between days.
  std::thread producer([sender = b.prefetch()]() mutable {
    for (int i = 0; i < 400; ++i) {
      if (!sender.blocking_send(PrefetchTicks{{tick_at(kT0 + i, 1.1, 1.1001)}, 0})) return;
    }
  });
  ASSERT_TRUE(eventually([&] {
    refill_tick_buffer(b.state());
    return !b.state().tick_buffer.empty();
  }));
  EXPECT_LE(b.state().tick_buffer.size(), kPrefetchQueueSlots);
  while (b.state().tick_buffer.size() < 400) refill_tick_buffer(b.state());
  producer.join();
  EXPECT_EQ(b.state().tick_buffer.back().time_msc, kT0 + 399);
}

TEST(TickBuffer, TheFirstFillStartsAtTheSessionStart) {
  Bench b;
  EngineState& s = b.state();
  feed(b.prefetch(), {tick_at(kT0 - 2'000, 1.09, 1.0901), tick_at(kT0, 1.095, 1.0951),
                      tick_at(kT0 + 1'000, 1.1, 1.1001)});
  refill_tick_buffer(s);
  EXPECT_EQ(s.buffer_cursor, 2u);
  EXPECT_DOUBLE_EQ(s.bid, 1.095);
  EXPECT_EQ(s.last_tick_msc, kT0);
  EXPECT_EQ(s.cells->published_sim_time.load(), kT0);

  Bench late;  // every buffered tick lies at or before the start
  feed(late.prefetch(), {tick_at(kT0 - 1'000, 1.09, 1.0901), tick_at(kT0, 1.095, 1.0951)});
  refill_tick_buffer(late.state());
  EXPECT_EQ(late.state().buffer_cursor, 1u);  // the tick at the start stays due
}

TEST(SymbolPointSize, TenPointsForFractionalQuotesAndMetals) {
  struct Case {
    const char* symbol;
    std::uint32_t digits;
    double point, pip;
  };
  const Case cases[] = {
      {"EURUSD", 5, 0.00001, 0.0001}, {"USDJPY", 3, 0.001, 0.01},   {"XAUUSD", 2, 0.01, 0.1},
      {"gold", 2, 0.01, 0.1},         {"XAGUSD", 2, 0.01, 0.1},     {"US500", 2, 0.01, 0.01},
      {"EURUSD", 5, 0.0, 0.0001},     {"BTCUSD", 2, kNaN, 0.00001}, {"EURUSD", 4, 0.0001, 0.0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_DOUBLE_EQ(symbol_point_size(c.symbol, c.digits, c.point), c.pip);
  }
}

TEST(Autosave, AtMostOneAutomaticRequestEveryTwoSecondsAndOnlyAfterActivity) {
  Bench idle;
  engine_pause_bookkeeping(idle.state());
  request_autosave(idle.state());
  EXPECT_TRUE(idle.state().checkpoint_requests.empty());

  Bench b;
  EngineState& s = b.state();
  b.open_buy(0.1, 1.1001);
  request_autosave(s);  // the first change: at once
  EXPECT_EQ(s.checkpoint_requests.size(), 1u);
  s.checkpoint_requests.clear();  // a publish took it
  b.clocks.advance_wall(500);
  request_autosave(s);  // 500 ms later: owed
  EXPECT_TRUE(s.checkpoint_requests.empty());
  EXPECT_TRUE(s.autosave_deferred);
  b.clocks.advance_wall(1'499);
  (void)advance_replay_clock(s, static_cast<std::uint64_t>(b.clocks.wall()));
  EXPECT_TRUE(s.checkpoint_requests.empty());  // 1,999 ms after the first
  b.clocks.advance_wall(1);
  (void)advance_replay_clock(s, static_cast<std::uint64_t>(b.clocks.wall()));
  EXPECT_EQ(s.checkpoint_requests.size(), 1u);
  EXPECT_FALSE(s.autosave_deferred);

  queue_checkpoint_request(s.checkpoint_requests, CheckpointRequest{});  // absorbed
  queue_checkpoint_request(s.checkpoint_requests, CheckpointRequest{"A"});
  queue_checkpoint_request(s.checkpoint_requests, CheckpointRequest{"A"});
  queue_checkpoint_request(s.checkpoint_requests, CheckpointRequest{"B"});
  EXPECT_EQ(s.checkpoint_requests, (std::vector<CheckpointRequest>{{}, {"A"}, {"B"}}));
}

TEST(Keyframes, OneEveryFiftyThousandTicksAtATimeBoundary) {
  Bench b;
  EngineState& s = b.state();
  // After the first tick, two ticks share each millisecond: the 50,000th applied tick is the
  // first of a pair (no time boundary), so the keyframe waits for the 50,001st.
  std::vector<archive::TickRecord> ticks;
  for (std::int64_t i = 0; i < 120'000; ++i) {
    ticks.push_back(tick_at(kT0 + 1 + (i + 1) / 2, 1.1, 1.1001));
  }
  feed(b.prefetch(), ticks, true);
  b.play(3'000);
  b.anchor();
  for (int i = 0; i < 10 && s.buffer_cursor < s.tick_buffer.size(); ++i) (void)b.advance_by(500);
  ASSERT_EQ(s.market_event_seq, 120'000u);
  ASSERT_EQ(s.keyframes.size(), 2u);
  EXPECT_EQ(s.keyframes[0].applied_ticks, 50'001u);
  EXPECT_EQ(s.keyframes[1].applied_ticks, 100'001u);
  EXPECT_EQ(s.keyframes[0].time_msc, kT0 + 1 + 25'000);

  Keyframe again = s.keyframes[1];
  EXPECT_FALSE(push_keyframe(s.keyframes, again));  // same timeline and tick count
  again.timeline_id = 2;
  EXPECT_TRUE(push_keyframe(s.keyframes, again));
  EXPECT_EQ(s.keyframes.size(), 3u);
}

// A resumed session goes on from its checkpoint's clock: the ticks it had applied before the
// checkpoint never reach the restored account again, and the clock never goes back.
class Resume : public ::testing::Test {
 protected:
  static constexpr std::int64_t kCheckpointClock = kT0 + 60'000;

  EngineStart resumed_start() {
    EngineStart start = start_at(kT0);
    start.checkpoint_frame = checkpoint_holding_a_buy(kCheckpointClock, 1.0950);
    return start;
  }
};

TEST_F(Resume, TheClockHoldsAtTheCheckpointWhileNoDataHasArrived) {
  Bench b(resumed_start());
  b.state().cells->prefetch_done.store(false);
  EXPECT_EQ(b.state().sim_time_msc, kCheckpointClock);
  b.play();
  b.anchor();
  EXPECT_FALSE(b.advance_by(1'000));
  EXPECT_EQ(b.state().sim_time_msc, kCheckpointClock);  // not back to the session start
}

TEST_F(Resume, TicksBeforeTheCheckpointAreNotAppliedAgain) {
  Bench b(resumed_start());
  EngineState& s = b.state();
  s.cells->prefetch_done.store(false);
  ASSERT_EQ(s.account.positions.size(), 1u);
  // The day again from the session start: a dip through the stop at 10:00:30 that the original
  // session had already lived through, in a chunk of its own.
  feed(b.prefetch(), {tick_at(kT0, 1.1, 1.1001), tick_at(kT0 + 30'000, 1.0900, 1.0901)});
  b.play();
  b.anchor();
  (void)b.advance_by(1'000);
  EXPECT_EQ(s.account.positions.size(), 1u);
  EXPECT_GE(s.sim_time_msc, kCheckpointClock);
  feed(b.prefetch(), {tick_at(kCheckpointClock - 10'000, 1.0900, 1.0901),
                      tick_at(kCheckpointClock + 500, 1.1002, 1.1003)});
  (void)b.advance_by(500);
  EXPECT_EQ(s.account.positions.size(), 1u);  // the stop was never hit again
  EXPECT_TRUE(s.account.deals.empty());
  EXPECT_EQ(s.market_event_seq, 1u);  // only the tick after the checkpoint
  EXPECT_DOUBLE_EQ(s.bid, 1.1002);
  EXPECT_EQ(s.sim_time_msc, kCheckpointClock + 500);  // held at the data: more may come
}

}  // namespace
}  // namespace velmora::engine
