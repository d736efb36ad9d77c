/*
 * Tests how the engine applies simulator actions and intents: clamping of the speed multiplier,
 * playback and checkpoint requests, sequencing and journaling of admitted intents, the challenge
 * gate, and the refusals and bookings of each trading action. Each test starts from the
 * EngineSession fixture's state and drives it either through execute, which answers with an
 * outcome, a sequence number and a revision, or through apply_sim_action and challenge_gate
 * directly. Positions, orders and quotes are set up with buy, sell, place_buy_stop and set_quote
 * before the action under test, and results are read back through state() and account().
 * Table-driven tests run their cases in order against one shared state, so each case sees what the
 * earlier ones left behind.
 */
#include "engine/actions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "engine/replay_clock.hpp"
#include "session_fixture.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using domain::PlaybackState;
using domain::SimIntentResult;
namespace act = domain::actions;
namespace core = zelk::core;

// Percent values that are not finite numbers; the partial-close test expects both to be refused as
// InvalidPartialPercent before any ticket is looked up.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class Actions : public EngineSession {};

// One default action of every variant, in declaration order.
template <std::size_t... I>
std::vector<domain::SimAction> every_action(std::index_sequence<I...>) {
  return {domain::SimAction(std::in_place_index<I>)...};
}
std::vector<domain::SimAction> every_action() {
  return every_action(std::make_index_sequence<std::variant_size_v<domain::SimAction>>{});
}

// Values below 1 are raised to 1 and values above 3000 are lowered to 3000. For example, 0 becomes
// 1 and 10,000 becomes 3,000, while 250 stays unchanged. Each request is accepted with ticket 0
// and price 0.0.
TEST_F(Actions, SpeedIsClampedToOneTo3000) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 1}, {250, 250}, {3'000, 3'000}, {3'001, 3'000}, {10'000, 3'000}};
  for (const auto& [asked, used] : cases) {
    const auto r = execute(act::SetSpeedMultiplier{.value = asked});
    EXPECT_EQ(r.outcome, accepted(0, 0.0));
    EXPECT_EQ(state().speed_multiplier, used) << asked;
  }
}

TEST_F(Actions, PlayingClearsTheAnchorAndOnlyPausingSavesTheSession) {
  buy(0.1);
  // A nonzero anchor is planted so the test can show that switching to Playing resets it to 0.
  state().wall_anchor_msc = 1234;
  execute(act::SetPlaybackState{.value = PlaybackState::Playing});
  EXPECT_EQ(state().playback_state, PlaybackState::Playing);
  EXPECT_EQ(state().wall_anchor_msc, 0u);
  EXPECT_TRUE(state().checkpoint_requests.empty());

  for (PlaybackState pause : {PlaybackState::Paused, PlaybackState::Stopped}) {
    // The queue is cleared before each call, so a size of 1 counts only the request made by this
    // Paused or Stopped call.
    state().checkpoint_requests.clear();
    execute(act::SetPlaybackState{.value = pause});
    EXPECT_EQ(state().playback_state, pause);
    EXPECT_EQ(state().checkpoint_requests.size(), 1u);  // also when nothing changed
  }
}

