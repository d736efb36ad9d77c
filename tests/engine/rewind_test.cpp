#include "engine/rewind.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/actions.hpp"
#include "engine/engine_start.hpp"
#include "engine/frames.hpp"
#include "engine/replay_clock.hpp"
#include "engine_fixtures.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using domain::PlaybackState;
namespace act = domain::actions;
namespace core = zelk::core;

// A time on the test day.
constexpr std::int64_t at(int h, int m, int s, int ms = 0) {
  return std::int64_t{kDay} * kDayMs + ((std::int64_t{h} * 60 + m) * 60 + s) * 1'000 + ms;
}

// Ticks a second apart from `first` through `last`.
std::vector<archive::TickRecord> ticks_between(std::int64_t first, std::int64_t last) {
  return tick_run(first, 1'000, static_cast<std::size_t>((last - first) / 1'000 + 1));
}

// A tick source over ticks held in memory, whose answers a test can spoil.
class FakeSource final : public archive::TickSource {
 public:
  explicit FakeSource(std::vector<archive::TickRecord> ticks) : ticks_(std::move(ticks)) {}

  std::optional<std::uint64_t> count_answer;  // instead of the true count
  std::optional<std::string> count_failure;
  std::optional<std::string> read_failure;
  mutable int reads = 0;

  std::expected<std::vector<archive::TickRecord>, std::string> read_days(
      std::uint32_t first_day, std::uint32_t last_day) const override {
    ++reads;
    if (read_failure) return std::unexpected(*read_failure);
    std::vector<archive::TickRecord> out;
    for (const auto& t : ticks_) {
      const std::uint32_t day = archive_day_of(t.time_msc);
      if (day >= first_day && day <= last_day) out.push_back(t);
    }
    return out;
  }
  std::expected<std::uint64_t, std::string> count_ticks(std::uint32_t first_day,
                                                        std::uint32_t last_day) const override {
    if (count_failure) return std::unexpected(*count_failure);
    if (count_answer) return *count_answer;
    return static_cast<std::uint64_t>(
        std::count_if(ticks_.begin(), ticks_.end(), [&](const archive::TickRecord& t) {
          const std::uint32_t day = archive_day_of(t.time_msc);
          return day >= first_day && day <= last_day;
        }));
  }
  std::expected<std::optional<archive::TickRecord>, std::string> last_at_or_before(
      std::int64_t at_msc) const override {
    std::optional<archive::TickRecord> found;
    for (const auto& t : ticks_) {
      if (t.time_msc <= at_msc) found = t;
    }
    return found;
  }
  std::expected<std::optional<archive::TickRecord>, std::string> next_after(
      std::int64_t after_msc) const override {
    for (const auto& t : ticks_) {
      if (t.time_msc > after_msc) return t;
    }
    return std::nullopt;
  }

 private:
  std::vector<archive::TickRecord> ticks_;
};

// An engine built but not running: the test drives its state directly.
struct Rig {
  explicit Rig(EngineStart start = start_at(kT0))
      : parts(build_engine(std::move(start), clocks.clocks())) {}
  EngineState& state() { return parts.state; }

