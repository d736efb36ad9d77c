#include "engine/engine_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "engine/bar_emitter.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_start.hpp"
#include "engine/prefetch.hpp"
#include "engine/requests.hpp"
#include "engine_fixtures.hpp"
#include "link/terminal_input.hpp"
#include "protocol/terminal_input.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using domain::PlaybackState;
using domain::SimIntentResult;
using ::testing::HasSubstr;
namespace act = domain::actions;

constexpr std::uint32_t kStartSecond = kDay * 86'400 + 10 * 3'600;  // 10:00:00

std::string rejection(const SimIntentResult& r) {
  const auto* rejected = std::get_if<domain::outcomes::Rejected>(&r.outcome);
  return rejected ? rejected->reason : std::string("(not rejected)");
}

// A session started through start_engine_actor as a launch starts it, over an archive written by
// the archive writer; the test moves the wall clock and feeds the archive's days.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    take_engine_handle();
    // The queue and its wake-up are process-wide: nothing left by an earlier session may reach
    // this one.
    link::terminal_input_queue().clear();
    (void)link::engine_wake().try_acquire();
  }
  void TearDown() override {
    take_engine_handle();
    if (handle_) {
      EXPECT_TRUE(eventually([&] { return handle_->request_sender().is_closed(); }))
          << "the engine loop did not end";
    }
  }

  void start(EngineStart s, const std::vector<aw::WriterTick>& ticks) {
    archive_.emplace(ticks);
    s.archive = archive_->path();
    handle_ = start_engine_actor(
        std::move(s),
        {.emit = events_.sink(), .clocks = clocks_.clocks(), .pacing_period = kPacingPeriod});
  }
  void feed_day(std::uint32_t day, bool end = true) {
    feed(handle_->prefetch_sender(), archive_->day(day), end);
  }
  SimIntentResult ask(domain::SimAction action, std::uint64_t client = 0) {
    return run_task(
        send_engine_request(intent_of(std::move(action), client), handle_->request_sender()));
  }
  EngineFrame frame() {
    auto f = run_task(query_engine_state(handle_));
    EXPECT_TRUE(f.has_value()) << "no frame";
    return f.value_or(EngineFrame{});
  }
  // Waits until a queried frame shows what `done` asks for.
  EngineFrame frame_when(const std::function<bool(const EngineFrame&)>& done,
                         const std::string& what) {
    EngineFrame last;
    if (!eventually([&] {
          last = frame();
          return done(last);
        })) {
      ADD_FAILURE() << "the engine never showed " << what;
    }
    return last;
  }
  // 720 ticks, one every 5 s from 10:00, on each of `days`.
  static std::vector<aw::WriterTick> mornings(std::initializer_list<std::uint32_t> days) {
    std::vector<aw::WriterTick> ticks;
    for (std::uint32_t day : days) {
      for (std::uint32_t i = 0; i < 720; ++i) {
        ticks.push_back({day * 86'400 + 10 * 3'600 + i * 5,
                         110'000 + static_cast<std::int32_t>(i % 9), 110'012});
      }
    }
    return ticks;
  }
  // A session from kT0 to `end` over `ticks`, fed by the real prefetch thread and played at
  // 3000x; the frame once it has paused at its end.
  EngineFrame played_through(std::int64_t end, const std::vector<aw::WriterTick>& ticks) {
    start(start_at(kT0, end), ticks);
    handle_->prefetch_cells()->prefetch_done.store(false);
    EXPECT_TRUE(spawn_tick_prefetch(PrefetchStart{archive_->open(), handle_->prefetch_cells(),
                                                  handle_->prefetch_sender(), archive_day_of(kT0),
                                                  archive_day_of(end)}));
    ask(act::SetSpeedMultiplier{.value = 3'000});
    ask(act::SetPlaybackState{.value = PlaybackState::Playing});
    EngineFrame f;
    EXPECT_TRUE(eventually([&] {
      clocks_.advance_wall(100);
      f = frame();
      return f.playback_state == PlaybackState::Paused;
    })) << "the replay stood still at "
        << f.sim_time_msc << " after " << f.tick_cursor << " ticks";
    return f;
  }
  void press(std::uint32_t code, double value = 0) {
    protocol::TerminalInput input;
    input.kind = static_cast<std::int32_t>(protocol::TerminalInputKind::Key);
    input.code = code;
    input.value = value;
    link::terminal_input_queue().push(input);
    link::engine_wake().notify_one();
  }

  ManualClocks clocks_;
  EventLog events_;
  std::optional<ArchiveFile> archive_;
  std::shared_ptr<EngineHandle> handle_;
};

TEST_F(Session, PlaysPausesStepsAndChangesSpeedOverAnArchive) {
  start(start_at(kT0), writer_ticks(kStartSecond, 3'600));
  feed_day(kDay);

  EXPECT_EQ(ask(act::SetSpeedMultiplier{.value = 4}, 1).engine_intent_seq, 1u);
  auto played = ask(act::SetPlaybackState{.value = PlaybackState::Playing}, 2);
  EXPECT_EQ(played.outcome, domain::IntentOutcome(domain::outcomes::Accepted{0, 0.0}));
  // The answer comes before the pass has started the clock; a query is served after the pass.
  EXPECT_EQ(frame().playback_state, PlaybackState::Playing);
  // Play started the clock in its own pass, one pacing period (64 ms at 4x) back; half a
  // second of wall time later two ticks are due.
  clocks_.advance_wall(500);
  EngineFrame f = frame_when([](const EngineFrame& f) { return f.tick_cursor > 0; }, "a tick");
  EXPECT_EQ(f.tick_cursor, 2u);
  EXPECT_EQ(f.sim_time_msc, kT0 + 64 + 2'000);
  const std::int64_t clock = f.sim_time_msc;

  ask(act::SetSpeedMultiplier{.value = 100}, 3);
  EXPECT_EQ(frame().speed_multiplier, 100u);
  clocks_.advance_wall(200);
  f = frame_when([&](const EngineFrame& f) { return f.sim_time_msc == clock + 20'000; },
                 "20 s of replay at 100x");
  EXPECT_EQ(f.tick_cursor, 22u);  // the ticks of 10:00:01 .. 10:00:22
  EXPECT_NEAR(f.bid, 1.10022, 1e-9);

  // Paused, wall time passes without the replay; playing again goes on from where it stood.
  ask(act::SetPlaybackState{.value = PlaybackState::Paused}, 4);
  clocks_.advance_wall(300);
  ask(act::SetPlaybackState{.value = PlaybackState::Playing}, 5);
  // The clock restarts in the pass after the answer; a query may come first.
  f = frame_when([&](const EngineFrame& f) { return f.sim_time_msc > clock + 20'000; },
                 "the replay going on after the pause");
  EXPECT_EQ(f.sim_time_msc, clock + 20'000 + 1'600);  // only the 16 ms lead, at 100x
  EXPECT_EQ(f.tick_cursor, 23u);

  auto stepped = ask(act::StepReplay{.step_seconds = 60, .auto_pause = true}, 6);
  EXPECT_EQ(stepped.outcome, domain::IntentOutcome(
                                 domain::outcomes::Accepted{0, static_cast<double>(kT0 + 60'000)}));
  f = frame();
  EXPECT_EQ(f.sim_time_msc, kT0 + 60'000);
  EXPECT_EQ(f.tick_cursor, 60u);
  EXPECT_EQ(f.playback_state, PlaybackState::Paused);
  EXPECT_EQ(f.engine_intent_seq, 6u);
  EXPECT_EQ(f.domain_revision, stepped.resulting_revision);

  // Every request pass was published; revisions only grow.
  const auto published = events_.frames();
  ASSERT_GE(published.size(), 6u);
  for (std::size_t i = 1; i < published.size(); ++i) {
    EXPECT_GT(published[i].domain_revision, published[i - 1].domain_revision);
  }
  EXPECT_EQ(published.back().sim_time_msc, kT0 + 60'000);
}

TEST_F(Session, TakingTheHandleEndsTheLoopAndLaterAskersAreRefusedAtOnce) {
  start(start_at(kT0), writer_ticks(kStartSecond, 60));
  EXPECT_EQ(frame().domain_revision, 1u);
  take_engine_handle();
  ASSERT_TRUE(eventually([&] { return handle_->request_sender().is_closed(); }));
  EXPECT_EQ(rejection(ask(act::SetSpeedMultiplier{.value = 2})), "EngineBackpressure");
  EXPECT_FALSE(run_task(query_engine_state(handle_)).has_value());
}

TEST_F(Session, AResumedSessionContinuesAtItsCheckpointsClock) {
  const std::int64_t checkpoint_clock = kT0 + 60'000;
  EngineStart s = start_at(kT0);
  s.checkpoint_frame = checkpoint_holding_a_buy(checkpoint_clock, 1.0950);
  // The day again from the session start, with a dip through the position's stop at 10:00:30
  // that the original session had lived through before its checkpoint.
  auto ticks = writer_ticks(kStartSecond, 120);
  ticks[30].bid_points = 109'000;
  ticks[30].ask_points = 109'010;
  start(std::move(s), ticks);
  handle_->prefetch_cells()->prefetch_done.store(false);
  feed_day(kDay);

  EXPECT_EQ(frame().sim_time_msc, checkpoint_clock);
  ask(act::SetSpeedMultiplier{.value = 4});
  ask(act::SetPlaybackState{.value = PlaybackState::Playing});
  // The answer comes before the pass has started the clock; a query is served after the pass.
  EXPECT_EQ(frame().playback_state, PlaybackState::Playing);
  clocks_.advance_wall(500);
  const EngineFrame f =
      frame_when([](const EngineFrame& f) { return f.tick_cursor >= 2; }, "two ticks");
  EXPECT_EQ(f.sim_time_msc, checkpoint_clock + 64 + 2'000);
  EXPECT_EQ(f.tick_cursor, 2u);  // 10:01:01 and 10:01:02: nothing from before the checkpoint
  EXPECT_EQ(f.positions.size(), 1u);
  EXPECT_TRUE(f.deals.empty());
  for (const auto& published : events_.frames()) {
    EXPECT_GE(published.sim_time_msc, checkpoint_clock) << published.domain_revision;
  }
}

TEST_F(Session, TerminalKeysSteerThePlaybackAndAreJournaled) {
  start(start_at(kT0), writer_ticks(kStartSecond, 300));
  feed_day(kDay);
  press(32);  // Space: play
  EngineFrame f = events_.wait_for_frame(
      [](const auto& f) { return f.playback_state == PlaybackState::Playing; }, "playing");
  EXPECT_EQ(f.engine_intent_seq, 1u);
  press(32);  // Space: pause
  f = events_.wait_for_frame([](const auto& f) { return f.engine_intent_seq == 2; }, "paused");
  EXPECT_EQ(f.playback_state, PlaybackState::Paused);
  press(39, 60);  // Right: a minute forward
  f = events_.wait_for_frame([](const auto& f) { return f.engine_intent_seq == 3; }, "a step");
  EXPECT_EQ(f.sim_time_msc, kT0 + 60'000);
  EXPECT_EQ(f.tick_cursor, 60u);

  press(37);  // Left: a minute back, to the start
  f = events_.wait_for_frame([](const auto& f) { return f.engine_intent_seq == 4; }, "a rewind");
  EXPECT_EQ(f.sim_time_msc, kT0);
  EXPECT_EQ(f.tick_cursor, 0u);

  // B opens 0.1 lots at once.
  press(66);
  press(65);  // not a key of the table
  press(39, 1);
  f = events_.wait_for_frame([](const auto& f) { return f.engine_intent_seq == 6; }, "a step");
  EXPECT_EQ(f.sim_time_msc, kT0 + 1'000);
  ASSERT_EQ(f.positions.size(), 1u);
  EXPECT_EQ(f.positions[0].volume, 0.1);
}

TEST_F(Session, ADrainOfMoreThanAThousandInputsIsLogged) {
  start(start_at(kT0), writer_ticks(kStartSecond, 60));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1'000; ++i) {
    protocol::TerminalInput ignored;
    ignored.kind = 5;  // counted, otherwise ignored
    link::terminal_input_queue().push(ignored);
  }
  press(32);
  events_.wait_for_frame([](const auto& f) { return f.playback_state == PlaybackState::Playing; },
                         "playing");
  ask(act::SetSpeedMultiplier{.value = 1});  // served after the terminal pass has finished
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(
      err, ::testing::ContainsRegex("\\[stall\\] ts=[0-9]+ drain inputs=1001 ms=[0-9]+\\.[0-9]{3} "
                                    "drag_applied=false"));
}

TEST_F(Session, TheUpdateOfANewBarSubscriptionIsTimedInTheSlowPassLog) {
  start(start_at(kT0), writer_ticks(kStartSecond, 60));
  feed_day(kDay);
  frame();  // the first fill has applied the tick at the start: there is a bar to send
  ::testing::internal::CaptureStderr();
  // From now on every reading of the monotonic clock lies 150 ms after the one before: the
  // update, timed by two readings, takes 150 ms.
  clocks_.step_monotonic(std::chrono::milliseconds(150));
  apply_bar_subscription("M1");
  EXPECT_TRUE(eventually([&] { return events_.count(kBarUpdateEvent) > 0; }));
  ask(act::SetSpeedMultiplier{.value = 1});  // served after the subscription's turn has finished
  clocks_.step_monotonic(std::chrono::nanoseconds(0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "\\[stall\\] ts=[0-9]+ branch=ingress action=set_bar_subscription "
                       "mutated=false execute_ms=0\\.000 emit_ms=150\\.000 .*other_ms=150\\.000 "
                       "total_ms=150\\.000"));
}

TEST_F(Session, TheTickPrefetchThreadFeedsAWholeReplay) {
  const std::int64_t end = kT0 + kDayMs + 2 * 3'600'000;  // 12:00 on the second day
  const EngineFrame f = played_through(end, mornings({kDay, kDay + 1}));
  EXPECT_EQ(f.sim_time_msc, end);          // paused at the window's end
  EXPECT_EQ(f.tick_cursor, 2u * 720 - 1);  // every tick after the start, once
  EXPECT_NEAR(f.bid, 1.10008, 1e-9);       // the last tick of the second day
}

// Empty stretches longer than the prefetch's look-ahead: a window that opens 40 days before the
// first tick, then a 40-day gap in the archive. Playback crosses both and reaches the last tick.
TEST_F(Session, PlaybackCrossesEmptyStretchesLongerThanTheLookAhead) {
  const std::int64_t end = kT0 + 81 * kDayMs + 2 * 3'600'000;  // 12:00 on the last data day
  const EngineFrame f = played_through(end, mornings({kDay + 40, kDay + 81}));
  EXPECT_EQ(f.sim_time_msc, end);
  EXPECT_EQ(f.tick_cursor, 2u * 720);  // every tick, once: the window opens before the first
  EXPECT_NEAR(f.bid, 1.10008, 1e-9);   // the last tick of the last day
}

// A window that ends long after the archive's data, or not in any year a chart shows: once the
// last tick is played the session stands paused at the window's end, with the chart's live bars
// still subscribed, instead of playing on over nothing.
TEST_F(Session, AfterTheLastTickTheReplayPausesAtTheWindowsEnd) {
  for (const std::int64_t end : {kT0 + 65 * kDayMs, std::int64_t{253'402'300'799'999}}) {
    SCOPED_TRACE(end);
    apply_bar_subscription("M1");
    const EngineFrame f = played_through(end, mornings({kDay}));
    EXPECT_EQ(f.sim_time_msc, end);
    EXPECT_EQ(f.tick_cursor, 720u - 1);  // every tick after the start
    EXPECT_NEAR(f.bid, 1.10008, 1e-9);
    const auto published = events_.frames();
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().sim_time_msc, end);
    EXPECT_EQ(published.back().playback_state, PlaybackState::Paused);
    apply_bar_subscription(std::nullopt);
    take_engine_handle();
    ASSERT_TRUE(eventually([&] { return handle_->request_sender().is_closed(); }));
  }
}

// The loop run directly on a built engine, so tests can queue work before its first pass.
class DirectLoop : public ::testing::Test {
 protected:
  DirectLoop() : parts_(build_engine(start_at(kT0), clocks_.clocks())) {}
  void SetUp() override {
    link::terminal_input_queue().clear();
    (void)link::engine_wake().try_acquire();
  }

  void run(std::optional<common::WatchReceiver<bool>> stop = std::nullopt) {
    LoopContext context{.publish = {.emit = events_.sink()}, .pacing_period = kPacingPeriod};
    done_ = common::spawn_with_result(
        run_engine_loop(std::move(parts_.state), std::move(context), parts_.handle,
                        stop ? std::move(*stop) : std::move(parts_.stop)));
  }
  bool ended() {
    if (!ended_ && done_) ended_ = done_->blocking_receive_for(kPatience).has_value();
    return ended_;
  }
  void TearDown() override {
    parts_.handle->signal_stop();
    if (done_) {
      EXPECT_TRUE(ended());
    }
  }

  common::OneshotReceiver<SimIntentResult> queue(domain::SimAction action, std::uint64_t client) {
    auto [reply, answer] = common::make_oneshot<SimIntentResult>();
    EXPECT_TRUE(parts_.handle->request_sender().try_send(
        EngineRequest{intent_of(std::move(action), client), std::move(reply)}));
    return std::move(answer);
  }

  ManualClocks clocks_;
  EventLog events_;
  EngineParts parts_;
  std::optional<common::OneshotReceiver<common::TaskResult<void>>> done_;
  bool ended_ = false;
};

TEST_F(DirectLoop, A256RequestBurstIsServedInOnePassInOrderAndPublishedOnce) {
  std::vector<common::OneshotReceiver<SimIntentResult>> answers;
  for (std::uint64_t i = 1; i <= 256; ++i) {
    answers.push_back(queue(act::SetSpeedMultiplier{.value = static_cast<std::uint32_t>(i)}, i));
  }
  run();
  for (std::uint64_t i = 1; i <= 256; ++i) {
    auto r = answers[i - 1].blocking_receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->client_request_id, i);
    EXPECT_EQ(r->engine_intent_seq, i);    // in queue order
    EXPECT_EQ(r->resulting_revision, 2u);  // the one frame captured after the batch
  }
  const auto f = run_task(query_engine_state(parts_.handle));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->domain_revision, 2u);
  EXPECT_EQ(f->speed_multiplier, 256u);
  EXPECT_EQ(events_.count(), 1u);
}

TEST_F(DirectLoop, AStopAheadOfWaitingRequestsEndsTheLoopWithoutServingThem) {
  std::vector<common::OneshotReceiver<SimIntentResult>> answers;
  for (std::uint64_t i = 1; i <= 256; ++i) answers.push_back(queue(act::SetSpeedMultiplier{}, i));
  parts_.handle->signal_stop();
  run();
  ASSERT_TRUE(ended());
  for (auto& a : answers) EXPECT_FALSE(a.blocking_receive().has_value());  // "EngineDropped"
  EXPECT_EQ(events_.count(), 0u);
}

TEST_F(DirectLoop, ANewerSessionEndsTheLoopAtItsNextPass) {
  run();
  EXPECT_EQ(run_task(query_engine_state(parts_.handle))->domain_revision, 1u);
  take_engine_handle();  // the generation moves on, as a newer start makes it
  EXPECT_TRUE(ended());
}

TEST_F(DirectLoop, AStopSignalWhoseSenderIsGoneEndsTheLoop) {
  auto [sender, receiver] = common::make_watch<bool>(false);
  { auto gone = std::move(sender); }
  run(std::move(receiver));
  EXPECT_TRUE(ended());  // rather than serving (or spinning) with nobody able to stop it
}

TEST_F(DirectLoop, AQueryIsAnsweredWithoutAPublishAndAPointerReportIsRecorded) {
  // Legs belong to living tickets only: the report names an open position.
  const auto ticket = zelk::core::broker_open_order(parts_.state.account,
                                                    {.symbol = "EURUSD",
                                                     .side = zelk::core::VirtualOrderType::Buy,
                                                     .volume = 0.1,
                                                     .price = 1.1001,
                                                     .stop_loss = 0,
                                                     .take_profit = 0,
                                                     .seconds = 0,
                                                     .time_msc = kT0,
                                                     .bid = 1.1,
                                                     .ask = 1.1001});
  ASSERT_TRUE(ticket);
  run();
  const auto f = run_task(query_engine_state(parts_.handle));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->domain_revision, 1u);
  ASSERT_TRUE(
      parts_.handle->pointer_report_sender()
          .try_send(
              {.session_id = 7'000, .revision = 1, .ticket = *ticket, .is_sl = true, .price = 1.09})
          .has_value());
  const auto legs = events_.wait_for_frame([](const auto& f) { return !f.pointer_legs.empty(); },
                                           "the chart's leg");
  ASSERT_EQ(legs.pointer_legs.size(), 1u);
  EXPECT_EQ(legs.pointer_legs[0], (domain::PointerLeg{*ticket, true, 1.09}));
  EXPECT_EQ(legs.active_pointer_ticket, *ticket);
  EXPECT_EQ(events_.count(), 1u);  // the report's pass; the query published nothing
}

}  // namespace
}  // namespace velmora::engine