// An admitted intent takes the next sequence number and raises the revision by one. A refused
// intent reports the current sequence and revision and leaves changed false. Only admitted intents
// reach the journal.
TEST_F(Actions, AdmittedIntentsAreSequencedAndJournaledRefusedOnesAreNot) {
  const std::uint64_t rev = state().domain_revision;
  bool changed = false;
  auto first = execute(intent_of(act::SetSpeedMultiplier{.value = 5}, 11), &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(first.engine_intent_seq, 1u);
  EXPECT_EQ(first.client_request_id, 11u);
  EXPECT_EQ(first.session_id, 7'000u);
  EXPECT_EQ(first.origin, domain::IntentOrigin::Helmdeck);
  EXPECT_EQ(first.resulting_revision, rev + 1);  // the frame the loop captures next

  // No position has ticket 3, so the intent is refused and must consume no sequence number: the
  // next admitted intent gets 2, not 3.
  auto refused = execute(intent_of(act::ClosePositionFull{.ticket = 3}, 12), &changed);
  EXPECT_EQ(rejection(refused), "PositionNotFound");
  EXPECT_FALSE(changed);
  EXPECT_EQ(refused.engine_intent_seq, 1u);  // the current sequence
  EXPECT_EQ(refused.resulting_revision, rev);

  auto second = execute(intent_of(act::SetSpeedMultiplier{.value = 6}, 13));
  EXPECT_EQ(second.engine_intent_seq, 2u);
  EXPECT_EQ(state().last_admitted_seq, 2u);

  // The journal holds entries 11 and 13 but not the refused 12. Each entry stores the client
  // request id as its value, the origin as its byte flag, and the simulation time, which is still
  // kT0 because no step has moved the clock.
  const auto& journal = state().timeline.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].value, 11u);
  EXPECT_EQ(journal[1].value, 13u);
  EXPECT_EQ(journal[1].engine_intent_seq, 2u);
  EXPECT_EQ(journal[1].flag, static_cast<std::uint8_t>(domain::IntentOrigin::Helmdeck));
  EXPECT_EQ(journal[1].intent_sim_time_msc, kT0);
  EXPECT_EQ(journal[1].action, domain::SimAction(act::SetSpeedMultiplier{.value = 6}));
}