  // Hands the ticks over as the prefetch thread would and lets the engine take them.
  void feed(const std::vector<archive::TickRecord>& ticks) {
    testing::feed(parts.handle->prefetch_sender(), ticks, true,
                  state().cells->prefetch_epoch.load());
    refill_tick_buffer(state());
  }
  std::expected<std::int64_t, std::string> rewind(std::uint32_t step, bool auto_pause = true) {
    return rewind_engine(state(), step, auto_pause);
  }
  std::optional<std::uint64_t> purged() {
    auto got = parts.handle->purge_targets()->receiver.try_receive();
    return got ? std::optional(*got) : std::nullopt;
  }
  // A frame captured with the clock and applied-tick count of `t` (ticks a second apart from
  // `first`), holding `balance`.
  void frame_at(std::int64_t t, std::int64_t first, double balance) {
    EngineState& s = state();
    const auto clock = s.sim_time_msc;
    const auto seq = s.market_event_seq;
    const auto figures = s.account.figures;
    s.sim_time_msc = t;
    s.market_event_seq = static_cast<std::uint64_t>((t - first) / 1'000);
    s.account.figures.balance = balance;
    capture_engine_frame(s);
    s.sim_time_msc = clock;
    s.market_event_seq = seq;
    s.account.figures = figures;
  }
  void keyframe_at(std::int64_t t, std::int64_t first, double balance,
                   std::uint64_t deal_count = 0) {
    Keyframe k;
    k.timeline_id = state().timeline.current();
    k.time_msc = t;
    k.applied_ticks = static_cast<std::uint64_t>((t - first) / 1'000);
    k.bid = 1.1;
    k.ask = 1.1001;
    k.figures = state().account.figures;
    k.figures.balance = balance;
    k.deal_count = deal_count;
    k.next_ticket = core::kFirstTicket;
    ASSERT_TRUE(push_keyframe(state().keyframes, std::move(k)));
  }
  // Runs an intent as the engine loop does: executed, answered, and a frame captured when it
  // changed the state.
  domain::SimIntentResult request(domain::SimAction action) {
    auto [reply, answer] = common::make_oneshot<domain::SimIntentResult>();
    if (execute_sim_action(state(),
                           EngineRequest{intent_of(std::move(action)), std::move(reply)})) {
      capture_engine_frame(state());
    }
    auto got = answer.try_receive();
    EXPECT_TRUE(got.has_value()) << "the request was not answered";
    return got.value_or(domain::SimIntentResult{});
  }
  void step(std::uint32_t seconds) {
    const auto r = request(act::StepReplay{.step_seconds = seconds, .auto_pause = true});
    ASSERT_TRUE(std::holds_alternative<domain::outcomes::Accepted>(r.outcome));
  }
  std::int64_t back(std::uint32_t seconds) {
    const auto r = request(act::StepBackward{.step_seconds = seconds, .auto_pause = true});
    const auto* accepted = std::get_if<domain::outcomes::Accepted>(&r.outcome);
    EXPECT_NE(accepted, nullptr);
    return accepted ? static_cast<std::int64_t>(accepted->execution_price) : 0;
  }
  // A market order of `lots`, opened at once; its ticket.
  std::uint64_t open(domain::VirtualOrderType side, double lots) {
    const auto r = request(act::ArmOrderStaging{
        .order_type = side, .mode = domain::SizingMode::Lots, .sizing_value = lots});
    const auto* accepted = std::get_if<domain::outcomes::Accepted>(&r.outcome);
    EXPECT_NE(accepted, nullptr);
    return accepted ? accepted->ticket : 0;
  }
  // Frames captured now push every older one out of the ring: a rewind then has to start from
  // the session's start and replay the journal.
  void flood_ring() {
    for (std::size_t i = 0; i < kFrameRingLimit; ++i) capture_engine_frame(state());
  }
  void admit(std::int64_t t, domain::SimAction action) {
    state().sim_time_msc = t;
    admit_intent(state(), t, 0, domain::IntentOrigin::Helmdeck, std::move(action));
  }

  ManualClocks clocks;
  EngineParts parts;
};

// Captures the error stream around one rewind.
std::pair<std::expected<std::int64_t, std::string>, std::string> rewind_logged(Rig& rig,
                                                                               std::uint32_t step) {
  ::testing::internal::CaptureStderr();
  auto r = rig.rewind(step);
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

TEST(CheckDeepRewindSpan, ReadsWholeDaysWithinTheBoundsAndRefusesTheRest) {
  const std::uint32_t d = kDay;
  const std::int64_t day_ms = std::int64_t{d} * kDayMs;
  // Ticks on the day before, the anchor's day (before and after the anchor), the target's day
  // (after the target) and the day after.
  const std::vector<archive::TickRecord> ticks = {
      tick_at(day_ms - 1'000, 1.1, 1.1001), tick_at(day_ms + 1'000, 1.1, 1.1001),
      tick_at(day_ms + 50'000'000, 1.1, 1.1001), tick_at(day_ms + kDayMs + 80'000'000, 1.1, 1.1001),
      tick_at(day_ms + 2 * kDayMs + 5, 1.1, 1.1001)};
  FakeSource source(ticks);
  auto read = check_deep_rewind_span(source, day_ms + 40'000'000, day_ms + kDayMs + 1'000);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::vector<archive::TickRecord>(ticks.begin() + 1, ticks.begin() + 4));

  struct Case {
    const char* name;
    std::int64_t anchor, target;
    std::optional<std::uint64_t> count;
    std::optional<std::string> count_failure, read_failure;
    std::string error;  // empty: read
  };
  const std::int64_t a = day_ms + 36'000'000;
  const Case cases[] = {
      {"target's day before the anchor's",
       a,
       a - kDayMs,
       {},
       {},
       {},
       fmt::format("deep rewind span is inverted: anchor {} (day {}) is after target {} (day {})",
                   a, d, a - kDayMs, d - 1)},
      {"same day, target earlier", a, a - 1'000, {}, {}, {}, ""},
      {"366 days", a, a + 365 * kDayMs, {}, {}, {}, ""},
      {"367 days",
       a,
       a + 366 * kDayMs,
       {},
       {},
       {},
       "deep rewind span of 367 days exceeds the 366 day bound"},
      {"a negative anchor counts from day 0",
       -5,
       366 * kDayMs,
       {},
       {},
       {},
       "deep rewind span of 367 days exceeds the 366 day bound"},
      {"2,097,152 ticks", a, a + kDayMs, 2'097'152, {}, {}, ""},
      {"2,097,153 ticks",
       a,
       a + kDayMs,
       2'097'153,
       {},
       {},
       "deep rewind span of 2097153 ticks exceeds the 2097152 tick bound"},
      {"the count fails",
       a,
       a,
       {},
       "archive unreadable: day 19731",
       {},
       "archive unreadable: day 19731"},
      {"the read fails",
       a,
       a,
       {},
       {},
       "tick source cannot open x: gone",
       "tick source cannot open x: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource s(ticks);
    s.count_answer = c.count;
    s.count_failure = c.count_failure;
    s.read_failure = c.read_failure;
    auto r = check_deep_rewind_span(s, c.anchor, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // Refused by a bound: nothing was read.
      if (!c.read_failure) {
        EXPECT_EQ(s.reads, 0);
      }
    }
  }
}

TEST(Rewind, ARunningChallengeRefusesItUntilPractice) {
  Rig rig;
  rig.feed(tick_run(kT0, 1'000, 120));
  EngineState& s = rig.state();
  ASSERT_TRUE(step_replay_forward(s, 90, false));
  const core::ChallengeRuleSet* rules = core::find_challenge_rule_set("ftmo_style_2step_100k");
  ASSERT_NE(rules, nullptr);
  s.challenge = core::challenge_rule_set_of(core::challenge_state_new(*rules, kT0)).value();
  s.playback_state = PlaybackState::Playing;
  s.wall_anchor_msc = 77;
  const std::uint64_t revision = s.domain_revision;
  const std::uint64_t seq = s.market_event_seq;

  const auto unchanged = [&] {
    EXPECT_EQ(s.sim_time_msc, kT0 + 90'000);
    EXPECT_EQ(s.market_event_seq, seq);
    EXPECT_EQ(s.playback_state, PlaybackState::Playing);
    EXPECT_EQ(s.wall_anchor_msc, 77u);
    EXPECT_EQ(s.domain_revision, revision);
    EXPECT_FALSE(rig.purged());
  };
  EXPECT_EQ(rig.rewind(60).error(), "ChallengeRewindLocked");
  unchanged();
  s.challenge->state.status = domain::ChallengeStatus::Failed;
  EXPECT_EQ(rig.rewind(60).error(), "ChallengeEnded");
  unchanged();

  s.challenge->state.practice = true;
  EXPECT_EQ(rig.rewind(60).value(), kT0 + 60'000);
  EXPECT_EQ(s.market_event_seq, 60u);
  EXPECT_EQ(s.playback_state, PlaybackState::Paused);
  EXPECT_EQ(rig.purged(), static_cast<std::uint64_t>(kT0 + 60'000));
}

TEST(Rewind, NothingLiesBeforeTheSessionStart) {
  Rig rig(start_at(kT0 + 10'000));
  rig.feed(tick_run(kT0, 1'000, 120));  // the archive's day began before the session
  EngineState& s = rig.state();
  s.playback_state = PlaybackState::Playing;
  s.wall_anchor_msc = 1'234;
  const std::uint64_t revision = s.domain_revision;

  // At the start: refused before anything changes, the auto pause included.
  EXPECT_EQ(rig.rewind(60, true).error(), "[AtSessionStart]");
  EXPECT_EQ(s.sim_time_msc, kT0 + 10'000);
  EXPECT_EQ(s.playback_state, PlaybackState::Playing);
  EXPECT_EQ(s.wall_anchor_msc, 1'234u);
  EXPECT_EQ(s.domain_revision, revision);
  EXPECT_FALSE(rig.purged());

  // 20 s after the start a minute back lands on the start.
  ASSERT_EQ(step_replay_forward(s, 30, false).value(), kT0 + 30'000);
  ASSERT_EQ(s.market_event_seq, 20u);
  EXPECT_EQ(rig.rewind(60, true).value(), kT0 + 10'000);
  EXPECT_EQ(s.sim_time_msc, kT0 + 10'000);
  EXPECT_EQ(s.market_event_seq, 0u);
  EXPECT_EQ(s.playback_state, PlaybackState::Paused);
  EXPECT_EQ(s.domain_revision, revision + 1);
  EXPECT_EQ(s.frames.newest().sim_time_msc, kT0 + 10'000);
  EXPECT_EQ(rig.purged(), static_cast<std::uint64_t>(kT0 + 10'000));
}

TEST(Rewind, GoesBackToThePreviousStepBoundaryAndReplaysTheTicksUpToIt) {
  struct Case {
    const char* name;
    std::int64_t clock;
    std::uint32_t step;
    std::int64_t landing;
  };
  const Case cases[] = {
      {"inside a minute", at(10, 0, 30, 500), 60, at(10, 0, 0)},
      {"on the minute", at(10, 0, 0), 60, at(9, 59, 0)},
      {"just after the minute", at(10, 0, 0, 500), 60, at(9, 59, 0)},
      {"step 0 counts as a second", at(10, 0, 0, 500), 0, at(9, 59, 59)},
      {"five seconds", at(10, 0, 7, 250), 5, at(10, 0, 5)},
      {"an hour, raised to the start", at(9, 30, 0), 3'600, at(9, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(start_at(at(9, 0, 0)));
    rig.feed(ticks_between(at(9, 0, 0), at(10, 2, 0)));
    EngineState& s = rig.state();
    s.sim_time_msc = c.clock;
    EXPECT_EQ(rig.rewind(c.step).value(), c.landing);
    EXPECT_EQ(s.sim_time_msc, c.landing);
    // The anchor is the start; every tick after it up to the landing is applied again.
    EXPECT_EQ(s.market_event_seq, static_cast<std::uint64_t>((c.landing - at(9, 0, 0)) / 1'000));
    EXPECT_EQ(s.last_tick_msc, c.landing);
    EXPECT_LT(s.buffer_cursor, s.tick_buffer.size());
    EXPECT_GT(s.tick_buffer[s.buffer_cursor].time_msc, c.landing);
  }
}

TEST(Rewind, ATargetInAGapLandsOnTheLastRealTick) {
  struct Case {
    const char* name;
    std::int64_t start;
    std::int64_t last_before;  // the last tick before the gap
    std::int64_t landing;
  };
  const std::int64_t target = at(10, 0, 0);
  const Case cases[] = {
      {"2 s after the last tick", at(9, 59, 0), at(9, 59, 58), target},
      {"exactly 5 s after it", at(9, 59, 0), at(9, 59, 55), target},
      {"5.001 s after it", at(9, 59, 0), at(9, 59, 54, 999), at(9, 59, 54, 999)},
      {"6 s after it", at(9, 59, 0), at(9, 59, 54), at(9, 59, 54)},
      {"no tick since the start", at(9, 59, 30), at(9, 58, 0), at(9, 59, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(start_at(c.start));
    auto ticks = ticks_between(at(9, 58, 0), c.last_before - 1'000);
    ticks.push_back(tick_at(c.last_before, 1.1, 1.1001));
    const auto after = ticks_between(at(10, 0, 10), at(10, 1, 0));
    ticks.insert(ticks.end(), after.begin(), after.end());
    rig.feed(ticks);
    rig.state().sim_time_msc = at(10, 0, 30, 500);
    EXPECT_EQ(rig.rewind(60).value(), c.landing);
    EXPECT_EQ(rig.state().frames.newest().sim_time_msc, c.landing);
    EXPECT_EQ(rig.purged(), static_cast<std::uint64_t>(c.landing));
  }
}

TEST(Rewind, TheLaterOfRingFrameAndKeyframeOnTheLiveHistoryIsTheAnchor) {
  struct Case {
    const char* name;
    std::int64_t frame, keyframe;
    std::uint64_t keyframe_deals;
    bool abandon_keyframe;  // a later rewind left the keyframe's branch behind
    double balance;
  };
  constexpr double kFrame = 111'111;
  constexpr double kKeyframe = 222'222;
  const Case cases[] = {
      {"keyframe later", at(9, 59, 50), at(9, 59, 55), 0, false, kKeyframe},
      {"frame later", at(9, 59, 55), at(9, 59, 50), 0, false, kFrame},
      {"a tie goes to the frame", at(9, 59, 55), at(9, 59, 55), 0, false, kFrame},
      {"a keyframe with more deals than the account", at(9, 59, 50), at(9, 59, 55), 3, false,
       kFrame},
      {"a keyframe of an abandoned branch", at(9, 59, 50), at(9, 59, 55), 0, true, kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = at(9, 59, 0);
    Rig rig(start_at(start));
    rig.feed(ticks_between(start, at(10, 1, 0)));
    rig.frame_at(c.frame, start, kFrame);
    rig.keyframe_at(c.keyframe, start, kKeyframe, c.keyframe_deals);
    EngineState& s = rig.state();
    if (c.abandon_keyframe) {
      // An intent noted later, then a rewind to 09:59:52: the old timeline is cut there, so its
      // keyframe at 09:59:55 no longer belongs to the history, its frame at 09:59:50 still does.
      rig.admit(at(10, 0, 20), act::SetSpeedMultiplier{.value = 2});
      ASSERT_TRUE(s.timeline.timeline_register(at(9, 59, 52)));
    }
    s.sim_time_msc = at(10, 0, 30, 500);
    EXPECT_EQ(rig.rewind(60).value(), at(10, 0, 0));
    EXPECT_EQ(s.account.figures.balance, c.balance);
    EXPECT_EQ(s.market_event_seq, 60u);  // the anchor's count plus the ticks replayed
  }
}

TEST(Rewind, ReplaysNoSaveConclusionPlaybackOrSessionIntent) {
  // Journaled before the landing, none of these may act again: a replayed save would write the
  // rewound state over the trader's checkpoint, a replayed playback change or conclusion would
  // move the playback or queue a save the trader never asked for.
  struct Case {
    PlaybackState before;
    PlaybackState journaled;
  };
  for (const Case& c : {Case{PlaybackState::Paused, PlaybackState::Playing},
                        Case{PlaybackState::Playing, PlaybackState::Paused}}) {
    SCOPED_TRACE(static_cast<int>(c.before));
    const std::int64_t start = at(9, 59, 0);
    Rig rig(start_at(start));
    rig.feed(ticks_between(start, at(10, 1, 0)));
    EngineState& s = rig.state();
    s.session_has_activity = true;
    rig.admit(at(9, 59, 20), act::SaveCheckpoint{.checkpoint_name = "before the news"});
    rig.admit(at(9, 59, 21), act::SetPlaybackState{.value = c.journaled});
    rig.admit(at(9, 59, 22), act::SetSpeedMultiplier{.value = 500});
    rig.admit(at(9, 59, 23), act::StepReplay{.step_seconds = 5, .auto_pause = true});
    rig.admit(at(9, 59, 24), act::StepBackward{.step_seconds = 5, .auto_pause = true});
    rig.admit(at(9, 59, 25), act::InitializeSession{});
    rig.admit(at(9, 59, 26), act::ContinueAsPractice{});
    rig.admit(at(9, 59, 27), act::ConcludeSession{});
    s.sim_time_msc = at(10, 0, 30, 500);
    s.playback_state = c.before;
    s.speed_multiplier = 4;
    s.wall_anchor_msc = 99;
    s.checkpoint_requests.clear();

    EXPECT_EQ(rig.rewind(60, false).value(), at(10, 0, 0));
    EXPECT_TRUE(s.checkpoint_requests.empty());
    EXPECT_EQ(s.playback_state, c.before);
    EXPECT_EQ(s.speed_multiplier, 4u);
    EXPECT_EQ(s.wall_anchor_msc, 99u);
  }
}

TEST(Rewind, ARefusedDeepLoadLeavesClockAndPlaybackAsTheyWere) {
  // The buffer lost everything before the clock's day; the archive holds the session's first
  // day, the next and the clock's day.
  struct Case {
    const char* name;
    std::uint32_t clock_day_offset;
    std::optional<std::uint64_t> count;
    bool auto_pause;
  };
  const Case cases[] = {
      {"367 days", 366, {}, true},
      {"367 days, no auto pause", 366, {}, false},
      {"2,097,153 ticks", 10, 2'097'153, true},
      {"2,097,153 ticks, no auto pause", 10, 2'097'153, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t clock_day = std::int64_t{kDay + c.clock_day_offset} * kDayMs;
    auto history = ticks_between(kT0, kT0 + 5'000);
    history.push_back(tick_at(kT0 + kDayMs, 1.1, 1.1001));
    const auto recent = ticks_between(clock_day + 36'000'000, clock_day + 36'300'000);
    history.insert(history.end(), recent.begin(), recent.end());
    auto source = std::make_shared<FakeSource>(history);
    source->count_answer = c.count;

    Rig rig(start_at(kT0));
    EngineState& s = rig.state();
    s.tick_source = source;
    rig.feed(recent);
    s.front_trimmed = true;
    s.sim_time_msc = clock_day + 36'090'500;
    s.playback_state = PlaybackState::Playing;
    s.wall_anchor_msc = 55;
    const std::uint64_t revision = s.domain_revision;
    const std::size_t buffered = s.tick_buffer.size();

    const std::int64_t target = clock_day + 36'060'000;
    EXPECT_EQ(rig.rewind(60, c.auto_pause).error(),
              fmt::format("rewind target {} unresolvable", target));
    EXPECT_EQ(s.sim_time_msc, clock_day + 36'090'500);
    EXPECT_EQ(s.playback_state, c.auto_pause ? PlaybackState::Paused : PlaybackState::Playing);
    if (!c.auto_pause) {
      EXPECT_EQ(s.wall_anchor_msc, 0u);  // playing on starts a new anchor
    }
    EXPECT_EQ(s.domain_revision, revision);
    EXPECT_EQ(s.tick_buffer.size(), buffered);
    EXPECT_EQ(s.cells->prefetch_epoch.load(), 0u);
    EXPECT_EQ(source->reads, 0);
    EXPECT_FALSE(rig.purged());
  }
}

TEST(Rewind, WithoutAnArchiveATrimmedBufferIsTheFloor) {
  Rig rig(start_at(kT0));
  EngineState& s = rig.state();
  rig.feed(ticks_between(kT0 + 100'000, kT0 + 200'000));
  s.front_trimmed = true;  // everything before kT0 + 100 s was dropped
  s.sim_time_msc = kT0 + 150'500;

  // Nothing to rebuild from: the only snapshot (the start) is older than the buffer.
  EXPECT_EQ(rig.rewind(3'600).error(), fmt::format("rewind target {} unresolvable", kT0 + 100'000));
  EXPECT_EQ(s.sim_time_msc, kT0 + 150'500);

  // With a frame at the buffer's first tick an hour back lands there, and no further.
  rig.frame_at(kT0 + 100'000, kT0, 100'000);
  EXPECT_EQ(rig.rewind(3'600).value(), kT0 + 100'000);
  EXPECT_EQ(s.market_event_seq, 100u);
  EXPECT_EQ(rig.rewind(3'600).error(), "[AtSessionStart]");
}

// The buffer's front was dropped up to just after the anchor, and the archive still covers the
// gap, so nothing is loaded: the quote at the landing is the anchor's tick, as a straight replay
// to the same time has it, not the buffer's first (later) tick.
TEST(Rewind, AnAnchorJustBeforeATrimmedBufferKeepsItsOwnQuote) {
  const auto ticks = ticks_between(at(9, 0, 0), at(9, 10, 0));
  Rig straight(start_at(at(9, 0, 0)));
  straight.feed(ticks);
  straight.step(100);  // to 9:01:40

  Rig rig(start_at(at(9, 0, 0)));
  EngineState& s = rig.state();
  s.tick_source = std::make_shared<FakeSource>(ticks);
  rig.feed(ticks);
  rig.step(100);  // a frame at 9:01:40
  rig.step(100);  // the clock at 9:03:20
  ASSERT_EQ(s.sim_time_msc, at(9, 3, 20));
  // Everything up to 9:01:40 leaves the buffer.
  const auto kept = std::find_if(ticks.begin(), ticks.end(), [](const archive::TickRecord& t) {
    return t.time_msc > at(9, 1, 40);
  });
  s.tick_buffer.replace({kept, ticks.end()});
  s.buffer_cursor = static_cast<std::uint64_t>(at(9, 3, 20) - at(9, 1, 40)) / 1'000;
  s.front_trimmed = true;

  ASSERT_EQ(rig.rewind(100).value(), at(9, 1, 40));
  EXPECT_EQ(s.bid, straight.state().bid);
  EXPECT_EQ(s.ask, straight.state().ask);
  EXPECT_EQ(s.last_valid_bid, straight.state().last_valid_bid);
  EXPECT_EQ(s.market_event_seq, straight.state().market_event_seq);
  EXPECT_EQ(s.account.figures, straight.state().account.figures);
  EXPECT_EQ(s.tick_buffer.size(), ticks.end() - kept);  // no deep load ran

  // An order placed now fills where it would have in the straight replay.
  const std::uint64_t mine = rig.open(domain::VirtualOrderType::Buy, 0.1);
  const std::uint64_t theirs = straight.open(domain::VirtualOrderType::Buy, 0.1);
  ASSERT_EQ(s.account.positions.size(), 1u);
  ASSERT_EQ(straight.state().account.positions.size(), 1u);
  EXPECT_NE(mine, 0u);
  EXPECT_NE(theirs, 0u);
  EXPECT_EQ(s.account.positions[0].open_price, straight.state().account.positions[0].open_price);
}

TEST(Rewind, ADeepLoadReadsTheArchiveAgainAndRestartsThePrefetch) {
  const std::uint32_t first_second = static_cast<std::uint32_t>(kT0 / 1'000);
  std::vector<aw::WriterTick> written;
  for (std::uint32_t day = 0; day < 3; ++day) {
    const auto ticks = writer_ticks(first_second + day * 86'400, 600);  // 10:00 to 10:10
    written.insert(written.end(), ticks.begin(), ticks.end());
  }
  ArchiveFile file(written);
  const auto last_day = file.day(kDay + 2);

  Rig rig(start_at(kT0));
  EngineState& s = rig.state();
  s.tick_source = archive::make_tick_source(file.path());
  rig.feed(last_day);
  s.front_trimmed = true;  // the first two days were dropped
  s.sim_time_msc = kT0 + 2 * kDayMs + 330'500;
  rig.clocks.step_monotonic(std::chrono::milliseconds(8));  // slow enough for the stall line

  auto [landed, err] = rewind_logged(rig, 60);
  const std::int64_t landing = kT0 + 2 * kDayMs + 300'000;
  EXPECT_EQ(landed.value(), landing);
  EXPECT_EQ(s.tick_buffer.size(), 1'800u);
  EXPECT_EQ(s.tick_buffer.front().time_msc, kT0);
  // From the start (its own tick counted as applied) through the landing: 599 + 600 + 301.
  EXPECT_EQ(s.market_event_seq, 1'500u);
  EXPECT_EQ(s.buffer_cursor, 1'501u);
  EXPECT_EQ(s.trim_limit, 0u);
  EXPECT_FALSE(s.trim_limit_active);
  EXPECT_TRUE(s.front_trimmed);
  EXPECT_EQ(s.cells->restart_day.load(), kDay + 3);
  EXPECT_EQ(s.cells->prefetch_epoch.load(), 1u);
  EXPECT_FALSE(s.cells->prefetch_done.load());
  EXPECT_EQ(s.cells->buffered_ticks.load(), 1'800u);
  EXPECT_THAT(err, ::testing::HasSubstr(fmt::format(
                       "restore deep=true anchor=ring_frame anchor_msc={} target_msc={} "
                       "load_days=3 load_ms=",
                       kT0, landing)));

  // A chunk the prefetch thread read before the rewind is stale now.
  ASSERT_TRUE(rig.parts.handle->prefetch_sender().try_send(PrefetchTicks{last_day, 0}));
  refill_tick_buffer(s);
  EXPECT_EQ(s.tick_buffer.size(), 1'800u);
}

TEST(Rewind, HandsTheLandingToTheRelayAndGoesOnWhenItCannot) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    Rig rig(start_at(kT0));
    rig.feed(tick_run(kT0, 1'000, 200));
    EngineState& s = rig.state();
    if (closed) {
      rig.parts.handle->purge_targets()->receiver.close();
    } else {
      for (std::uint64_t i = 0; i < kPurgeQueueSlots; ++i) {
        ASSERT_TRUE(s.purge_targets.try_send(i));
      }
    }
    s.sim_time_msc = kT0 + 150'000;
    auto [landed, err] = rewind_logged(rig, 60);
    EXPECT_EQ(landed.value(), kT0 + 120'000);
    EXPECT_EQ(err, fmt::format("[EngineActor] effect channel full on rewind purge target {}: {}\n",
                               kT0 + 120'000, closed ? "channel closed" : "no available capacity"));
    EXPECT_EQ(s.frames.newest().sim_time_msc, kT0 + 120'000);
  }
}

TEST(Rewind, ASlowRewindWritesItsPhasesAndTheEngineCounters) {
  Rig rig(start_at(at(9, 59, 0)));
  rig.feed(ticks_between(at(9, 59, 0), at(10, 1, 0)));
  EngineState& s = rig.state();
  s.sim_time_msc = at(10, 0, 30, 500);

  // A fast rewind writes nothing.
  auto [fast, quiet] = rewind_logged(rig, 10);
  EXPECT_EQ(fast.value(), at(10, 0, 20));
  EXPECT_EQ(quiet, "");

  s.sim_time_msc = at(10, 0, 30, 500);
  s.pass_counters = {.prune_ms = 1.5, .keyframe_cold = 3, .keyframe_dropped = 2};
  rig.clocks.step_monotonic(std::chrono::milliseconds(8));
  auto [slow, line] = rewind_logged(rig, 60);
  EXPECT_EQ(slow.value(), at(10, 0, 0));
  const std::string ms = "[0-9]+\\.[0-9]{3}";
  EXPECT_THAT(
      line, ::testing::MatchesRegex(fmt::format(
                "\\[stall\\] ts=1700000000000 build=release restore deep=false anchor=ring_frame "
                "anchor_msc={} target_msc={} load_days=0 load_ms=0\\.000 anchor_ms={ms} "
                "ingest_ms={ms} bridge_ms={ms} select_ms={ms} coverage_ms={ms} ticks=60 intents=0 "
                "restore_ms={ms} replay_ms={ms} total_ms={ms} journal_entries=0 forks=0 "
                "lineage_depth=1 keyframes=0 ring_frames=2 lineage_ms={ms} prune_ms=1\\.500 "
                "keyframe_cold=3 keyframe_refresh=0 keyframe_scans=0 keyframe_dropped=2\n",
                at(9, 59, 0), at(10, 0, 0), fmt::arg("ms", ms))));
  // The journal selection counts as lineage work.
  EXPECT_GT(s.pass_counters.lineage_ms, 0.0);
}

TEST(Rewind, TheStartOfAResumedSessionRestartsTheEngineCounters) {
  // The checkpoint was saved deep into an earlier run: its tick and intent counts are that
  // run's, and mean nothing to this engine.
  const std::int64_t checkpoint_clock = kT0 + 60'000;
  EngineFrame checkpoint = checkpoint_holding_a_buy(checkpoint_clock, 0);
  checkpoint.tick_cursor = 5'000;
  checkpoint.engine_intent_seq = 57;
  EngineStart start = start_at(checkpoint_clock);
  start.checkpoint_frame = checkpoint;
  Rig rig(std::move(start));
  EngineState& s = rig.state();
  rig.feed(ticks_between(kT0, kT0 + 600'000));
  ASSERT_EQ(step_replay_forward(s, 60, false).value(), kT0 + 120'000);
  ASSERT_EQ(s.market_event_seq, 60u);
  // The first intent of this engine: sequence 1, after 60 ticks.
  const std::uint64_t bought = rig.open(domain::VirtualOrderType::Sell, 0.2);
  ASSERT_EQ(s.account.positions.size(), 2u);
  const domain::VirtualPosition sold = s.account.positions[1];
  // Later frames push the resumed state out of the ring: only the initial frame is left.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kFrameRingLimit); ++i) {
    rig.frame_at(kT0 + 200'001 + i, kT0 + 60'000, s.account.figures.balance);
  }
  s.sim_time_msc = kT0 + 250'500;

  EXPECT_EQ(rig.rewind(150).value(), kT0 + 150'000);
  EXPECT_EQ(s.market_event_seq, 90u);  // counted from the checkpoint, as the engine did
  EXPECT_EQ(s.last_admitted_seq, 1u);
  ASSERT_EQ(s.account.positions.size(), 2u);
  EXPECT_EQ(s.account.positions[0].ticket, checkpoint.positions[0].ticket);
  EXPECT_EQ(s.account.positions[1].ticket, bought);
  EXPECT_EQ(s.account.positions[1].open_price, sold.open_price);  // after the same 60 ticks
}

TEST(Rewind, AResumedSessionNeverLandsBeforeItsCheckpoint) {
  // The archive ends 10 s before the checkpoint's clock: the gap rule would land on its last
  // tick, before the state the session was resumed with, where only the launch's empty start
  // frame (or nothing at all) could serve as the anchor.
  const std::int64_t checkpoint_clock = kT0 + 60'000;
  for (const std::int64_t launch_start : {kT0, checkpoint_clock}) {
    SCOPED_TRACE(launch_start - kT0);
    EngineStart start = start_at(launch_start);
    start.checkpoint_frame = checkpoint_holding_a_buy(checkpoint_clock, 0);
    Rig rig(std::move(start));
    EngineState& s = rig.state();
    rig.feed(ticks_between(kT0, kT0 + 50'000));
    s.sim_time_msc = kT0 + 90'500;

    EXPECT_EQ(rig.rewind(60).value(), checkpoint_clock);
    ASSERT_EQ(s.account.positions.size(), 1u);
    EXPECT_EQ(s.account.positions[0].open_price, 1.1001);
  }
}

TEST(Rewind, TheIntentsOfAnAbandonedBranchAreNotReplayed) {
  Rig rig(start_at(kT0));
  rig.feed(tick_run(kT0, 1'000, 600));
  EngineState& s = rig.state();
  rig.step(60);  // 10:01:00
  const std::uint64_t a = rig.open(domain::VirtualOrderType::Buy, 0.1);
  rig.step(60);  // 10:02:00
  const std::uint64_t b = rig.open(domain::VirtualOrderType::Buy, 0.2);
  rig.step(60);  // 10:03:00
  ASSERT_EQ(s.account.positions.size(), 2u);

  // Back to 10:01:30, behind the second order: that branch is abandoned.
  EXPECT_EQ(rig.back(90), kT0 + 90'000);
  ASSERT_EQ(s.account.positions.size(), 1u);
  EXPECT_EQ(s.account.positions[0].ticket, a);
  const std::uint64_t forks = s.timeline.forks().size();
  EXPECT_GE(forks, 1u);

  // The new branch trades differently at the same moment (and under the same ticket).
  rig.step(30);  // 10:02:00
  const std::uint64_t c = rig.open(domain::VirtualOrderType::Sell, 0.3);
  EXPECT_EQ(c, b);
  rig.step(120);  // 10:04:00
  const std::vector<domain::VirtualPosition> live = s.account.positions;
  ASSERT_EQ(live.size(), 2u);

  // Back across the first landing, rebuilt from the start: the first order and the new branch's
  // order are replayed, the abandoned one is not.
  rig.flood_ring();
  EXPECT_EQ(rig.back(90), kT0 + 180'000);
  ASSERT_EQ(s.account.positions.size(), 2u);
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.account.positions[i].ticket, live[i].ticket);
    EXPECT_EQ(s.account.positions[i].pos_type, live[i].pos_type);
    EXPECT_EQ(s.account.positions[i].volume, live[i].volume);
    EXPECT_EQ(s.account.positions[i].open_price, live[i].open_price);
    EXPECT_EQ(s.account.positions[i].open_time_msc, live[i].open_time_msc);
  }
  EXPECT_GT(s.timeline.forks().size(), forks);
}

TEST(Rewind, IntentsAreReappliedBetweenTheTicksTheyWereAdmittedBetween) {
  // Every tick has its own price: an intent replayed before or after its place would trade at
  // another tick's price.
  Rig rig(start_at(kT0));
  rig.feed(tick_run(kT0, 1'000, 120));
  EngineState& s = rig.state();
  rig.step(5);  // after the fifth tick
  const std::uint64_t a = rig.open(domain::VirtualOrderType::Buy, 0.1);
  rig.step(5);  // after the tenth
  ASSERT_TRUE(std::holds_alternative<domain::outcomes::Accepted>(
      rig.request(act::ClosePositionFull{.ticket = a}).outcome));
  rig.open(domain::VirtualOrderType::Sell, 0.2);
  rig.step(30);  // 10:00:30
  const std::vector<domain::VirtualDeal> deals = s.account.deals;
  const std::vector<domain::VirtualPosition> positions = s.account.positions;
  ASSERT_EQ(deals.size(), 1u);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(deals[0].open_price, s.tick_buffer[5].ask);
  EXPECT_EQ(deals[0].close_price, s.tick_buffer[10].bid);

  rig.flood_ring();
  EXPECT_EQ(rig.back(20), kT0 + 20'000);
  EXPECT_EQ(s.account.deals, deals);
  ASSERT_EQ(s.account.positions.size(), 1u);
  EXPECT_EQ(s.account.positions[0].ticket, positions[0].ticket);
  EXPECT_EQ(s.account.positions[0].open_price, positions[0].open_price);
  EXPECT_EQ(s.account.positions[0].open_price, s.tick_buffer[10].bid);
}

// A real feed can repeat a tick exactly: in a second of more than a thousand ticks the archive's
// millisecond stops at 999, and a quote that does not change repeats. One that falls on the seam
// between two prefetch chunks is a tick like any other: the straight replay counts it as a deep
// load of the same day does, so an intent re-applied by its admission tick trades where it did.
TEST(Rewind, AnExactRepeatAtAPrefetchSeamCountsAsTheDeepLoadCountsIt) {
  // 70,000 ticks, each with its own ask: two a second from 10:00, then 2,000 in the second of
  // 18:53:20, then two a second again. The first tick of the second chunk repeats the last of the
  // first, both at 18:53:20.999.
  const auto start_second = static_cast<std::uint32_t>(kT0 / 1'000);
  const std::uint32_t busy = start_second + 32'000;
  std::vector<aw::WriterTick> written;
  for (std::uint32_t i = 0; i < 70'000; ++i) {
    const std::int32_t bid = 110'000 + static_cast<std::int32_t>(i % 1'000);
    const std::uint32_t second = i < 64'000   ? start_second + i / 2
                                 : i < 66'000 ? busy
                                              : busy + 1 + (i - 66'000) / 2;
    written.push_back({second, bid, bid + 10});
  }
  written[kPrefetchChunkTicks] = written[kPrefetchChunkTicks - 1];
  ArchiveFile file(written);
  {
    const auto day = file.day(kDay);
    ASSERT_EQ(day.size(), written.size());
    ASSERT_EQ(day[kPrefetchChunkTicks], day[kPrefetchChunkTicks - 1]);
  }

  Rig rig(start_at(kT0));
  EngineState& s = rig.state();
  s.tick_source = archive::make_tick_source(file.path());
  // The day as the prefetch thread sends it: in chunks of 65,536 ticks.
  s.cells->prefetch_done.store(false);
  auto sender = rig.parts.handle->prefetch_sender();
  ASSERT_TRUE(archive::stream_archive_day(
      file.open(), kDay, kPrefetchChunkTicks, [&](std::span<const archive::TickRecord> ticks) {
        EXPECT_TRUE(sender.try_send(PrefetchTicks{{ticks.begin(), ticks.end()}, 0}));
        return true;
      }));
  ASSERT_TRUE(sender.try_send(PrefetchEnd{0}));
  for (int pass = 0; pass < 10 && !s.cells->prefetch_done.load(); ++pass) refill_tick_buffer(s);
  EXPECT_EQ(s.tick_buffer.size(), written.size());  // the repeat too

  // A straight replay to 18:54:00, a buy there, then a minute on.
  for (int h = 0; h < 8; ++h) rig.step(3'600);
  for (int m = 0; m < 54; ++m) rig.step(60);
  const std::int64_t landing = kT0 + (8 * 60 + 54) * 60'000;
  ASSERT_EQ(s.sim_time_msc, landing);
  rig.open(domain::VirtualOrderType::Buy, 0.1);
  ASSERT_EQ(s.account.positions.size(), 1u);
  const std::uint64_t applied = s.market_event_seq;
  const std::vector<domain::VirtualPosition> positions = s.account.positions;
  const double balance = s.account.figures.balance;
  const double equity = s.account.figures.equity;
  // The buy took the ask of the last tick at 18:54:00.
  EXPECT_EQ(positions[0].open_price, s.tick_buffer[s.buffer_cursor - 1].ask);
  rig.step(60);

  // The front of the buffer is gone: the rewind reads the day again from the archive.
  s.tick_buffer.drop_front(60'000);
  s.buffer_cursor -= 60'000;
  s.front_trimmed = true;
  rig.flood_ring();
  EXPECT_EQ(rig.back(60), landing);
  EXPECT_EQ(s.cells->prefetch_epoch.load(), 1u);  // a deep load ran
  EXPECT_EQ(s.tick_buffer.size(), written.size());
  EXPECT_EQ(s.market_event_seq, applied);
  ASSERT_EQ(s.account.positions.size(), 1u);
  EXPECT_EQ(s.account.positions[0].open_price, positions[0].open_price);
  EXPECT_EQ(s.account.positions, positions);
  EXPECT_EQ(s.account.figures.balance, balance);
  EXPECT_EQ(s.account.figures.equity, equity);
}

}  // namespace
}  // namespace velmora::engine
