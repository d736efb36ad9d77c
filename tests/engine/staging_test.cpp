/*
 * Tests the engine's staging of orders: arming a market or pending order, sizing it by lots, cash
 * or percent of the balance, pricing its default stop, trigger and target, moving those levels,
 * and confirming or cancelling the staged order. The fixture builds a fresh engine for each test
 * and drives it mostly through apply, which runs one action synchronously at kT0; execute instead
 * sends the action through the request path with a one-shot reply. The tests read the shared state
 * afterwards: the staged snapshot, the pointer_legs map keyed by ticket and stop-or-target, the
 * active pointer and the broker account. Each flow must arm first; update, seed, confirm and
 * cancel actions only act on what arming left staged.
 */
#include "engine/staging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "engine/actions.hpp"
#include "engine/engine_start.hpp"
#include "engine/pointer_levels.hpp"
#include "engine_fixtures.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using domain::CommittedStagingSnapshot;
using domain::PendingKind;
using domain::SimIntentResult;
using domain::SizingMode;
using domain::VirtualOrderType;
namespace act = domain::actions;
namespace core = zelk::core;

// Prices here have five digits, so 1e-9 is far below half a tick (0.000005) and only absorbs
// binary error.
constexpr double kEps = 1e-9;
// Non-finite inputs used to check that prices and volumes which are not numbers are refused like
// zero or negative ones.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr VirtualOrderType kBuy = VirtualOrderType::Buy;
constexpr VirtualOrderType kSell = VirtualOrderType::Sell;
// Compared byte for byte with the rejection reason, so both the immediate and the confirming path
// must produce exactly this text.
constexpr char kStopLossRequired[] =
    "StopLossRequired: Protective Stop Loss is mandatory for risk-based sizing.";

// EURUSD at bid 1.10000 / ask 1.10010 (a spread of 10 points), 100,000 at 1:100. The default
// protective stop is ten spreads (0.00100) beyond the closing side; from a pending trigger,
// where there is no spread, it is the forex class's 50 points (0.00050).
class Staging : public ::testing::Test {
 public:
  // The engine's start spans kT0 to 3,600,000 ms later; clocks_ must already be built here, which
  // holds because members are initialised in declaration order.
  Staging() : parts_(build_engine(start_at(kT0, kT0 + 3'600'000), clocks_.clocks())) {}

  // The tests inspect and also write this state directly to stand in for quotes, drags and broker
  // changes.
  EngineState& state() { return parts_.state; }
  // Skips the request channel and returns the ActionResult variant (staged, accepted or rejected)
  // directly, always timed at kT0.
  ActionResult apply(const domain::SimAction& action) {
    return apply_sim_action(state(), action, kT0);
  }
  // Runs one request as the engine loop would; the reply it got.
  SimIntentResult execute(domain::SimAction action) {
    // The reply end travels inside the request and the answer end stays here to be polled.
    auto [reply, answer] = common::make_oneshot<SimIntentResult>();
    execute_sim_action(state(), EngineRequest{intent_of(std::move(action)), std::move(reply)});
    // Polled without waiting, so execute_sim_action must have answered before it returned.
    auto got = answer.try_receive();
    EXPECT_TRUE(got.has_value()) << "the request was not answered";
    // A default result lets the test run on after the failed expectation instead of throwing from
    // value().
    return got.value_or(SimIntentResult{});
  }
  // Writes the quote without any check, so tests can set zero, NaN or crossed prices.
  void quote(double bid, double ask) {
    state().bid = bid;
    state().ask = ask;
  }
  // A leg is stored under the pair (ticket, is_sl); nullopt means no leg, which lets tests check
  // that a leg was erased.
  std::optional<double> leg(std::uint64_t ticket, bool is_sl) const {
    const auto it = parts_.state.pointer_legs.find({ticket, is_sl});
    if (it == parts_.state.pointer_legs.end()) return std::nullopt;
    return it->second;
  }
  // A pending order placed straight through the broker.
  std::uint64_t place(VirtualOrderType side, PendingKind kind, double volume, double trigger,
                      double sl, double tp) {
    // Places the order through the broker alone, outside staging, at the quote currently in the
    // state.
    auto placed = core::broker_place_pending(state().account, {.symbol = "EURUSD",
                                                               .side = core::side_of(side),
                                                               .kind = kind,
                                                               .volume = volume,
                                                               .trigger = trigger,
                                                               .stop_loss = sl,
                                                               .take_profit = tp,
                                                               .seconds = 0,
                                                               .time_msc = kT0,
                                                               .bid = state().bid,
                                                               .ask = state().ask});
    EXPECT_TRUE(placed.has_value());
    // Falls back to ticket 0 after the failed expectation so the caller still gets a value.
    return placed.value_or(0);
  }
  // Stages a 1 % buy without distances, so it gets the default stop; ASSERT here only leaves this
  // helper, so callers go on and fail on a missing staged_order.
  void stage_percent_buy() {
    ASSERT_TRUE(std::holds_alternative<ActionStaged>(apply(act::ArmOrderStaging{
        .order_type = kBuy, .mode = SizingMode::Percent, .sizing_value = 1.0})));
  }

  // Declared before parts_ because parts_ is built from clocks_.clocks().
  ManualClocks clocks_;
  EngineParts parts_;
};

// A result that is not a rejection turns into a text no reason equals, so the comparison fails
// with a readable value.
std::string reason(const ActionResult& r) {
  const auto* rejected = std::get_if<ActionRejected>(&r);
  return rejected ? rejected->reason : std::string("(not rejected)");
}

// Returns an empty ActionAccepted when the result is something else, after recording the failure
// with its reason.
ActionAccepted accepted(const ActionResult& r) {
  const auto* a = std::get_if<ActionAccepted>(&r);
  EXPECT_NE(a, nullptr) << "not accepted: " << reason(r);
  return a ? *a : ActionAccepted{};
}