// The engine's session is 7000, so an intent naming 6999 is refused with sequence 0 and changes
// neither the speed nor the journal. Intents naming 7000, or 0, are admitted and numbered 1 and 2.
TEST_F(Actions, AnotherSessionsIntentIsStale) {
  auto stale = execute(intent_of(act::SetSpeedMultiplier{.value = 9}, 1, 6'999));
  EXPECT_EQ(rejection(stale), "StaleSession");
  EXPECT_EQ(stale.engine_intent_seq, 0u);
  EXPECT_EQ(state().speed_multiplier, 1u);
  EXPECT_TRUE(state().timeline.journal().empty());
  EXPECT_EQ(execute(intent_of(act::SetSpeedMultiplier{.value = 9}, 2, 7'000)).engine_intent_seq,
            1u);
  EXPECT_EQ(execute(intent_of(act::SetSpeedMultiplier{.value = 9}, 3, 0)).engine_intent_seq, 2u);
}

// ConcludeSession captures its own frame, so changed stays false. The answered revision, 2,
// matches the newest frame, and that frame already carries sequence 1 of this intent.
TEST_F(Actions, ConcludeSessionAnswersWithTheRevisionOfTheFrameItCaptured) {
  bool changed = true;
  auto r = execute(intent_of(act::ConcludeSession{}, 4), &changed);
  EXPECT_FALSE(changed);  // its frame is captured already
  EXPECT_EQ(r.outcome, accepted(0, 0.0));
  EXPECT_EQ(r.resulting_revision, 2u);
  EXPECT_EQ(state().frames.newest().domain_revision, 2u);
  EXPECT_EQ(state().frames.newest().engine_intent_seq, 1u);
  EXPECT_EQ(state().timeline.journal().size(), 1u);
}

// After the tick run is fed, a 60-second step moves the clock to kT0 + 60,000. The outcome's price
// field carries that new time as a double, and the step passes 60 market events. The journal
// records the intent at the new time, not at kT0.
TEST_F(Actions, StepReplayAnswersWithTheNewClockAndJournalsIt) {
  feed(parts_.handle->prefetch_sender(), tick_run(kT0, 1'000, 120), true);
  auto r = execute(intent_of(act::StepReplay{.step_seconds = 60, .auto_pause = true}, 8));
  EXPECT_EQ(r.outcome, accepted(0, static_cast<double>(kT0 + 60'000)));
  EXPECT_EQ(r.resulting_revision, 2u);
  EXPECT_EQ(state().market_event_seq, 60u);
  ASSERT_EQ(state().timeline.journal().size(), 1u);
  EXPECT_EQ(state().timeline.journal()[0].intent_sim_time_msc, kT0 + 60'000);

  // At the end of the window the step is refused, the revision is unchanged, and the journal keeps
  // only the first step.
  state().sim_time_msc = kT0 + 3'600'000;  // at the window's end
  auto at_end = execute(intent_of(act::StepReplay{.step_seconds = 60, .auto_pause = true}, 9));
  EXPECT_EQ(rejection(at_end), "[AtSessionEnd]");
  EXPECT_EQ(at_end.resulting_revision, state().domain_revision);
  EXPECT_EQ(state().timeline.journal().size(), 1u);
}

// Every action under each state of the challenge gate: the gate's refusal, or none (what the
// action itself answers then is its own business, never a gate text).
TEST_F(Actions, TheChallengeGateRefusesByActionGroupAndVerdict) {
  // Running means a challenge is attached with its starting status. Verdict sets the status to
  // Failed without practice. Practice sets Failed with practice on. Under Running, only
  // StepBackward is locked. Under Verdict, both rewind and the gated group are refused with
  // ChallengeEnded. Under Practice, nothing is refused.
  enum class Gate { None, Running, Verdict, Practice };
  enum class Group { Rewind, Gated, Free };
  const std::set<std::string> free = {"SetSpeedMultiplier", "InitializeSession", "ConcludeSession",
                                      "SaveCheckpoint", "ContinueAsPractice"};
  const auto group_of = [&](const domain::SimAction& a) {
    const std::string name(domain::action_name(a));
    if (name == "StepBackward") return Group::Rewind;
    return free.contains(name) ? Group::Free : Group::Gated;
  };
  struct Case {
    Gate gate;
    const char* rewind;
    const char* gated;
    const char* free;
  };
  const Case cases[] = {
      {Gate::None, "", "", ""},
      {Gate::Running, "ChallengeRewindLocked", "", ""},
      {Gate::Verdict, "ChallengeEnded", "ChallengeEnded", ""},
      {Gate::Practice, "", "", ""},
  };
  const auto actions = every_action();
  std::size_t gated_count = 0;
  for (const auto& a : actions) gated_count += group_of(a) == Group::Gated ? 1 : 0;
  // This count fixes which actions are gated. If a new variant is added, the total changes and the
  // free set must be decided again.
  EXPECT_EQ(gated_count, 20u);  // SetPlaybackState, StepReplay and the 18 trading actions

  for (const Case& c : cases) {
    for (const auto& action : actions) {
      SCOPED_TRACE(std::string(domain::action_name(action)) + " under gate " +
                   std::to_string(static_cast<int>(c.gate)));
      // The challenge is reset for every pair, so no status or practice flag carries over from the
      // previous action or case.
      state().challenge.reset();
      if (c.gate != Gate::None) {
        attach_challenge();
        if (c.gate != Gate::Running)
          state().challenge->state.status = domain::ChallengeStatus::Failed;
        state().challenge->state.practice = c.gate == Gate::Practice;
      }
      const Group g = group_of(action);
      const std::string expected = g == Group::Rewind  ? c.rewind
                                   : g == Group::Gated ? c.gated
                                                       : c.free;
      // challenge_gate returns an optional refusal, and value_or("") turns "no refusal" into the
      // empty string that the table uses.
      EXPECT_EQ(challenge_gate(state(), action).value_or(""), expected);
      // When the gate is silent, an action may still refuse for its own reasons. So only the two
      // gate texts are ruled out, rather than requiring acceptance.
      const std::string got = rejection(apply_sim_action(state(), action, kT0));
      if (expected.empty()) {
        EXPECT_NE(got, "ChallengeEnded");
        EXPECT_NE(got, "ChallengeRewindLocked");
      } else {
        EXPECT_EQ(got, expected);
      }
    }
  }
}

// While the challenge is still running, ContinueAsPractice is refused and trading goes on. After a
// Passed verdict, closing is refused, but speed and checkpoint requests still pass, which is why
// position b stays open. Continuing as practice sets the flag, keeps the verdict, and unlocks
// trading again.
TEST_F(Actions, AVerdictLocksTradingUntilTheSessionContinuesAsPractice) {
  const std::uint64_t a = buy();
  const std::uint64_t b = buy();
  attach_challenge();
  EXPECT_EQ(rejection(execute(act::ContinueAsPractice{})), "ChallengeNotEnded");
  EXPECT_FALSE(state().challenge->state.practice);
  EXPECT_EQ(execute(act::ClosePositionFull{.ticket = a}).outcome, accepted(a, kBid));

  state().challenge->state.status = domain::ChallengeStatus::Passed;
  EXPECT_EQ(rejection(execute(act::ClosePositionFull{.ticket = b})), "ChallengeEnded");
  EXPECT_EQ(execute(act::SetSpeedMultiplier{.value = 4}).outcome, accepted(0, 0.0));
  EXPECT_EQ(execute(act::SaveCheckpoint{.checkpoint_name = "end"}).outcome, accepted(0, 0.0));
  EXPECT_EQ(account().positions.size(), 1u);

  EXPECT_EQ(execute(act::ContinueAsPractice{}).outcome, accepted(0, 0.0));
  EXPECT_TRUE(state().challenge->state.practice);
  EXPECT_EQ(state().challenge->state.status, domain::ChallengeStatus::Passed);
  EXPECT_EQ(execute(act::ClosePositionFull{.ticket = b}).outcome, accepted(b, kBid));
}

TEST_F(Actions, ContinueAsPracticeWithoutAChallengeChangesNothing) {
  bool changed = false;
  // With no challenge attached, the action is still admitted, numbered and journaled, and it does
  // not create a challenge.
  EXPECT_EQ(execute(intent_of(act::ContinueAsPractice{}), &changed).outcome, accepted(0, 0.0));
  EXPECT_TRUE(changed);  // admitted all the same
  EXPECT_FALSE(state().challenge.has_value());
  EXPECT_EQ(state().timeline.journal().size(), 1u);
}

TEST_F(Actions, InitializeSessionIsJournaledAndChangesNothing) {
  const auto figures = account().figures;
  // The session id 99, the balance and the leverage given here are ignored. The engine keeps
  // session 7000 and the account figures it had, though the intent still takes sequence 1.
  const auto r =
      execute(act::InitializeSession{.session_id = 99, .initial_balance = 5'000, .leverage = 30});
  EXPECT_EQ(r.outcome, accepted(0, 0.0));
  EXPECT_EQ(r.engine_intent_seq, 1u);
  EXPECT_EQ(state().engine_session_id, 7'000u);
  EXPECT_EQ(account().figures, figures);
}

// staged_for(0) stages a new order, and a nonzero target stages an edit of that order. A cancel
// goes through only when the staged order edits one ticket and the cancel names a different,
// nonzero ticket. So only the last case removes other, and edited survives the loop.
TEST_F(Actions, CancelPendingOrderIsHeldBackByAStagedOrderThatMayBeItsEdit) {
  const std::uint64_t edited = place_buy_stop();
  const std::uint64_t other = place_buy_stop();
  // Ticket 42 names no order, so the refusal comes before any staged-order check.
  EXPECT_EQ(rejection(execute(act::CancelPendingOrder{.ticket = 42})), "PendingOrderNotFound");

  struct Case {
    std::uint64_t staged_target;
    std::uint64_t ticket;
    const char* refusal;  // nullptr: cancelled
  };
  const Case cases[] = {
      {0, 0, "PendingOrderModificationArmed"},       // a new staged order, no ticket named
      {0, other, "PendingOrderModificationArmed"},   // a new staged order holds every cancel
      {edited, 0, "PendingOrderModificationArmed"},  // which order is meant is not clear
      {edited, edited, "PendingOrderModificationArmed"},
      {edited, other, nullptr},  // clearly another order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.staged_target) + " / " + std::to_string(c.ticket));
    state().staged_order = staged_for(c.staged_target);
    const auto r = execute(act::CancelPendingOrder{.ticket = c.ticket});
    if (c.refusal) {
      EXPECT_EQ(rejection(r), c.refusal);
    } else {
      EXPECT_EQ(r.outcome, accepted(other, 0.0));
    }
  }
  ASSERT_EQ(account().pending_orders.size(), 1u);
  EXPECT_EQ(account().pending_orders[0].ticket, edited);

  state().staged_order.reset();
  // With nothing staged, the same ticket that was held back before can be cancelled.
  EXPECT_EQ(execute(act::CancelPendingOrder{.ticket = edited}).outcome, accepted(edited, 0.0));
  EXPECT_TRUE(account().pending_orders.empty());
}

// Pointer legs are keyed by ticket and by whether the leg is the stop-loss (true) or the
// take-profit (false). Clearing one level removes only the matching leg.
TEST_F(Actions, ClearPositionStopRemovesOneLevelAndItsPointerLeg) {
  const std::uint64_t t = buy(1.0, 1.0980, 1.1030);
  state().pointer_legs[{t, true}] = 1.0985;
  state().pointer_legs[{t, false}] = 1.1035;
  EXPECT_EQ(rejection(execute(act::ClearPositionStop{.ticket = 5, .is_sl = true})),
            "PositionNotFound");

  EXPECT_EQ(execute(act::ClearPositionStop{.ticket = t, .is_sl = true}).outcome, accepted(t, 0.0));
  EXPECT_FALSE(position(t)->sl.has_value());
  EXPECT_EQ(position(t)->tp, 1.1030);
  EXPECT_FALSE(state().pointer_legs.contains({t, true}));
  EXPECT_TRUE(state().pointer_legs.contains({t, false}));

  // The kept take-profit is checked again: with the bid above it the broker refuses.
  set_quote(1.1040, 1.1041);
  // The stop-loss is already gone, yet the request is refused. This is because the kept
  // take-profit of 1.1030 now lies below the bid of 1.1040. The take-profit stays as it was.
  const auto refused = execute(act::ClearPositionStop{.ticket = t, .is_sl = true});
  EXPECT_EQ(rejection(refused), "[ClearStopRejected: InvalidSide]");
  EXPECT_EQ(position(t)->tp, 1.1030);
}

TEST_F(Actions, BreakEvenMovesTheStopToTheOpenPriceWhenTheMarketAllows) {
  const std::uint64_t t = buy(1.0, 0, 1.1050);  // opened at the ask 1.10010
  EXPECT_EQ(rejection(execute(act::SetPositionBreakEven{.ticket = 5})), "PositionNotFound");

  struct Case {
    double bid;
    const char* refusal;
  };
  // In the first case, a bid below the open price would put the new stop above the bid. In the
  // second case, a bid only 0.000005 above the open price is too close. In both cases the position
  // keeps no stop.
  const Case refused[] = {
      {1.10000, "[BreakEvenRejected: InvalidSide]"},  // the stop would lie above the bid
      {1.100105, "[BreakEvenRejected: TooClose]"},    // half a point above the open price
  };
  for (const Case& c : refused) {
    set_quote(c.bid, c.bid + 0.0001);
    EXPECT_EQ(rejection(execute(act::SetPositionBreakEven{.ticket = t})), c.refusal);
    EXPECT_FALSE(position(t)->sl.has_value());
  }
  set_quote(1.1020, 1.1021);
  // The answered price and the new stop both equal kAsk, the price the buy opened at, while the
  // take-profit is untouched.
  EXPECT_EQ(execute(act::SetPositionBreakEven{.ticket = t}).outcome, accepted(t, kAsk));
  EXPECT_EQ(position(t)->sl, kAsk);
  EXPECT_EQ(position(t)->tp, 1.1050);
}

// The percent is checked before the ticket: ticket 999 gets InvalidPartialPercent for a bad
// percent but PositionNotFound for 50. 100 % is refused even for an existing ticket. A share below
// one step gives MinLotViolation. A rest that falls off the volume step is refused by the broker
// as InvalidVolume.
TEST_F(Actions, PartialCloseChecksThePercentFirstThenTheLotsThenTheQuote) {
  const std::uint64_t lot = buy(1.0);
  const std::uint64_t minimum = buy(0.01);
  const std::uint64_t odd = buy(0.03);
  // 50 % of 0.025 lots closes 0.01 and would leave 0.015, off the volume step.
  account().positions.back().volume = 0.025;
  core::broker_rows_changed(account());

  struct Case {
    std::uint64_t ticket;
    double percent;
    const char* refusal;
  };
  const Case cases[] = {
      {999, 100, "InvalidPartialPercent"},
      {999, 0, "InvalidPartialPercent"},
      {999, -5, "InvalidPartialPercent"},
      {999, kNaN, "InvalidPartialPercent"},
      {999, kInf, "InvalidPartialPercent"},
      {lot, 100, "InvalidPartialPercent"},
      {999, 50, "PositionNotFound"},
      {minimum, 50, "MinLotViolation"},
      {odd, 50, "PartialFailed: InvalidVolume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ticket) + " at " + std::to_string(c.percent));
    EXPECT_EQ(rejection(execute(
                  act::ClosePositionPartialByPercent{.ticket = c.ticket, .percent = c.percent})),
              c.refusal);
  }
  // A buy closes at the bid, so a zero bid refuses the partial close, and no deal is booked.
  set_quote(0, kAsk);
  EXPECT_EQ(rejection(execute(act::ClosePositionPartialByPercent{.ticket = lot, .percent = 50})),
            "ZeroQuotePrice");
  EXPECT_TRUE(account().deals.empty());

  set_quote(kBid, kAsk);
  // 37.5 % of 1.0 lot is 0.375, which falls to whole 0.01 steps as 0.37 closed, leaving 0.63 open.
  const auto r = execute(act::ClosePositionPartialByPercent{.ticket = lot, .percent = 37.5});
  EXPECT_EQ(r.outcome, accepted(lot, kBid));
  EXPECT_DOUBLE_EQ(position(lot)->volume, 0.63);
  ASSERT_EQ(account().deals.size(), 1u);
  EXPECT_DOUBLE_EQ(account().deals[0].volume, 0.37);
  EXPECT_EQ(account().deals[0].close_reason, domain::DealCloseReason::Partial);
}

// Percentages whose volumes differ from the position's by a whole step that binary arithmetic
// puts just short of it (0.03 - 0.02 is 0.0099999...), or whose closed share of whole steps does
// (35 steps of 0.01 are 0.35000000000000003): both the deal and the rest are booked as the
// decimals they mean.
TEST_F(Actions, PartialCloseByPercentLeavesWholeStepsOfSmallPositions) {
  struct Case {
    double held;
    double percent;
    double closed;
    double left;
  };
  // For example, 98 % of 0.36 is 0.3528, which is 35 whole steps: 0.35 closed and 0.01 left.
  // Volumes are compared with EXPECT_EQ, so the doubles must be the exact decimals.
  const Case cases[] = {
      {0.03, 67, 0.02, 0.01}, {0.03, 34, 0.01, 0.02}, {0.11, 91, 0.10, 0.01},
      {0.07, 15, 0.01, 0.06}, {0.36, 98, 0.35, 0.01}, {0.58, 99, 0.57, 0.01},
      {1.00, 29, 0.29, 0.71}, {0.70, 50, 0.35, 0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.percent << " % of " << c.held);
    const std::size_t deals_before = account().deals.size();
    const std::uint64_t t = buy(c.held);
    EXPECT_EQ(
        execute(act::ClosePositionPartialByPercent{.ticket = t, .percent = c.percent}).outcome,
        accepted(t, kBid));
    ASSERT_NE(position(t), nullptr);
    EXPECT_EQ(position(t)->volume, c.left);
    ASSERT_EQ(account().deals.size(), deals_before + 1);
    EXPECT_EQ(account().deals[deals_before].volume, c.closed);
  }
}

// Every everyday close by percent: whole percents of 0.01 to 1.00 lots. Each booked deal and
// each rest is exactly the decimal number of steps it stands for, and a share below one step is
// refused.
TEST_F(Actions, EveryPartialCloseByPercentBooksItsVolumeAsItsDecimal) {
  // held_steps times percent, divided by 100 in integers, floors the closed share to whole steps.
  // Of the 9,900 pairs, the 473 whose product is below 100 close zero steps and are refused. That
  // leaves 9,427 booked closes.
  std::size_t booked = 0;
  for (int held_steps = 1; held_steps <= 100; ++held_steps) {
    for (int percent = 1; percent <= 99; ++percent) {
      SCOPED_TRACE(::testing::Message() << percent << " % of " << held_steps << " steps");
      const int closed_steps = held_steps * percent / 100;
      const std::uint64_t t = buy(held_steps / 100.0);
      const std::size_t deals_before = account().deals.size();
      const ActionResult r = apply_sim_action(
          state(),
          act::ClosePositionPartialByPercent{.ticket = t, .percent = static_cast<double>(percent)},
          kT0);
      if (closed_steps == 0) {
        ASSERT_TRUE(std::holds_alternative<ActionRejected>(r));
        EXPECT_EQ(std::get<ActionRejected>(r).reason, "MinLotViolation");
      } else {
        ASSERT_TRUE(std::holds_alternative<ActionAccepted>(r));
        ASSERT_EQ(account().deals.size(), deals_before + 1);
        EXPECT_EQ(account().deals.back().volume, closed_steps / 100.0);
        ASSERT_NE(position(t), nullptr);
        EXPECT_EQ(position(t)->volume, (held_steps - closed_steps) / 100.0);
        ++booked;
      }
      // Each position is closed in full after its case, so every case starts with only its own new
      // position under test.
      ASSERT_TRUE(std::holds_alternative<ActionAccepted>(
          apply_sim_action(state(), act::ClosePositionFull{.ticket = t}, kT0)));
    }
  }
  EXPECT_EQ(booked, 9'427u);
}

// With no positions, ticket 0 finds nothing. With positions open, ticket 0 closes the last one
// opened, third, at the bid. The sell, second, closes at the ask. first is left as the only open
// position.
TEST_F(Actions, ClosePositionFullClosesTheNamedOrTheLastPositionAtItsSidesPrice) {
  EXPECT_EQ(rejection(execute(act::ClosePositionFull{.ticket = 0})), "PositionNotFound");
  const std::uint64_t first = buy();
  const std::uint64_t second = sell();
  const std::uint64_t third = buy();
  state().pointer_legs[{third, true}] = 1.0950;

  EXPECT_EQ(execute(act::ClosePositionFull{.ticket = 0}).outcome, accepted(third, kBid));
  EXPECT_EQ(execute(act::ClosePositionFull{.ticket = second}).outcome, accepted(second, kAsk));
  ASSERT_EQ(account().positions.size(), 1u);
  EXPECT_EQ(account().positions[0].ticket, first);
  ASSERT_EQ(account().deals.size(), 2u);
  EXPECT_EQ(account().deals[0].close_reason, domain::DealCloseReason::Manual);
  EXPECT_EQ(account().deals[1].close_price, kAsk);

  // The closed ticket's leg goes with the next frame.
  EXPECT_TRUE(state().pointer_legs.contains({third, true}));
  // The leg of the closed third survives the close itself and is dropped only when the next frame
  // is captured, both from the state and from that frame.
  capture_engine_frame(state());
  EXPECT_TRUE(state().pointer_legs.empty());
  EXPECT_TRUE(state().frames.newest().pointer_legs.empty());

  set_quote(0, kAsk);
  EXPECT_EQ(rejection(execute(act::ClosePositionFull{.ticket = first})), "ZeroQuotePrice");
  EXPECT_EQ(account().positions.size(), 1u);
}

TEST_F(Actions, CloseBulkPositionsClosesWhatTheFilterSelects) {
  // On an empty account a bulk close is still accepted, with ticket 0.
  EXPECT_EQ(execute(act::CloseBulkPositions{.filter_mode = 1}).outcome, accepted(0, 0.0));

  struct Case {
    std::uint32_t filter_mode;
    std::vector<double> left_open;  // the profits of the positions still open
  };
  const Case cases[] = {
      {1, {-10, 0}},  // profitable only: losing and flat stay
      {2, {0, 25}},
      {0, {}},
      {7, {}},  // any other filter closes all
  };
  // Each case first closes whatever is left and then opens three positions with profits of -10, 0
  // and 25. Mode 1 closes only the profitable one, mode 2 only the losing one, and modes 0 and 7
  // close all three. The remaining profits are sorted before comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter_mode);
    (void)core::broker_close_all(account(), {.bid = kBid, .ask = kAsk},
                                 domain::DealCloseReason::Manual);
    for (double profit : {-10.0, 0.0, 25.0}) {
      buy(0.1);
      account().positions.back().current_profit = profit;
    }
    EXPECT_EQ(execute(act::CloseBulkPositions{.filter_mode = c.filter_mode}).outcome,
              accepted(0, 0.0));
    std::vector<double> left;
    for (const auto& p : account().positions) left.push_back(p.current_profit);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left_open);
  }
}

TEST_F(Actions, SaveCheckpointQueuesATrimmedNameOnce) {
  // The second member of each pair is the name the request should end up with. The whole queue is
  // checked once after the loop: blank names, including Unicode spaces, become auto_checkpoint,
  // and a name already waiting is not queued a second time.
  const std::pair<std::string, std::string> cases[] = {
      {"  \t\n", "auto_checkpoint"},
      {"\u3000\u00a0", "auto_checkpoint"},  // ideographic and no-break spaces are white space
      {"", "auto_checkpoint"},
      {" Friday close\u2003", "Friday close"},
      {"Friday close", "Friday close"},  // already waiting
  };
  for (const auto& [given, _] : cases) {
    EXPECT_EQ(execute(act::SaveCheckpoint{.checkpoint_name = given}).outcome, accepted(0, 0.0));
  }
  const std::vector<CheckpointRequest> expected = {{"auto_checkpoint"}, {"Friday close"}};
  EXPECT_EQ(state().checkpoint_requests, expected);
  // All five requests are admitted and numbered, even the three whose names were already waiting
  // in the queue.
  EXPECT_EQ(state().engine_intent_seq, 5u);  // every one admitted
}

TEST_F(Actions, TheStopOutCheckRunsAfterEveryRequest) {
  core::BrokerAccount& a = account();
  // 90 lots at 1:100 against 100,000: a fall of 95 points leaves less than half the margin.
  buy(90.0);
  // After this direct tick the position is still open. So the stop-out seen below comes from the
  // check that runs after the request.
  core::broker_on_tick(a, {.bid = 1.0905, .ask = 1.0906, .seconds = 0, .time_msc = kT0});
  ASSERT_EQ(a.positions.size(), 1u);
  set_quote(1.0905, 1.0906);
  // Ticket 99 does not exist, yet the request still triggers the stop-out, which closes the 90-lot
  // position with a StopOut deal.
  auto r = execute(act::ClosePositionFull{.ticket = 99});  // refused, yet the check runs
  EXPECT_EQ(rejection(r), "PositionNotFound");
  EXPECT_TRUE(a.positions.empty());
  ASSERT_EQ(a.deals.size(), 1u);
  EXPECT_EQ(a.deals[0].close_reason, domain::DealCloseReason::StopOut);
}

}  // namespace
}  // namespace velmora::engine
