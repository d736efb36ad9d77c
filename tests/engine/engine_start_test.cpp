/*
 * Builds engines from launch descriptions with build_engine, without running their loop, and
 * checks the state and first frame that come out: a fresh start, launch values, calendar order,
 * and resuming from a checkpoint frame produced by an earlier engine through checkpoint_with.
 * Further tests check the frame ring's drop of its oldest frame, how pointer legs and position
 * metrics are listed, the counter inside session ids, and the process-wide engine cell. Each test
 * makes its own ManualClocks, and the engine-cell tests call take_engine_handle first so that they
 * measure generations from a known point.
 */
#include "engine/engine_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_cell.hpp"
#include "engine/frames.hpp"
#include "engine/requests.hpp"
#include "engine_fixtures.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace core = zelk::core;

// With no checkpoint the ring holds one frame at revision 1, stopped at 1x on the session's start
// clock, and the state's revision, ticket counter and initial_frame all agree with it. The
// capacities and limits checked at the end are the sizes a fresh build sets up.
TEST(EngineStart, AFreshStartHoldsOneInitialFrame) {
  ManualClocks clocks;
  EngineParts parts = build_engine(start_at(kT0), clocks.clocks());
  const EngineState& s = parts.state;
  ASSERT_EQ(s.frames.size(), 1u);
  const EngineFrame& f = s.frames.newest();
  EXPECT_EQ(f.domain_revision, 1u);
  EXPECT_EQ(f.tick_cursor, 0u);
  EXPECT_EQ(f.next_ticket_seq, 1'000'001u);
  EXPECT_EQ(f.schema_version, 1u);
  EXPECT_EQ(f.playback_state, domain::PlaybackState::Stopped);
  EXPECT_EQ(f.speed_multiplier, 1u);
  EXPECT_EQ(f.session_id, 7'000u);
  EXPECT_EQ(f.timeline_id, 1u);
  EXPECT_EQ(f.sim_time_msc, kT0);
  EXPECT_EQ(f.session_start_msc, kT0);
  EXPECT_EQ(f.causality, (domain::CausalityTuple{1, kT0, 0, 0}));
  EXPECT_EQ(f.captured_wall_msc, clocks.wall());
  EXPECT_EQ(f.symbol, "EURUSD");
  EXPECT_DOUBLE_EQ(f.pip_size, 0.0001);
  EXPECT_TRUE(f.performance_stats.has_value());
  EXPECT_DOUBLE_EQ(f.account.balance, 100'000);
  EXPECT_EQ(f.account.leverage, 100u);
  EXPECT_THAT(f.persistent_session_id, StartsWith("s"));
  EXPECT_EQ(s.initial_frame, f);
  EXPECT_EQ(s.domain_revision, 1u);
  EXPECT_EQ(s.account.next_ticket, 1'000'001u);
  EXPECT_EQ(s.terminal_session_id, 7'000u);  // chart mode: the engine's own id
  // A fresh build marks the prefetch as done; the loop tests that feed days by hand set
  // prefetch_done back to false first.
  EXPECT_TRUE(s.cells->prefetch_done.load());
  EXPECT_EQ(s.cells->published_sim_time.load(), kT0);
  EXPECT_EQ(s.cells->buffer_limit.load(), 2'097'152u);
  EXPECT_GE(s.tick_buffer.capacity(), 65'536u);
  EXPECT_EQ(s.frames.capacity(), 512u);
  EXPECT_EQ(s.keyframes.capacity(), 1'024u);
  EXPECT_EQ(s.keyframes.limit(), 16'384u);
}

// The challenge comes from a named rule set and is put in place before the first capture, so both
// the newest frame and initial_frame carry it.
TEST(EngineStart, AFreshSessionsChallengeIsInItsFirstFrame) {
  ManualClocks clocks;
  EngineStart start = start_at(kT0);
  const core::ChallengeRuleSet* rules = core::find_challenge_rule_set("ftmo_style_2step_100k");
  ASSERT_NE(rules, nullptr);
  start.challenge = core::challenge_rule_set_of(core::challenge_state_new(*rules, kT0)).value();
  EngineParts parts = build_engine(std::move(start), clocks.clocks());
  ASSERT_TRUE(parts.state.challenge.has_value());
  const EngineFrame& f = parts.state.frames.newest();
  ASSERT_TRUE(f.challenge.has_value());
  EXPECT_EQ(*f.challenge, parts.state.challenge->state);
  EXPECT_EQ(parts.state.initial_frame, f);
}

// Trace of the cases: an end at or before the start (0 or -1 ms after) gives no replay end; a
// leverage of 0 or -5 becomes 1, while 30 is kept; a bid of -1 is not taken as the last valid bid,
// which stays 0, but the ask still is; with no quote the last tick time stays 0 and not kT0.
TEST(EngineStart, LaunchValuesAreTakenAsGiven) {
  struct Case {
    const char* name;
    std::int64_t end_after;
    std::int32_t leverage;
    std::optional<Quote> quote;
    bool has_end;
    std::uint32_t leverage_used;
    double valid_bid, valid_ask;
    std::int64_t last_tick;
  };
  const Case cases[] = {
      {"end after start", 1, 30, Quote{1.1, 1.1001}, true, 30, 1.1, 1.1001, kT0},
      {"end equal to start", 0, 0, Quote{1.1, 1.1001}, false, 1, 1.1, 1.1001, kT0},
      {"end before start", -1, -5, Quote{-1, 1.1001}, false, 1, 0, 1.1001, kT0},
      {"no quote", 0, 1, std::nullopt, false, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStart start = start_at(kT0, kT0 + c.end_after);
    start.leverage = c.leverage;
    start.first_quote = c.quote;
    start.terminal_session_id = 42;
    ManualClocks clocks;
    EngineParts parts = build_engine(std::move(start), clocks.clocks());
    const EngineState& s = parts.state;
    EXPECT_EQ(s.replay_end_msc.has_value(), c.has_end);
    EXPECT_EQ(s.account.figures.leverage, c.leverage_used);
    EXPECT_DOUBLE_EQ(s.last_valid_bid, c.valid_bid);
    EXPECT_DOUBLE_EQ(s.last_valid_ask, c.valid_ask);
    EXPECT_EQ(s.last_tick_msc, c.last_tick);
    // The frame keeps the quote's bid unchanged, so the -1 case shows -1 here even though
    // last_valid_bid is 0.
    EXPECT_DOUBLE_EQ(s.frames.newest().bid, c.quote ? c.quote->bid : 0.0);  // raw in the frame
    EXPECT_EQ(s.terminal_session_id, 42u);
  }
}

// The two rows at time 30 go in as c then d and must come out in that order, so the sort is
// stable; the list starts at revision 1.
TEST(EngineStart, CalendarRowsAreSortedByTimeKeepingTheirOrder) {
  EngineStart start = start_at(kT0);
  for (auto [time, name] : {std::pair{30, "c"}, {10, "a"}, {30, "d"}, {20, "b"}}) {
    domain::SessionCalendarEvent row;
    row.time_msc = time;
    row.name = name;
    start.calendar_events.push_back(row);
  }
  ManualClocks clocks;
  EngineParts parts = build_engine(std::move(start), clocks.clocks());
  std::string names;
  for (const auto& row : parts.state.calendar) names += row.name;
  EXPECT_EQ(names, "abcd");
  EXPECT_EQ(parts.state.calendar_list_revision, 1u);
}

// A checkpoint frame from a session that opened positions and orders.
EngineFrame checkpoint_with(std::uint64_t pending_ticket, std::uint64_t position_ticket) {
  ManualClocks clocks;
  EngineParts original = build_engine(start_at(kT0), clocks.clocks());
  core::BrokerAccount& a = original.state.account;
  // The counter is set before each call so the checkpoint's position and pending order carry the
  // tickets the caller picked, which the counter tests below depend on.
  a.next_ticket = position_ticket;
  auto opened = core::broker_open_order(a, {.symbol = "EURUSD",
                                            .side = core::VirtualOrderType::Buy,
                                            .volume = 0.1,
                                            .price = 1.1001,
                                            .stop_loss = 0,
                                            .take_profit = 0,
                                            .seconds = static_cast<std::uint32_t>(kT0 / 1000),
                                            .time_msc = kT0,
                                            .bid = 1.1,
                                            .ask = 1.1001});
  EXPECT_TRUE(opened);
  a.next_ticket = pending_ticket;
  auto placed = core::broker_place_pending(a, {.symbol = "EURUSD",
                                               .side = core::VirtualOrderType::Buy,
                                               .kind = core::PendingKind::Limit,
                                               .volume = 0.1,
                                               .trigger = 1.09,
                                               .stop_loss = 0,
                                               .take_profit = 0,
                                               .seconds = static_cast<std::uint32_t>(kT0 / 1000),
                                               .time_msc = kT0,
                                               .bid = 1.1,
                                               .ask = 1.1001});
  EXPECT_TRUE(placed);
  // The clock and persistent id are set before the capture, so the returned newest frame holds
  // them as a checkpoint would.
  original.state.sim_time_msc = kT0 + 3'600'000;
  original.state.persistent_session_id = "s_checkpointed_1";
  capture_engine_frame(original.state);
  return original.state.frames.newest();
}

TEST(EngineStart, AResumedSessionContinuesFromItsCheckpoint) {
  // The launch starts two hours in, but the resumed frame takes its clock and session start from
  // the checkpoint, not from the launch.
  EngineStart start = start_at(kT0 + 7'200'000);  // the launch's own range does not matter
  start.checkpoint_frame = checkpoint_with(1'000'500, 1'000'123);
  ManualClocks clocks;
  EngineParts parts = build_engine(std::move(start), clocks.clocks());
  const EngineState& s = parts.state;
  ASSERT_EQ(s.frames.size(), 2u);
  const EngineFrame& f = s.frames.newest();
  EXPECT_EQ(f.domain_revision, 2u);
  EXPECT_EQ(f.sim_time_msc, kT0 + 3'600'000);
  EXPECT_EQ(f.persistent_session_id, "s_checkpointed_1");
  EXPECT_EQ(f.session_start_msc, kT0);
  EXPECT_EQ(f.positions.size(), 1u);
  EXPECT_EQ(f.pending_orders.size(), 1u);
  EXPECT_EQ(f.next_ticket_seq, 1'000'501u);  // above the pending order's ticket
  EXPECT_TRUE(s.session_has_activity);
  // initial_frame is the checkpoint state, not the session start, so a rewind cannot go back past
  // the checkpoint's clock; resume_floor_msc holds the same bound.
  EXPECT_EQ(s.initial_frame.sim_time_msc, kT0 + 3'600'000);  // the rewind's oldest anchor
  EXPECT_EQ(s.resume_floor_msc, kT0 + 3'600'000);

  EngineStart low = start_at(kT0);
  // Tickets 500 and 900'000 are both below the fresh-start counter, so the resumed counter stays
  // at 1'000'001, the same as a fresh start.
  low.checkpoint_frame = checkpoint_with(900'000, 500);  // every ticket below 1,000,000
  EngineParts resumed = build_engine(std::move(low), clocks.clocks());
  EXPECT_EQ(resumed.state.account.next_ticket, 1'000'001u);
}

// The counter a resumed session starts from is above every ticket of the checkpoint and never
// below its saved counter, and the session's first frame carries it: a rewind to the start must
// not take a saved counter that lags the checkpoint's own tickets.
TEST(EngineStart, AResumedSessionCountsTicketsOnFromTheCheckpoint) {
  // Expected counter: the larger of the saved counter and one above the highest ticket (pending
  // 1'000'500). Saved 0 or 1'000'200 gives 1'000'501; saved 5'000'000 is kept as it is.
  const struct {
    std::uint64_t saved;
    std::uint64_t next;
  } cases[] = {
      {0, 1'000'501},          // a saved counter that lags the pending order's ticket
      {1'000'200, 1'000'501},  // one below it
      {5'000'000, 5'000'000},  // one above: tickets of cancelled orders stay used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    EngineFrame frame = checkpoint_with(1'000'500, 1'000'123);
    frame.next_ticket_seq = c.saved;
    EngineStart start = start_at(kT0);
    start.checkpoint_frame = frame;
    ManualClocks clocks;
    EngineParts parts = build_engine(std::move(start), clocks.clocks());
    EXPECT_EQ(parts.state.account.next_ticket, c.next);
    EXPECT_EQ(parts.state.initial_frame.next_ticket_seq, c.next);
    EXPECT_EQ(parts.state.frames.newest().next_ticket_seq, c.next);
  }
}

// The stored challenge names a rule set that cannot be found. The build writes exactly one stderr
// line and then drops the challenge entirely, including the valid one the launch supplied.
TEST(EngineStart, AnUnknownChallengeInTheCheckpointIsDroppedWithOneMessage) {
  EngineFrame frame = checkpoint_with(1'000'500, 1'000'123);
  const core::ChallengeRuleSet* rules = core::find_challenge_rule_set("ftmo_style_2step_100k");
  ASSERT_NE(rules, nullptr);
  domain::ChallengeState stored = core::challenge_state_new(*rules, kT0);
  stored.rule_set_id = "retired_rules_50k";
  frame.challenge = stored;
  EngineStart start = start_at(kT0);
  start.checkpoint_frame = frame;
  start.challenge = core::challenge_rule_set_of(core::challenge_state_new(*rules, kT0)).value();

  ::testing::internal::CaptureStderr();
  ManualClocks clocks;
  EngineParts parts = build_engine(std::move(start), clocks.clocks());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[EngineActor] checkpoint challenge block could not be restored: "
            "UnknownRuleSet(\"retired_rules_50k\"); continuing without one\n");
  EXPECT_FALSE(parts.state.challenge.has_value());  // also the launch's block is gone
  EXPECT_FALSE(parts.state.frames.newest().challenge.has_value());
}

// The 512 captures plus the initial frame make 513 frames in a ring of 512, so revision 1 is
// dropped; the oldest is then 2 and the newest 513, matching the state's revision.
TEST(FrameRing, The513thFrameDropsTheOldest) {
  ManualClocks clocks;
  EngineParts parts = build_engine(start_at(kT0), clocks.clocks());
  EngineState& s = parts.state;
  for (int i = 0; i < 512; ++i) capture_engine_frame(s);
  ASSERT_EQ(s.frames.size(), 512u);
  EXPECT_EQ(s.frames.oldest().domain_revision, 2u);  // the initial frame went first
  EXPECT_EQ(s.frames.newest().domain_revision, 513u);
  EXPECT_EQ(s.frames.newest().domain_revision, s.domain_revision);
}

// Legs are ordered by ticket and then with is_sl false before true. With no active ticket, or one
// that has no leg (77), the largest ticket that has a leg stands in as active.
TEST(FrameCapture, PointerLegsAndMetricsAreListedByTicket) {
  ManualClocks clocks;
  EngineParts parts = build_engine(start_at(kT0), clocks.clocks());
  EngineState& s = parts.state;
  s.pointer_legs[{1'000'005, true}] = 1.09;
  s.pointer_legs[{1'000'002, true}] = 1.08;
  s.pointer_legs[{1'000'002, false}] = 1.12;
  const auto legs = build_pointer_legs(s.pointer_legs);
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[0], (domain::PointerLeg{1'000'002, false, 1.12}));  // take-profit first
  EXPECT_EQ(legs[1], (domain::PointerLeg{1'000'002, true, 1.08}));
  EXPECT_EQ(legs[2], (domain::PointerLeg{1'000'005, true, 1.09}));
  EXPECT_EQ(active_pointer_ticket_of(s), 1'000'005u);  // no active ticket: the largest
  s.active_pointer_ticket = 1'000'002;
  EXPECT_EQ(active_pointer_ticket_of(s), 1'000'002u);
  s.active_pointer_ticket = 77;  // no leg for it
  EXPECT_EQ(active_pointer_ticket_of(s), 1'000'005u);

  // Metrics: one per open position, by ticket.
  s.bid = 1.1;
  s.ask = 1.1001;
  // The tickets are opened in the order 1'000'009 then 1'000'003, so metrics coming out as
  // 1'000'003 first shows they are sorted by ticket, not by opening order.
  for (std::uint64_t ticket : {1'000'009u, 1'000'003u}) {
    s.account.next_ticket = ticket;
    ASSERT_TRUE(core::broker_open_order(s.account, {.symbol = "EURUSD",
                                                    .side = core::VirtualOrderType::Sell,
                                                    .volume = 1.0,
                                                    .price = 1.1,
                                                    .stop_loss = 1.1005,
                                                    .take_profit = 0,
                                                    .seconds = 0,
                                                    .time_msc = kT0,
                                                    .bid = 1.1,
                                                    .ask = 1.1001}));
  }
  const auto metrics = build_position_metrics(s);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].ticket, 1'000'003u);
  EXPECT_EQ(metrics[1].ticket, 1'000'009u);
  // A sell with its stop 50 points above the entry: -5 pips, a loss of 50 on 1 lot.
  ASSERT_TRUE(metrics[0].sl_pips.has_value());
  EXPECT_NEAR(*metrics[0].sl_pips, -5.0, 1e-9);
  EXPECT_NEAR(metrics[0].risk_cash, -50.0, 1e-6);
  // 50 of the 100'000 balance is 0.05 percent.
  EXPECT_NEAR(metrics[0].risk_pct, 0.05, 1e-4);
  EXPECT_FALSE(metrics[0].tp_pips.has_value());
  // With no take-profit, neither tp_pips nor a risk-reward ratio can be worked out.
  EXPECT_FALSE(metrics[0].rr_ratio.has_value());
}

// Ids have the form s<digits>_<digits>; the part after the last underscore goes up by one with
// each call in the process.
TEST(SessionIdentity, PersistentIdsCountUpWithinTheProcess) {
  const std::string first = make_session_id();
  const std::string second = make_session_id();
  ASSERT_THAT(first, ::testing::MatchesRegex("s[0-9]+_[0-9]+"));
  const auto counter = [](const std::string& id) {
    return std::stoull(id.substr(id.rfind('_') + 1));
  };
  EXPECT_EQ(counter(second), counter(first) + 1);
}

// Taking the handle when no engine is running still moves the generation on by one and clears any
// stored session calendar events.
TEST(EngineCell, TakingWithoutAnEngineStillMovesTheGeneration) {
  take_engine_handle();
  const std::uint64_t before = engine_generation();
  EXPECT_FALSE(engine_is_active());
  take_engine_handle();
  EXPECT_EQ(engine_generation(), before + 1);
  domain::ChartCalendarEvent nfp;
  nfp.name = "NFP";
  store_session_calendar_events({nfp});
  EXPECT_EQ(clone_calendar_events().size(), 1u);
  take_engine_handle();
  EXPECT_TRUE(clone_calendar_events().empty());
}

// Starting an engine raises the generation by two and emits the initial frame before the loop's
// first turn, so windows see revision 1 before anything else.
TEST(EngineCell, AStartRaisesTheGenerationTwiceAndEmitsTheInitialFrameFirst) {
  take_engine_handle();
  const std::uint64_t before = engine_generation();
  ManualClocks clocks;
  EventLog events;
  auto handle = start_engine_actor(
      start_at(kT0),
      {.emit = events.sink(), .clocks = clocks.clocks(), .pacing_period = kPacingPeriod});
  EXPECT_EQ(engine_generation(), before + 2);
  EXPECT_TRUE(engine_is_active());
  EXPECT_EQ(clone_engine_handles(), handle);
  // Before the loop's first turn the windows have the initial frame, and only that.
  const auto frames = events.frames();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].domain_revision, 1u);
  EXPECT_EQ(frames[0].tick_cursor, 0u);
  EXPECT_EQ(frames[0].next_ticket_seq, 1'000'001u);
  EXPECT_EQ(frames[0].schema_version, 1u);
  EXPECT_EQ(frames[0].playback_state, domain::PlaybackState::Stopped);

  // A copy taken before the teardown still reaches the engine until its loop has ended.
  auto copy = clone_engine_handles();
  // After the take, the cell holds no handle, but the copy still points at the old engine; once
  // its request channel closes, a new request is turned away with EngineBackpressure and nothing
  // more is published.
  take_engine_handle();
  EXPECT_EQ(clone_engine_handles(), nullptr);
  EXPECT_TRUE(eventually([&] { return copy->request_sender().is_closed(); }));
  const auto late = run_task(
      send_engine_request(intent_of(domain::actions::InitializeSession{}), copy->request_sender()));
  EXPECT_EQ(std::get<domain::outcomes::Rejected>(late.outcome).reason, "EngineBackpressure");
  EXPECT_EQ(events.count(), 1u);  // nothing changed, nothing more was published

  // The loop has ended before the log it publishes into goes.
  const std::weak_ptr<EngineHandle> started = handle;
  handle.reset();
  copy.reset();
  // This waits instead of checking at once, because the handle may still be held elsewhere for a
  // moment after both local pointers are reset.
  EXPECT_TRUE(eventually([&] { return started.expired(); }));
}

}  // namespace
}  // namespace velmora::engine