TEST_F(Staging, APercentMarketOrderIsStagedBehindTheDefaultStop) {
  // Two earlier requests advance the intent sequence, so the arming reply carries 3 and shows how
  // staged intent ids relate to it.
  execute(act::SetSpeedMultiplier{.value = 2});
  execute(act::SetSpeedMultiplier{.value = 3});
  const SimIntentResult reply = execute(
      act::ArmOrderStaging{.order_type = kBuy, .mode = SizingMode::Percent, .sizing_value = 1.0});
  const auto* staged = std::get_if<domain::outcomes::Staged>(&reply.outcome);
  ASSERT_NE(staged, nullptr);
  ASSERT_TRUE(state().staged_order);
  const CommittedStagingSnapshot& s = *state().staged_order;

  // The third request gets sequence 3, and the staged intent id is one less: 2.
  EXPECT_EQ(reply.engine_intent_seq, 3u);
  EXPECT_EQ(staged->intent_id, reply.engine_intent_seq - 1);
  EXPECT_EQ(s.intent_id, staged->intent_id);
  // 1.10000 − 10 × 0.00010 = 1.09900.
  EXPECT_NEAR(s.sl_price, 1.09900, kEps);  // ten spreads below the bid
  EXPECT_EQ(staged->proposed_price, s.sl_price);
  // 1 % of 100,000 over 110 points of 10 USD each: 9.09 lots on the step.
  EXPECT_NEAR(s.calculated_lots, 9.09, kEps);
  EXPECT_EQ(staged->calculated_lots, s.calculated_lots);
  // Risk is recomputed from the stepped lots: 9.09 × 110 points × 1.0 per point per lot = 999.9,
  // which is 0.9999 % of 100,000, just under the 1 % asked for because the lots were cut to the
  // step.
  EXPECT_NEAR(s.actual_risk_cash, 999.9, 1e-6);
  EXPECT_NEAR(s.actual_risk_pct, 0.9999, 1e-9);
  EXPECT_EQ(s.sizing_mode, SizingMode::Percent);
  EXPECT_EQ(s.sizing_val, 1.0);
  // A target ticket of 0 marks a new order rather than an edit; a market order has no pending kind
  // and no trigger.
  EXPECT_EQ(s.target_ticket, 0u);
  EXPECT_FALSE(s.pending_kind);
  EXPECT_EQ(s.trigger_price, 0.0);
  EXPECT_EQ(s.tp_price, 0.0);
  EXPECT_FALSE(s.is_min_lot_violation);
  // The default stop is also written as a leg under ticket 0 and becomes the active pointer, so
  // the chart shows it before confirmation.
  EXPECT_EQ(leg(0, true), s.sl_price);
  EXPECT_EQ(state().active_pointer.key, 0u);
  EXPECT_EQ(state().active_pointer.price, s.sl_price);
  EXPECT_EQ(state().active_pointer.leg, PointerLegKind::StopLoss);
  EXPECT_TRUE(state().account.positions.empty());

  // A staged order blocks every other arming.
  const domain::SimAction arming[] = {
      act::ArmOrderStaging{.order_type = kSell, .mode = SizingMode::Cash, .sizing_value = 50},
      act::ArmOrderStaging{.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 0.1},
      act::ArmPendingOrderStaging{.order_type = kBuy, .kind = PendingKind::Limit},
      act::ArmPendingOrderModification{.ticket = 1'000'001},
  };
  // The fourth action names a ticket no test placed, yet its expected reason is the armed one, so
  // a staged order refuses every arming action with the same reason.
  for (const auto& a : arming) {
    EXPECT_EQ(reason(apply(a)), "OrderStagingAlreadyArmed") << domain::action_name(a);
  }
  // The refusals must leave the snapshot exactly as it was and open nothing.
  EXPECT_EQ(*state().staged_order, s);
  EXPECT_TRUE(state().account.positions.empty());
}

TEST_F(Staging, ASellIsStagedWithItsStopAboveTheAsk) {
  ASSERT_TRUE(std::holds_alternative<ActionStaged>(apply(
      act::ArmOrderStaging{.order_type = kSell, .mode = SizingMode::Cash, .sizing_value = 500})));
  // 1.10010 + 10 × 0.00010 = 1.10110: a sell's stop lies above the ask, its closing side.
  EXPECT_NEAR(state().staged_order->sl_price, 1.10110, kEps);
  // 500 over 110 points from the bid: 4.54 lots.
  EXPECT_NEAR(state().staged_order->calculated_lots, 4.54, kEps);
}

TEST_F(Staging, ImmediateOrdersOpenAtTheEntrySide) {
  struct Case {
    const char* name;
    act::ArmOrderStaging arm;
    double price, volume;
    std::optional<double> sl, tp;
  };
  // Lots with no distances open at once at the ask for a buy and the bid for a sell; risk modes
  // given an auto stop open at once too. Worked: sell cash 300 over 30 points is 10 lots, stop
  // 1.10000 + 0.00030, target 1.10000 − 0.00060.
  const Case cases[] = {
      {"buy lots",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 0.1},
       1.10010,
       0.1,
       std::nullopt,
       std::nullopt},
      {"sell lots",
       {.order_type = kSell, .mode = SizingMode::Lots, .sizing_value = 0.2},
       1.10000,
       0.2,
       std::nullopt,
       std::nullopt},
      {"buy lots with distances",
       {.order_type = kBuy,
        .mode = SizingMode::Lots,
        .sizing_value = 0.1,
        .auto_sl_points = 20,
        .auto_tp_points = 40},
       1.10010,
       0.1,
       1.09990,
       1.10050},
      // 1 % over 100 points from the ask: 10 lots.
      {"buy percent with a stop distance",
       {.order_type = kBuy, .mode = SizingMode::Percent, .sizing_value = 1, .auto_sl_points = 100},
       1.10010,
       10.0,
       1.09910,
       std::nullopt},
      {"sell cash with both distances",
       {.order_type = kSell,
        .mode = SizingMode::Cash,
        .sizing_value = 300,
        .auto_sl_points = 30,
        .auto_tp_points = 60},
       1.10000,
       10.0,
       1.10030,
       1.09940},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each case so the one position found is the one this case opened.
    state().account.positions.clear();
    // Accepted rather than staged: with a configured stop distance the order skips staging, so no
    // snapshot may remain.
    const ActionAccepted a = accepted(apply(c.arm));
    EXPECT_FALSE(state().staged_order);
    ASSERT_EQ(state().account.positions.size(), 1u);
    const auto& p = state().account.positions[0];
    EXPECT_EQ(a.ticket, p.ticket);
    EXPECT_EQ(a.price, c.price);
    EXPECT_EQ(p.open_price, c.price);
    EXPECT_NEAR(p.volume, c.volume, kEps);
    EXPECT_EQ(p.sl.has_value(), c.sl.has_value());
    EXPECT_EQ(p.tp.has_value(), c.tp.has_value());
    if (c.sl && p.sl) {
      EXPECT_NEAR(*p.sl, *c.sl, kEps);
    }
    if (c.tp && p.tp) {
      EXPECT_NEAR(*p.tp, *c.tp, kEps);
    }
  }
}

// Levels built from point distances are stored as the prices they stand for: 1.08574, not
// 1.0857400000000001 (108574 ticks of 0.00001 worked out in binary).
TEST_F(Staging, LevelsFromPointDistancesAreStoredOnTheSymbolsDigits) {
  struct Case {
    double bid, ask;
    VirtualOrderType side;
    std::int32_t sl_points, tp_points;
    double sl, tp;
  };
  // Exact equality below: for example a buy at ask 1.23456 with 37 and 59 points gives 1.23419 and
  // 1.23515, and a sell at bid 0.98766 with 123 and 321 points gives 0.98889 and 0.98445, each
  // stored as the literal.
  const Case cases[] = {
      {1.08664, 1.08674, kBuy, 100, 100, 1.08574, 1.08774},
      {1.08664, 1.08674, kSell, 100, 100, 1.08764, 1.08564},
      {1.23446, 1.23456, kBuy, 37, 59, 1.23419, 1.23515},
      {0.98766, 0.98776, kSell, 123, 321, 0.98889, 0.98445},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bid << " " << c.sl_points);
    state().account.positions.clear();
    quote(c.bid, c.ask);
    accepted(apply(act::ArmOrderStaging{.order_type = c.side,
                                        .mode = SizingMode::Lots,
                                        .sizing_value = 0.1,
                                        .auto_sl_points = c.sl_points,
                                        .auto_tp_points = c.tp_points}));
    ASSERT_EQ(state().account.positions.size(), 1u);
    // EXPECT_EQ, not NEAR: the stored level must equal the double literal exactly.
    EXPECT_EQ(state().account.positions[0].sl, c.sl);
    EXPECT_EQ(state().account.positions[0].tp, c.tp);
  }
}

TEST_F(Staging, ImmediateOrdersAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    act::ArmOrderStaging arm;
    double bid, ask;
    std::string reason;
  };
  // The fixture's quote; the zero and NaN cases replace it.
  const double b = 1.10000, a = 1.10010;
  // Worked: a buy stop 3 points under the ask (1.10007) and a sell stop 9 points over the bid
  // (1.10009) both fall inside the 10-point spread. Zero and negative lots and a 0.001-lot risk
  // size fail the engine's own minimum check, while bracketed reasons come from the broker, which
  // is still reached for 99 lots or an off-step 0.015.
  const Case cases[] = {
      {"cash without a stop",
       {.order_type = kSell, .mode = SizingMode::Cash, .sizing_value = 100, .auto_tp_points = 50},
       b,
       a,
       kStopLossRequired},
      {"buy stop inside the spread",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 0.1, .auto_sl_points = 3},
       b,
       a,
       "ConfiguredStopDistanceRejected: 3 points is not a valid stop distance here"},
      {"sell stop inside the spread",
       {.order_type = kSell, .mode = SizingMode::Lots, .sizing_value = 0.1, .auto_sl_points = 9},
       b,
       a,
       "ConfiguredStopDistanceRejected: 9 points is not a valid stop distance here"},
      {"no lots",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 0},
       b,
       a,
       "MinLotViolation"},
      {"negative lots",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = -1},
       b,
       a,
       "MinLotViolation"},
      {"a risk below the minimum lot",
       {.order_type = kBuy,
        .mode = SizingMode::Percent,
        .sizing_value = 0.0001,
        .auto_sl_points = 100},
       b,
       a,
       "MinLotViolation"},
      {"more than the margin allows",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 99},
       b,
       a,
       "[BrokerRejected: InsufficientMargin]"},
      {"lots off the step",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 0.015},
       b,
       a,
       "[BrokerRejected: InvalidVolume]"},
      {"no quote",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 0.1},
       0,
       0,
       "ZeroQuotePrice"},
      {"no ask for a buy",
       {.order_type = kBuy, .mode = SizingMode::Lots, .sizing_value = 0.1},
       b,
       kNaN,
       "ZeroQuotePrice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own quote, so no case depends on the one before.
    quote(c.bid, c.ask);
    EXPECT_EQ(reason(apply(c.arm)), c.reason);
    // A refusal leaves nothing behind: no snapshot, no legs, no position.
    EXPECT_FALSE(state().staged_order);
    EXPECT_TRUE(state().pointer_legs.empty());
    EXPECT_TRUE(state().account.positions.empty());
  }
}

TEST_F(Staging, AConfiguredStopRoundedOntoACoarseTickIsCheckedAgain) {
  // A tick of ten points: 11 points below the ask is a point below the bid, which rounds onto
  // the bid itself.
  state().account.instrument.tick_size = 0.0001;
  // 11 points is wider than the 10-point spread, so the distance check passes; only after rounding
  // onto the tick does the stop equal the bid, giving a different reason from the
  // configured-distance refusal.
  EXPECT_EQ(reason(apply(act::ArmOrderStaging{.order_type = kBuy,
                                              .mode = SizingMode::Lots,
                                              .sizing_value = 0.1,
                                              .auto_sl_points = 11})),
            "ProtectionPolicyRejected: InvalidSide");
  EXPECT_TRUE(state().account.positions.empty());
}

TEST_F(Staging, AConfiguredTargetThatIsNotBeyondTheMarketIsDropped) {
  struct Case {
    const char* name;
    VirtualOrderType side;
    double bid, ask;
    std::int32_t tp_points;
    std::optional<double> tp;
  };
  // A buy's target is set against the bid: 10 points above the ask 1.10010 is 1.10020, the bid
  // itself, and is dropped, while 11 points gives 1.10021 and is kept. A sell's 200,000 points
  // below 1.10000 would be a negative price and is dropped too.
  const Case cases[] = {
      // A crossed quote: the ask lies 10 points below the bid.
      {"on the bid", kBuy, 1.10020, 1.10010, 10, std::nullopt},
      {"a point beyond the bid", kBuy, 1.10020, 1.10010, 11, 1.10021},
      {"below zero", kSell, 1.10000, 1.10010, 200'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().account.positions.clear();
    quote(c.bid, c.ask);
    // Dropping the target does not refuse the order: it still opens, just without a target.
    accepted(apply(act::ArmOrderStaging{.order_type = c.side,
                                        .mode = SizingMode::Lots,
                                        .sizing_value = 0.1,
                                        .auto_tp_points = c.tp_points}));
    ASSERT_EQ(state().account.positions.size(), 1u);
    const auto& tp = state().account.positions[0].tp;
    EXPECT_EQ(tp.has_value(), c.tp.has_value());
    if (tp && c.tp) {
      EXPECT_NEAR(*tp, *c.tp, kEps);
    }
  }
}

TEST_F(Staging, AStagedMarketOrderNeedsAQuote) {
  struct Case {
    const char* name;
    VirtualOrderType side;
    double bid, ask;
    std::string reason;
  };
  // No auto distances here, so staging needs the default stop, which needs both sides of the
  // quote.
  const Case cases[] = {
      {"no quote", kBuy, 0, 0, "ZeroQuotePrice"},
      {"a sell without a bid", kSell, kNaN, 1.10010, "ZeroQuotePrice"},
      // The bid stands in for the missing ask, but no default stop exists without a spread.
      {"a buy without an ask", kBuy, 1.10000, 0, "ProtectionPolicyRejected: InvalidPrice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quote(c.bid, c.ask);
    EXPECT_EQ(reason(apply(act::ArmOrderStaging{
                  .order_type = c.side, .mode = SizingMode::Percent, .sizing_value = 1})),
              c.reason);
    // Refused arming must not leave a snapshot or a default-stop leg.
    EXPECT_FALSE(state().staged_order);
    EXPECT_TRUE(state().pointer_legs.empty());
  }
}

TEST_F(Staging, PendingTriggersLieTheOffsetBeyondTheMarketAndCanBePlaced) {
  // The offset is the largest of 25 pips (0.0025), a point and 0.15 % of the entry side.
  struct Case {
    VirtualOrderType side;
    PendingKind kind;
    double trigger;
  };
  // At these quotes 0.15 % of the entry side is about 0.00165, so the 0.0025 floor wins: buy limit
  // 1.10010 − 0.0025 = 1.09760, buy stop 1.10260, sell limit 1.10000 + 0.0025 = 1.10250, sell stop
  // 1.09750.
  const Case cases[] = {
      {kBuy, PendingKind::Limit, 1.09760},
      {kBuy, PendingKind::Stop, 1.10260},
      {kSell, PendingKind::Limit, 1.10250},
      {kSell, PendingKind::Stop, 1.09750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side == kBuy ? "buy " : "sell ") +
                 (c.kind == PendingKind::Limit ? "limit" : "stop"));
    const ActionResult armed = apply(act::ArmPendingOrderStaging{
        .order_type = c.side, .kind = c.kind, .mode = SizingMode::Lots, .sizing_value = 0.5});
    const auto* staged = std::get_if<ActionStaged>(&armed);
    ASSERT_NE(staged, nullptr) << reason(armed);
    ASSERT_TRUE(state().staged_order);
    const CommittedStagingSnapshot s = *state().staged_order;
    EXPECT_NEAR(s.trigger_price, c.trigger, kEps);
    EXPECT_EQ(staged->proposed_price, s.trigger_price);
    EXPECT_EQ(staged->calculated_lots, 0.5);
    EXPECT_EQ(s.pending_kind, c.kind);
    // Sized in lots, the pending order gets no default stop, so risk cash is zero and no leg is
    // written.
    EXPECT_EQ(s.sl_price, 0.0);
    EXPECT_EQ(s.actual_risk_cash, 0.0);
    EXPECT_TRUE(state().pointer_legs.empty());
    // The active pointer sits on the trigger and is tagged as the target leg kind.
    EXPECT_EQ(state().active_pointer.price, s.trigger_price);
    EXPECT_EQ(state().active_pointer.leg, PointerLegKind::TakeProfit);
    // The same distance on the other side of the market is the wrong side for this kind.
    const double market = c.side == kBuy ? 1.10010 : 1.10000;
    EXPECT_EQ(reason(apply(act::UpdateStagedPendingPrice{.target_ticket = 0,
                                                         .price = 2 * market - c.trigger})),
              "InvalidTriggerPrice: InvalidSide");

    // Confirming places the order at the snapshot's trigger and clears the staging and its
    // pointer; the new order is the last in the list.
    const ActionAccepted placed = accepted(apply(act::ConfirmStagedOrder{.target_ticket = 0}));
    EXPECT_EQ(placed.price, s.trigger_price);
    EXPECT_FALSE(state().staged_order);
    EXPECT_FALSE(state().active_pointer.present());
    ASSERT_FALSE(state().account.pending_orders.empty());
    const auto& order = state().account.pending_orders.back();
    EXPECT_EQ(order.ticket, placed.ticket);
    EXPECT_EQ(order.kind, c.kind);
    EXPECT_EQ(order.order_type, c.side);
    EXPECT_EQ(order.trigger_price, s.trigger_price);
    EXPECT_EQ(order.volume, 0.5);
  }
}

TEST_F(Staging, ARiskSizedPendingOrderGetsADefaultStopFromItsTrigger) {
  const ActionResult armed = apply(act::ArmPendingOrderStaging{.order_type = kBuy,
                                                               .kind = PendingKind::Limit,
                                                               .mode = SizingMode::Percent,
                                                               .sizing_value = 1});
  ASSERT_TRUE(std::holds_alternative<ActionStaged>(armed)) << reason(armed);
  const CommittedStagingSnapshot& s = *state().staged_order;
  // The offset puts the trigger at 1.09760; the stop then lies 50 points under it because a
  // trigger has no spread to measure ten of.
  EXPECT_NEAR(s.trigger_price, 1.09760, kEps);
  EXPECT_NEAR(s.sl_price, 1.09710, kEps);      // 50 points below the trigger
  // Lots are 1,000 / 50 = 20 exactly on the step, so the actual risk is the full 1,000.
  EXPECT_NEAR(s.calculated_lots, 20.0, kEps);  // 1,000 over 50 points
  EXPECT_NEAR(s.actual_risk_cash, 1'000, 1e-6);
  EXPECT_EQ(leg(0, true), s.sl_price);
  EXPECT_EQ(state().active_pointer.price, s.trigger_price);

  // The placed order carries the staged stop and the legs under ticket 0 are removed.
  accepted(apply(act::ConfirmStagedOrder{.target_ticket = 0}));
  ASSERT_EQ(state().account.pending_orders.size(), 1u);
  EXPECT_EQ(state().account.pending_orders[0].sl, s.sl_price);
  EXPECT_TRUE(state().pointer_legs.empty());
}

TEST_F(Staging, AVolumeThatCanNeverBePlacedIsRefusedWhenThePendingOrderIsArmed) {
  // Each volume fails when armed rather than later at the broker, leaving no snapshot and no
  // pointer.
  for (double lots : {0.0, -0.5, kNaN, kInf}) {
    SCOPED_TRACE(lots);
    EXPECT_EQ(reason(apply(act::ArmPendingOrderStaging{.order_type = kSell,
                                                       .kind = PendingKind::Stop,
                                                       .mode = SizingMode::Lots,
                                                       .sizing_value = lots})),
              "MinLotViolation");
    EXPECT_FALSE(state().staged_order);
    EXPECT_FALSE(state().active_pointer.present());
  }
}

TEST_F(Staging, UpdateStagedPriceMovesTheStopAndZeroClearsIt) {
  stage_percent_buy();
  // 1.098004 rounds onto the tick as 1.09800, which is 210 points below the ask: 1,000 / 210 =
  // 4.7619, cut to 4.76 lots.
  const ActionAccepted moved =
      accepted(apply(act::UpdateStagedPrice{.target_ticket = 0, .price = 1.098004}));
  EXPECT_EQ(moved.ticket, 0u);
  EXPECT_NEAR(moved.price, 1.09800, kEps);  // on the tick
  const CommittedStagingSnapshot& s = *state().staged_order;
  EXPECT_EQ(s.sl_price, moved.price);
  EXPECT_EQ(leg(0, true), moved.price);
  EXPECT_EQ(state().active_pointer.price, moved.price);
  EXPECT_NEAR(s.calculated_lots, 4.76, kEps);  // 1,000 over 210 points from the ask

  const CommittedStagingSnapshot before = s;
  // Negative and non-finite prices are refused and leave both the snapshot and the leg as they
  // were; zero is not among them because it has its own meaning.
  for (double bad : {-1.0, kNaN, kInf}) {
    EXPECT_EQ(reason(apply(act::UpdateStagedPrice{.target_ticket = 0, .price = bad})),
              "InvalidPrice");
    EXPECT_EQ(*state().staged_order, before);
    EXPECT_EQ(leg(0, true), moved.price);
  }

  // A price of zero clears the stop and erases its leg instead of being refused.
  const ActionAccepted cleared =
      accepted(apply(act::UpdateStagedPrice{.target_ticket = 0, .price = 0}));
  EXPECT_EQ(cleared.price, 0.0);
  EXPECT_EQ(state().staged_order->sl_price, 0.0);
  EXPECT_FALSE(leg(0, true));

  // Risk sizing needs its stop: the confirmation is refused and the staging stays.
  const CommittedStagingSnapshot without_stop = *state().staged_order;
  // Confirmation checks the stop again, giving the same text the immediate path uses; a refusal
  // keeps the staging as it was.
  EXPECT_EQ(reason(apply(act::ConfirmStagedOrder{.target_ticket = 0})), kStopLossRequired);
  ASSERT_TRUE(state().staged_order);
  EXPECT_EQ(*state().staged_order, without_stop);
  EXPECT_TRUE(state().account.positions.empty());
}

TEST_F(Staging, UpdateStagedTakeProfitPricesTheTargetAndLeavesTheSize) {
  stage_percent_buy();
  const CommittedStagingSnapshot armed = *state().staged_order;
  const ActivePointer pointer = state().active_pointer;
  // 1.10230 is 220 points above the ask: reward 9.09 × 220 × 1.0 = 1,999.8, and 220 / 110 gives
  // the ratio of 2.
  accepted(apply(act::UpdateStagedTakeProfit{.target_ticket = 0, .price = 1.10230}));
  const CommittedStagingSnapshot& s = *state().staged_order;
  EXPECT_NEAR(s.tp_price, 1.10230, kEps);
  EXPECT_EQ(leg(0, false), s.tp_price);
  // 9.09 lots over 220 points; twice the 110 points of risk.
  EXPECT_NEAR(s.reward_cash, 1'999.8, 1e-6);
  EXPECT_NEAR(s.rr_ratio, 2.0, 1e-9);
  // Only the stop drives sizing, so setting a target changes neither the lots nor the risk.
  EXPECT_EQ(s.calculated_lots, armed.calculated_lots);
  EXPECT_EQ(s.actual_risk_cash, armed.actual_risk_cash);
  EXPECT_EQ(state().active_pointer.price, pointer.price);  // the pointer stays on the stop

  // As with the stop, a negative target is refused while zero clears the target, its reward, its
  // ratio and its leg.
  EXPECT_EQ(reason(apply(act::UpdateStagedTakeProfit{.target_ticket = 0, .price = -1})),
            "InvalidPrice");
  accepted(apply(act::UpdateStagedTakeProfit{.target_ticket = 0, .price = 0}));
  EXPECT_EQ(state().staged_order->tp_price, 0.0);
  EXPECT_EQ(state().staged_order->reward_cash, 0.0);
  EXPECT_EQ(state().staged_order->rr_ratio, 0.0);
  EXPECT_FALSE(leg(0, false));
}

TEST_F(Staging, TicketsThatDoNotNameTheStagedOrderAreRefused) {
  // With nothing staged, every action aimed at a staged order is refused as not armed, whatever
  // its ticket.
  const domain::SimAction targeted[] = {
      act::UpdateStagedTakeProfit{.target_ticket = 0, .price = 1.2},
      act::UpdateStagedPendingPrice{.target_ticket = 0, .price = 1.2},
      act::SeedStagedOrderLeg{.target_ticket = 0, .is_sl = true},
      act::ConfirmStagedOrder{.target_ticket = 0},
      act::CancelStaging{.target_ticket = 0},
      act::UpdateStagedPrice{.target_ticket = 0, .price = 1.0},
  };
  for (const auto& a : targeted) {
    EXPECT_EQ(reason(apply(a)), "StagedOrderRejected: NotArmed") << domain::action_name(a);
  }

  const std::uint64_t order = place(kBuy, PendingKind::Limit, 0.3, 1.09500, 1.09000, 1.10500);
  ASSERT_TRUE(std::holds_alternative<ActionStaged>(
      apply(act::ArmPendingOrderModification{.ticket = order})));
  const CommittedStagingSnapshot staged = *state().staged_order;
  const PointerLegs legs = state().pointer_legs;
  // A ticket that differs from the edited order's.
  const std::uint64_t other = order + 1;
  struct Case {
    domain::SimAction action;
    std::string reason;
  };
  // UpdateStagedPrice answers a wrong ticket with NotArmed while the other five answer
  // TicketMismatch; each case pins its own reason.
  const Case cases[] = {
      {act::UpdateStagedPrice{.target_ticket = other, .price = 1.09},
       "StagedOrderRejected: NotArmed"},
      {act::UpdateStagedTakeProfit{.target_ticket = other, .price = 1.11},
       "StagedOrderRejected: TicketMismatch"},
      {act::UpdateStagedPendingPrice{.target_ticket = other, .price = 1.096},
       "StagedOrderRejected: TicketMismatch"},
      {act::SeedStagedOrderLeg{.target_ticket = other, .is_sl = true},
       "StagedOrderRejected: TicketMismatch"},
      {act::ConfirmStagedOrder{.target_ticket = other}, "StagedOrderRejected: TicketMismatch"},
      {act::CancelStaging{.target_ticket = other}, "StagedOrderRejected: TicketMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(domain::action_name(c.action)));
    EXPECT_EQ(reason(apply(c.action)), c.reason);
    // None of the refusals may touch the snapshot or the legs.
    ASSERT_TRUE(state().staged_order);
    EXPECT_EQ(*state().staged_order, staged);
    EXPECT_EQ(state().pointer_legs, legs);
  }
}

TEST_F(Staging, TheStagedOrderAnswersToItsTicketToZeroAndANewOrderToAnyTicket) {
  // With nothing staged not even ticket 0 matches.
  EXPECT_FALSE(staged_order_matches(state(), 0));
  const std::uint64_t order = place(kSell, PendingKind::Stop, 0.1, 1.09000, 0, 0);
  ASSERT_TRUE(std::holds_alternative<ActionStaged>(
      apply(act::ArmPendingOrderModification{.ticket = order})));
  // An edit answers to 0 and to the ticket of the order it edits, but not to another ticket.
  EXPECT_TRUE(staged_order_matches(state(), 0));
  EXPECT_TRUE(staged_order_matches(state(), order));
  EXPECT_FALSE(staged_order_matches(state(), order + 1));
  // Cancelled by its own ticket to make room for a new staging.
  accepted(apply(act::CancelStaging{.target_ticket = order}));
  stage_percent_buy();
  EXPECT_TRUE(staged_order_matches(state(), 0));
  // A new order has no ticket yet, so any ticket, such as 42, names it.
  EXPECT_TRUE(staged_order_matches(state(), 42));
}

TEST_F(Staging, UpdateStagedPendingPriceMovesTheTriggerOfPendingShapesOnly) {
  stage_percent_buy();
  // A market staging has no trigger to move.
  EXPECT_EQ(reason(apply(act::UpdateStagedPendingPrice{.target_ticket = 0, .price = 1.103})),
            "NotPendingStaging");
  accepted(apply(act::CancelStaging{}));

  ASSERT_TRUE(std::holds_alternative<ActionStaged>(
      apply(act::ArmPendingOrderStaging{.order_type = kBuy,
                                        .kind = PendingKind::Stop,
                                        .mode = SizingMode::Percent,
                                        .sizing_value = 1})));
  const CommittedStagingSnapshot armed = *state().staged_order;
  // Trigger 1.10010 + 0.0025 = 1.10260 and the default stop 50 points under it at 1.10210.
  EXPECT_NEAR(armed.trigger_price, 1.10260, kEps);
  EXPECT_NEAR(armed.sl_price, 1.10210, kEps);
  struct Case {
    double price;
    std::string reason;
  };
  // Unlike the stop and target, zero does not clear a trigger. A buy stop's trigger must end
  // strictly above the ask after rounding: 1.100104 rounds onto 1.10010, the ask, and is refused.
  const Case refusals[] = {
      {0, "InvalidTriggerPrice"},
      {kNaN, "InvalidTriggerPrice"},
      {-1.2, "InvalidTriggerPrice"},
      {1.10000, "InvalidTriggerPrice: InvalidSide"},   // a buy stop below the ask
      {1.100104, "InvalidTriggerPrice: InvalidSide"},  // rounds onto the ask
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(reason(apply(act::UpdateStagedPendingPrice{.target_ticket = 0, .price = c.price})),
              c.reason);
    // Each refused trigger leaves the snapshot exactly as armed.
    EXPECT_EQ(*state().staged_order, armed);
  }

  state().pointer_legs[{0, false}] = 1.10480;  // a target leg recorded by a drag
  const ActionAccepted moved =
      accepted(apply(act::UpdateStagedPendingPrice{.target_ticket = 0, .price = 1.10300}));
  // 1.10300 is 90 points above the stop: 1,000 / 90 = 11.11 lots. The reward uses the target leg
  // 1.10480, 180 points above the trigger, so 11.11 × 180 and a ratio of 180 / 90 = 2.
  EXPECT_EQ(moved.price, 1.10300);
  const CommittedStagingSnapshot& s = *state().staged_order;
  EXPECT_EQ(s.trigger_price, 1.10300);
  EXPECT_EQ(state().active_pointer.price, 1.10300);
  // Re-sized at the new trigger: 1,000 over the 90 points down to the stop.
  EXPECT_NEAR(s.calculated_lots, 11.11, kEps);
  EXPECT_NEAR(s.reward_cash, 11.11 * 180 * 1.0, 1e-6);
  EXPECT_NEAR(s.rr_ratio, 2.0, 1e-9);
  // The snapshot's stop and target prices keep their armed values; the target for the reward was
  // read from the leg.
  EXPECT_EQ(s.sl_price, armed.sl_price);  // the levels themselves stay
  EXPECT_EQ(s.tp_price, armed.tp_price);
}

// A trigger dragged on the chart lands between points; it is stored, shown and placed on the
// symbol's digits, as the stop and target legs are.
TEST_F(Staging, AMovedTriggerIsRoundedToTheTick) {
  struct Case {
    VirtualOrderType side;
    PendingKind kind;
    double dragged;
    double stored;
  };
  // Each dragged price goes to the nearest tick, up or down, e.g. 1.1049951 becomes 1.10500 and
  // 1.097326543211 becomes 1.09733.
  const Case cases[] = {
      {kBuy, PendingKind::Limit, 1.097326543211, 1.09733},
      {kBuy, PendingKind::Stop, 1.103004999, 1.10300},
      {kSell, PendingKind::Limit, 1.1049951, 1.10500},
      {kSell, PendingKind::Stop, 1.0950049, 1.09500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dragged);
    // Every case arms anew, which works because the previous case's confirmation cleared the
    // staging.
    ASSERT_TRUE(std::holds_alternative<ActionStaged>(apply(act::ArmPendingOrderStaging{
        .order_type = c.side, .kind = c.kind, .mode = SizingMode::Lots, .sizing_value = 0.1})));
    const ActionAccepted moved =
        accepted(apply(act::UpdateStagedPendingPrice{.target_ticket = 0, .price = c.dragged}));
    EXPECT_EQ(moved.price, c.stored);
    EXPECT_EQ(state().staged_order->trigger_price, c.stored);
    EXPECT_EQ(state().active_pointer.price, c.stored);
    accepted(apply(act::ConfirmStagedOrder{.target_ticket = 0}));
    ASSERT_FALSE(state().account.pending_orders.empty());
    // The placed order keeps the rounded trigger, not the dragged one.
    EXPECT_EQ(state().account.pending_orders.back().trigger_price, c.stored);
  }
}

TEST_F(Staging, SeededLegsTakeTheDefaultDistances) {
  stage_percent_buy();
  const ActionAccepted target =
      accepted(apply(act::SeedStagedOrderLeg{.target_ticket = 0, .is_sl = false}));
  // Twice the 110 points between the entry and the stop, above the ask.
  EXPECT_NEAR(target.price, 1.10230, kEps);
  const CommittedStagingSnapshot& s = *state().staged_order;
  EXPECT_EQ(s.tp_price, target.price);
  EXPECT_EQ(leg(0, false), target.price);
  EXPECT_NEAR(s.rr_ratio, 2.0, 1e-9);
  EXPECT_NEAR(s.reward_cash, 1'999.8, 1e-6);
  // Seeding moves the active pointer to the seeded leg.
  EXPECT_EQ(state().active_pointer.leg, PointerLegKind::TakeProfit);
  EXPECT_EQ(state().active_pointer.price, target.price);

  // Ticket 0 cancels the staging so a new one can be armed.
  accepted(apply(act::CancelStaging{}));
  ASSERT_TRUE(std::holds_alternative<ActionStaged>(
      apply(act::ArmPendingOrderStaging{.order_type = kSell,
                                        .kind = PendingKind::Limit,
                                        .mode = SizingMode::Lots,
                                        .sizing_value = 0.5})));
  const ActionAccepted stop =
      accepted(apply(act::SeedStagedOrderLeg{.target_ticket = 0, .is_sl = true}));
  // With no stop yet, a pending order's seeded stop lies 50 points past its trigger: 1.10250 +
  // 0.00050 = 1.10300.
  EXPECT_NEAR(stop.price, 1.10250 + 0.00050, kEps);  // 50 points above the trigger
  EXPECT_EQ(state().staged_order->sl_price, stop.price);
  // Sized in lots, the volume stays 0.5; only the risk is priced: 0.5 × 50 × 1.0 = 25.
  EXPECT_EQ(state().staged_order->calculated_lots, 0.5);
  EXPECT_NEAR(state().staged_order->actual_risk_cash, 25.0, 1e-6);
  EXPECT_EQ(state().active_pointer.leg, PointerLegKind::StopLoss);
}

TEST_F(Staging, ConfirmingAStagedMarketOrderOpensItWithItsLegs) {
  stage_percent_buy();
  accepted(apply(act::SeedStagedOrderLeg{.target_ticket = 0, .is_sl = false}));
  const CommittedStagingSnapshot s = *state().staged_order;
  // A buy opens at the ask, 1.10010, with the staged volume and both legs.
  const ActionAccepted opened = accepted(apply(act::ConfirmStagedOrder{.target_ticket = 0}));
  EXPECT_EQ(opened.price, 1.10010);
  ASSERT_EQ(state().account.positions.size(), 1u);
  const auto& p = state().account.positions[0];
  EXPECT_EQ(p.ticket, opened.ticket);
  EXPECT_EQ(p.volume, s.calculated_lots);
  EXPECT_EQ(p.sl, s.sl_price);
  EXPECT_EQ(p.tp, s.tp_price);
  // After opening, no staging, legs or pointer remain.
  EXPECT_FALSE(state().staged_order);
  EXPECT_TRUE(state().pointer_legs.empty());
  EXPECT_FALSE(state().active_pointer.present());
}

TEST_F(Staging, ConfirmingAStagedEditAppliesTheLegPrices) {
  const std::uint64_t order = place(kBuy, PendingKind::Limit, 0.3, 1.09500, 1.09000, 1.10500);
  const ActionResult armed = apply(act::ArmPendingOrderModification{.ticket = order});
  const auto* staged = std::get_if<ActionStaged>(&armed);
  ASSERT_NE(staged, nullptr) << reason(armed);
  // The edit starts from the placed order: its trigger, volume, stop and target.
  EXPECT_EQ(staged->proposed_price, 1.09500);
  EXPECT_EQ(staged->calculated_lots, 0.3);
  const CommittedStagingSnapshot& s = *state().staged_order;
  EXPECT_EQ(s.target_ticket, order);
  EXPECT_EQ(s.sizing_mode, SizingMode::Lots);
  EXPECT_EQ(s.sl_price, 1.09000);
  EXPECT_EQ(s.tp_price, 1.10500);
  // Reward 0.3 × 1,000 points = 300; the stop is 500 points under the trigger, so the ratio is
  // 1,000 / 500 = 2.
  EXPECT_NEAR(s.reward_cash, 300.0, 1e-6);  // 0.3 lots over 1,000 points
  EXPECT_NEAR(s.rr_ratio, 2.0, 1e-9);
  // An edit's legs live under the order's own ticket, not under 0.
  EXPECT_EQ(leg(order, true), 1.09000);
  EXPECT_EQ(leg(order, false), 1.10500);
  // An edit records its ticket as the pointer's ticket but shows no active pointer.
  EXPECT_EQ(state().active_pointer_ticket, order);
  EXPECT_FALSE(state().active_pointer.present());

  // Levels recorded by drags that did not refresh the staged figures, and a typed trigger.
  state().pointer_legs[{order, true}] = 1.09200;
  state().pointer_legs[{order, false}] = 1.10600;
  accepted(apply(act::UpdateStagedPendingPrice{.target_ticket = order, .price = 1.09600}));

  // Confirming an edit modifies the order in place: same ticket, still one pending order, with the
  // typed trigger and the leg prices.
  const ActionAccepted confirmed = accepted(apply(act::ConfirmStagedOrder{.target_ticket = order}));
  EXPECT_EQ(confirmed.ticket, order);
  EXPECT_EQ(confirmed.price, 1.09600);
  ASSERT_EQ(state().account.pending_orders.size(), 1u);
  const auto& o = state().account.pending_orders[0];
  EXPECT_EQ(o.trigger_price, 1.09600);
  EXPECT_EQ(o.sl, 1.09200);
  EXPECT_EQ(o.tp, 1.10600);
  EXPECT_FALSE(state().staged_order);
  EXPECT_TRUE(state().pointer_legs.empty());
  EXPECT_FALSE(state().active_pointer.present());
}

TEST_F(Staging, CancelStagingDropsTheStagedOrderAndItsLegs) {
  const std::uint64_t order = place(kBuy, PendingKind::Limit, 0.3, 1.09500, 1.09000, 1.10500);
  const auto orders = state().account.pending_orders;
  ASSERT_TRUE(std::holds_alternative<ActionStaged>(
      apply(act::ArmPendingOrderModification{.ticket = order})));
  // A mismatched ticket leaves the staging in place.
  EXPECT_EQ(reason(apply(act::CancelStaging{.target_ticket = order + 7})),
            "StagedOrderRejected: TicketMismatch");
  ASSERT_TRUE(state().staged_order);

  // Ticket 0 cancels any staged order. The edit's legs live under the order's ticket and go
  // too: left behind they would show as levels of an order nobody edits any more.
  EXPECT_EQ(accepted(apply(act::CancelStaging{.target_ticket = 0})), (ActionAccepted{0, 0.0}));
  EXPECT_FALSE(state().staged_order);
  EXPECT_TRUE(state().pointer_legs.empty());
  EXPECT_FALSE(state().active_pointer.present());
  EXPECT_EQ(state().account.pending_orders, orders);

  stage_percent_buy();
  accepted(apply(act::SeedStagedOrderLeg{.target_ticket = 0, .is_sl = false}));
  // A cancelled new order also takes its seeded target leg with it and opens nothing.
  EXPECT_EQ(accepted(apply(act::CancelStaging{.target_ticket = 0})), (ActionAccepted{0, 0.0}));
  EXPECT_TRUE(state().pointer_legs.empty());
  EXPECT_TRUE(state().account.positions.empty());
}

TEST_F(Staging, ALegLeftUnderAnotherTicketDoesNotReachTheNextStaging) {
  // A new staged order answers to any ticket: confirmed as 5 it must not leave its target leg
  // under 0, where the next staged order would read it as its own.
  stage_percent_buy();
  accepted(apply(act::SeedStagedOrderLeg{.target_ticket = 0, .is_sl = false}));
  // Ticket 5 still names the new staged order, and confirming it must clear every leg, including
  // those under 0.
  accepted(apply(act::ConfirmStagedOrder{.target_ticket = 5}));
  EXPECT_TRUE(state().pointer_legs.empty());
  stage_percent_buy();
  accepted(apply(act::ConfirmStagedOrder{.target_ticket = 0}));
  ASSERT_EQ(state().account.positions.size(), 2u);
  // The second position was opened without a target, so no leg survived from the first.
  EXPECT_FALSE(state().account.positions[1].tp);
}

TEST_F(Staging, ARefusedConfirmationKeepsTheStagedOrder) {
  struct Case {
    const char* name;
    std::function<void(Staging&)> arrange;
    std::string reason;
  };
  // Arms a lots-sized buy pending order; lots stay positive so arming succeeds and only
  // confirmation can fail.
  const auto arm_pending = [](Staging& t, PendingKind kind, double lots) {
    ASSERT_TRUE(std::holds_alternative<ActionStaged>(t.apply(act::ArmPendingOrderStaging{
        .order_type = kBuy, .kind = kind, .mode = SizingMode::Lots, .sizing_value = lots})));
  };
  const Case cases[] = {
      {"the margin went to another position",
       [](Staging& t) {
         t.stage_percent_buy();
         // An 85-lot sell opened straight through the broker uses margin after the staging,
         // leaving too little for the 9.09 staged lots.
         ASSERT_TRUE(
             core::broker_open_order(t.state().account, {.symbol = "EURUSD",
                                                         .side = core::VirtualOrderType::Sell,
                                                         .volume = 85,
                                                         .price = 1.1,
                                                         .seconds = 0,
                                                         .time_msc = kT0,
                                                         .bid = 1.1,
                                                         .ask = 1.1001}));
       },
       "[BrokerRejected: InsufficientMargin]"},
      {"the quote is gone",
       [](Staging& t) {
         t.stage_percent_buy();
         t.quote(0, 0);
       },
       "ZeroQuotePrice"},
      {"the stop leg above the bid",
       [](Staging& t) {
         t.stage_percent_buy();
         // 1.10005 lies above the bid 1.10000, the wrong side for a buy's stop.
         t.state().pointer_legs[{0, true}] = 1.10005;
       },
       "ProtectionPolicyRejected: InvalidSide"},
      {"the target leg on the bid",
       [](Staging& t) {
         t.stage_percent_buy();
         // A target half a point above the bid is refused as too close rather than as on the wrong
         // side.
         t.state().pointer_legs[{0, false}] = 1.100005;
       },
       "ProtectionPolicyRejected: TooClose"},
      {"a volume the broker does not take",
       [&](Staging& t) { arm_pending(t, PendingKind::Limit, 0.005); },
       "PlacePendingRejected: InvalidVolume"},
      {"the market moved below the buy limit",
       [&](Staging& t) {
         arm_pending(t, PendingKind::Limit, 0.5);
         // The new ask 1.09710 lies below the 1.09760 limit, so the trigger is no longer below the
         // market.
         t.quote(1.09700, 1.09710);
       },
       "TriggerPriceInvalid: InvalidSide"},
      {"the stop leg above the trigger",
       [&](Staging& t) {
         arm_pending(t, PendingKind::Limit, 0.5);
         // 1.09800 is above the 1.09760 trigger, the wrong side for a buy limit's stop.
         t.state().pointer_legs[{0, true}] = 1.09800;
       },
       "ProtectionPolicyRejected: InvalidSide"},
      {"the edited order was cancelled",
       [](Staging& t) {
         const std::uint64_t order = t.place(kBuy, PendingKind::Limit, 0.3, 1.09500, 0, 0);
         ASSERT_TRUE(std::holds_alternative<ActionStaged>(
             t.apply(act::ArmPendingOrderModification{.ticket = order})));
         // The edited order disappears behind the staging's back, so the modification finds
         // nothing to change.
         ASSERT_TRUE(core::broker_cancel_pending(t.state().account, order));
       },
       "ModifyPendingRejected: NoIntent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh engine because arrange leaves a staged order that would block
    // the next arming.
    parts_ = build_engine(start_at(kT0, kT0 + 3'600'000), clocks_.clocks());
    c.arrange(*this);
    ASSERT_TRUE(state().staged_order);
    // Everything confirmation could change is recorded so each refusal can be shown to leave it
    // untouched.
    const CommittedStagingSnapshot staged = *state().staged_order;
    const PointerLegs legs = state().pointer_legs;
    const auto positions = state().account.positions.size();
    const auto orders = state().account.pending_orders.size();
    EXPECT_EQ(reason(apply(act::ConfirmStagedOrder{.target_ticket = 0})), c.reason);
    ASSERT_TRUE(state().staged_order);
    EXPECT_EQ(*state().staged_order, staged);
    EXPECT_EQ(state().pointer_legs, legs);
    EXPECT_EQ(state().account.positions.size(), positions);
    EXPECT_EQ(state().account.pending_orders.size(), orders);
  }
}

TEST_F(Staging, AMovedStopResizesTheOrderAndATargetLegRepricesTheReward) {
  stage_percent_buy();
  state().pointer_legs[{0, false}] = 1.10410;
  // The stop 1.098104 rounds onto 1.09810, 200 points below the ask: 1,000 / 200 = 5 lots exactly.
  // The target leg 1.10410 is 400 points above, so 5 × 400 = 2,000 and a ratio of 2.
  refresh_staged_figures(state(), 0, true, 1.098104);
  // A reference into the staged order, so later checks see each refresh without reading it again.
  const CommittedStagingSnapshot& s = *state().staged_order;
  EXPECT_NEAR(s.sl_price, 1.09810, kEps);  // on the tick
  // 1 % over the 200 points from the ask: 5 lots; the target 400 points away pays twice that.
  EXPECT_NEAR(s.calculated_lots, 5.0, kEps);
  EXPECT_NEAR(s.actual_risk_cash, 1'000.0, 1e-6);
  EXPECT_NEAR(s.actual_risk_pct, 1.0, 1e-9);
  EXPECT_NEAR(s.tp_price, 1.10410, kEps);
  EXPECT_NEAR(s.reward_cash, 2'000.0, 1e-6);
  EXPECT_NEAR(s.rr_ratio, 2.0, 1e-9);

  // A moved target keeps the size and reads the stop from its leg.
  state().pointer_legs[{0, true}] = 1.09910;
  state().pointer_legs[{0, false}] = 1.10610;
  // The stop leg 1.09910 is 100 points from the ask and the target 600 points: reward 5 × 600 =
  // 3,000, ratio 6, while the snapshot's own stop price stays.
  refresh_staged_figures(state(), 0, false, 1.10610);
  EXPECT_NEAR(s.calculated_lots, 5.0, kEps);
  EXPECT_NEAR(s.reward_cash, 3'000.0, 1e-6);
  EXPECT_NEAR(s.rr_ratio, 6.0, 1e-9);  // 600 points over the 100 to the stop leg
  EXPECT_NEAR(s.sl_price, 1.09810, kEps);

  // Without a usable target leg the reward goes; a stop that is not a price clears the stop.
  state().pointer_legs.erase({0, false});
  // NaN is not a price, so the stop clears; with the target leg erased, the target, reward and
  // ratio go too.
  refresh_staged_figures(state(), 0, true, kNaN);
  EXPECT_EQ(s.sl_price, 0.0);
  EXPECT_EQ(s.tp_price, 0.0);
  EXPECT_EQ(s.reward_cash, 0.0);
  EXPECT_EQ(s.rr_ratio, 0.0);
}

TEST_F(Staging, ADraggedStopOfTheStagedOrderResizesItAndACommittedOneIsTyped) {
  stage_percent_buy();
  // A chart drag records the leg and refreshes the figures.
  EXPECT_TRUE(report_pointer_price(state(), chart_pointer_key(0, true), 1.09810, kT0));
  EXPECT_EQ(leg(0, true), 1.09810);
  EXPECT_NEAR(state().staged_order->sl_price, 1.09810, kEps);
  EXPECT_NEAR(state().staged_order->calculated_lots, 5.0, kEps);

  // A committing report goes through UpdateStagedPrice: a refusal is not answered to anyone,
  // the terminal's lines are sent again instead.
  EXPECT_TRUE(report_pointer_price(state(), make_pointer_key(0, 3, kLegStopLoss), -1.0, kT0));
  EXPECT_EQ(state().display_refresh_pending, 1u);
  EXPECT_NEAR(state().staged_order->sl_price, 1.09810, kEps);
}

TEST_F(Staging, FiguresStayWithoutAMatchingStagingOrAnEntry) {
  // With nothing staged the refresh must not create a snapshot.
  refresh_staged_figures(state(), 0, true, 1.098);  // nothing staged
  EXPECT_FALSE(state().staged_order);

  const std::uint64_t order = place(kBuy, PendingKind::Limit, 0.3, 1.09500, 1.09000, 0);
  ASSERT_TRUE(std::holds_alternative<ActionStaged>(
      apply(act::ArmPendingOrderModification{.ticket = order})));
  const CommittedStagingSnapshot edit = *state().staged_order;
  // A ticket other than the edited order's leaves the edit's figures untouched.
  refresh_staged_figures(state(), order + 1, true, 1.09100);
  EXPECT_EQ(*state().staged_order, edit);
  accepted(apply(act::CancelStaging{}));

  stage_percent_buy();
  const CommittedStagingSnapshot market = *state().staged_order;
  quote(1.10000, 0);  // a buy's entry side is gone
  // Without the entry side nothing can be sized, so the snapshot stays exactly as it was.
  refresh_staged_figures(state(), 0, true, 1.098);
  EXPECT_EQ(*state().staged_order, market);
}

}  // namespace
}  // namespace velmora::engine
