/*
 * Tests how the engine handles provisional stop-loss and take-profit prices ("legs") for open
 * positions. A chart report or a helmdeck drag records a leg per ticket and side in
 * state().pointer_legs and marks the active pointer. A confirmation then applies recorded or typed
 * levels to the position and sets or clears modification_refusal_code. Further cases cover pointer
 * key packing, the mapping from refusal text to code, pruning of legs whose tickets are gone,
 * seeding a leg from an existing level or a distance, and the per-ticket risk/reward projections
 * built from the legs.
 */
#include "engine/pointer_levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/terminal_input.hpp"
#include "session_fixture.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
namespace act = domain::actions;

// NaN and both infinities feed the non-finite price cases; every price check below must refuse all
// three.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class PointerLevels : public EngineSession {
 protected:
  // Returns nullopt when no leg is recorded, so a test can tell "no leg" apart from a leg at any
  // price.
  std::optional<double> leg(std::uint64_t ticket, bool is_sl) {
    const auto it = state().pointer_legs.find({ticket, is_sl});
    if (it == state().pointer_legs.end()) return std::nullopt;
    return it->second;
  }
  // Stamps the report with the session's simulated time; the result is the "changed" flag the
  // cases below expect.
  bool report(std::uint64_t key, double price) {
    return report_pointer_price(state(), key, price, state().sim_time_msc);
  }
  // Passing nullopt means the drag ended. ASSERT fails the test if the handle refuses to store the
  // candidate.
  void drag(std::optional<DragCandidate> candidate) {
    ASSERT_TRUE(parts_.handle->store_drag_candidate(candidate));
    (void)link::engine_wake().try_acquire();  // no loop runs here to take the wake-up
  }
};

// The top byte of a key carries stage and leg: the stop-loss chart key gives 0x24, which splits
// back to stage 4, leg 2, and the take-profit key gives 0x34. A ticket wider than the mask is cut
// to kPointerTicketMask.
TEST(PointerKeys, SplitIntoTicketStageAndLeg) {
  EXPECT_EQ(chart_pointer_key(1'000'001, true) >> 56, 0x24u);
  EXPECT_EQ(chart_pointer_key(1'000'001, false) >> 56, 0x34u);
  EXPECT_EQ(split_pointer_key(chart_pointer_key(1'000'001, true)),
            (PointerKey{.ticket = 1'000'001, .stage = 4, .leg = 2}));
  EXPECT_EQ(split_pointer_key(make_pointer_key(~0ull, 7, 3)),
            (PointerKey{.ticket = kPointerTicketMask, .stage = 7, .leg = 3}));
}

// Each reason maps to the code of the first word test that matches it, and text that matches no
// test maps to 9.
TEST(PointerKeys, RefusalCodesComeFromTheFirstMatchingWord) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"ProtectionPolicyRejected: TooClose", 1},
      {"[BrokerRejected: InvalidSide]", 2},
      {"[BrokerRejected: Frozen]", 3},
      {"InvalidPrice", 4},
      {"InvalidTriggerPrice: TooClose", 1},  // TooClose is tested first
      {"InvalidTriggerPrice", 4},
      {"[BrokerRejected: NoIntent]", 5},
      {"PositionNotFound", 9},
      {"", 9},
  };
  for (const auto& [reason, code] : cases) EXPECT_EQ(refusal_code_of(reason), code) << reason;
}

// A chart report changes only the pending state. Confirmation writes the level to the position,
// then clears the leg and the active pointer and leaves the refusal code at 0.
TEST_F(PointerLevels, AChartReportRecordsALegThatAConfirmationApplies) {
  const std::uint64_t t = buy();
  EXPECT_TRUE(report(chart_pointer_key(t, true), 1.0990));
  EXPECT_EQ(leg(t, true), 1.0990);
  EXPECT_EQ(state().active_pointer_ticket, t);
  EXPECT_FALSE(position(t)->sl.has_value());  // only recorded

  EXPECT_TRUE(is_accepted(execute(confirm(t)), t, 1.0990));
  EXPECT_DOUBLE_EQ(position(t)->sl.value_or(0), 1.0990);
  EXPECT_FALSE(leg(t, true).has_value());
  EXPECT_FALSE(state().active_pointer.present());
  EXPECT_EQ(state().modification_refusal_code, 0);
}

// Both reports are still in the channel when the intent runs, so the confirmation must drain them
// before applying legs. The stop report, sent second, is left as last_chart_report.
TEST_F(PointerLevels, AConfirmationFirstTakesTheDragsTheChartStillHasQueued) {
  const std::uint64_t t = buy();
  auto sender = parts_.handle->pointer_report_sender();
  ASSERT_TRUE(sender.try_send({.session_id = 7'000, .ticket = t, .is_sl = false, .price = 1.1040}));
  ASSERT_TRUE(sender.try_send({.session_id = 7'000, .ticket = t, .is_sl = true, .price = 1.09873}));
  bool changed = false;
  const auto r = execute(intent_of(confirm(t)), &changed);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(is_accepted(r, t, 1.1040));  // the take-profit is applied last
  EXPECT_DOUBLE_EQ(position(t)->sl.value_or(0), 1.09873);
  EXPECT_DOUBLE_EQ(position(t)->tp.value_or(0), 1.1040);
  ASSERT_TRUE(state().last_chart_report.has_value());
  EXPECT_EQ(state().last_chart_report->price, 1.09873);
  EXPECT_TRUE(state().pointer_legs.empty());
}

// With no leg recorded the confirmation is refused outright. Each refused leg below keeps the
// position's stop, the leg and the active pointer, so the user can move the line and retry. Cancel
// then clears all of them and zeroes the code.
TEST_F(PointerLevels, ARefusedConfirmationSetsTheCodeAndCancelResetsIt) {
  const std::uint64_t t = buy(1.0, 1.0980);
  EXPECT_EQ(rejection(execute(confirm(t))), "NoPointerPriceReported");

  struct Case {
    double sl_leg;
    const char* refusal;
    std::int32_t code;
  };
  const Case cases[] = {
      {1.1005, "ProtectionPolicyRejected: InvalidSide", 2},  // a buy's stop above the bid
      {-1.0, "InvalidPrice", 4},
      {1e-9, "InvalidPrice", 4},  // rounds to 0, which would remove the stop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    state().pointer_legs[{t, true}] = c.sl_leg;
    state().active_pointer = {
        .key = chart_pointer_key(t, true), .price = c.sl_leg, .leg = PointerLegKind::StopLoss};
    EXPECT_EQ(rejection(execute(confirm(t))), c.refusal);
    EXPECT_EQ(state().modification_refusal_code, c.code);
    EXPECT_EQ(position(t)->sl, 1.0980);
    EXPECT_EQ(leg(t, true), c.sl_leg);
    EXPECT_TRUE(state().active_pointer.present());
  }
  state().pointer_legs[{t, false}] = 1.1050;
  EXPECT_EQ(execute(act::CancelPointerLevels{.ticket = t}).outcome, accepted(t, 0.0));
  EXPECT_EQ(state().modification_refusal_code, 0);
  EXPECT_TRUE(state().pointer_legs.empty());
  EXPECT_FALSE(state().active_pointer.present());
  // A missing position is refused whether the level is typed or comes from a stale leg, and
  // neither refusal moves the code off 0.
  EXPECT_EQ(rejection(execute(confirm(5, 1.09))), "PositionNotFound");
  state().pointer_legs[{5, true}] = 1.09;  // a leg whose position is gone (not pruned yet)
  EXPECT_EQ(rejection(execute(confirm(5))), "PositionNotFound");
  EXPECT_EQ(state().modification_refusal_code, 0);
}

TEST_F(PointerLevels, TypedLevelsSetOrRemoveAndNeverRemoveByAccident) {
  const std::uint64_t t = buy(1.0, 1.0980, 1.1030);
  state().pointer_legs[{t, true}] = 1.0970;  // typed levels leave the legs alone

  // Exactly 0 removes a level; absent keeps it.
  auto r = execute(confirm(t, std::nullopt, 0.0));
  EXPECT_EQ(r.outcome, accepted(t, 0.0));
  EXPECT_EQ(position(t)->sl, 1.0980);
  EXPECT_FALSE(position(t)->tp.has_value());
  EXPECT_EQ(leg(t, true), 1.0970);

  // Anything else that is not a positive finite price is refused, the stop kept.
  for (double bad : {-1.0980, kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    state().modification_refusal_code = 0;
    // A bad stop refuses the whole request, so the typed take-profit 1.1040 is not applied either
    // and tp stays removed.
    r = execute(confirm(t, bad, 1.1040));
    EXPECT_EQ(rejection(r), "InvalidPrice");
    EXPECT_EQ(state().modification_refusal_code, 4);
    EXPECT_EQ(position(t)->sl, 1.0980);
    EXPECT_FALSE(position(t)->tp.has_value());
  }

  // A level on the wrong side is the broker's refusal.
  r = execute(confirm(t, 1.1005));
  EXPECT_EQ(rejection(r), "[BrokerRejected: InvalidSide]");
  EXPECT_EQ(state().modification_refusal_code, 2);

  // Success clears the code of 2 left by the refusal above.
  r = execute(confirm(t, 1.097551, 1.1040));
  EXPECT_EQ(r.outcome, accepted(t, 0.0));
  EXPECT_DOUBLE_EQ(position(t)->sl.value_or(0), 1.09755);  // rounded to the tick
  EXPECT_DOUBLE_EQ(position(t)->tp.value_or(0), 1.1040);
  EXPECT_EQ(state().modification_refusal_code, 0);
}

// For this ticket, stages 2 and 4 with leg 2 or 3 record the leg and report a change. Stages 7 and
// 0 record it silently. Leg 4 records nothing and counts as a change only at stage 4, and 0/0 does
// nothing. No case asks for a display refresh.
TEST_F(PointerLevels, ReportsAreHandledByStageAndLeg) {
  const std::uint64_t t = buy();
  struct Case {
    std::uint8_t stage;
    std::uint8_t leg;
    bool changed;
    bool records_leg;
  };
  const Case cases[] = {
      {2, 2, true, true},  {4, 3, true, true},   {7, 2, false, true},  {0, 3, false, true},
      {4, 4, true, false}, {2, 4, false, false}, {0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stage) + "/" + std::to_string(c.leg));
    state().pointer_legs.clear();
    EXPECT_EQ(report(make_pointer_key(t, c.stage, c.leg), 1.0950), c.changed);
    EXPECT_EQ(!state().pointer_legs.empty(), c.records_leg);
    EXPECT_EQ(state().display_refresh_pending, 0u);
  }
}

TEST_F(PointerLevels, ACommittedPriceTheStagingRefusesAsksForTheDisplayAgain) {
  // Unlike every case in the table above, this report on ticket 0 at stage 3 queues exactly one
  // display refresh, aimed at ticket 0.
  EXPECT_TRUE(report(make_pointer_key(0, 3, kLegStopLoss), 1.0950));
  EXPECT_EQ(state().display_refresh_pending, 1u);
  EXPECT_EQ(state().display_refresh_ticket, 0u);
}

TEST_F(PointerLevels, NonFinitePricesAreRefusedAndLegsOfGoneTicketsArePruned) {
  const std::uint64_t t = buy();
  for (double bad : {kNaN, kInf, -kInf}) {
    EXPECT_FALSE(report(chart_pointer_key(t, true), bad));
  }
  EXPECT_TRUE(state().pointer_legs.empty());
  EXPECT_EQ(state().active_pointer_ticket, 0u);

  // Made-up tickets never pile up: each report first drops the legs of tickets that are gone.
  for (std::uint64_t made_up = 1; made_up <= 1'000; ++made_up) {
    // Each report first prunes legs whose ticket has no position, so only the newest made-up leg
    // survives. The next real report then drops that one too, leaving size 1.
    EXPECT_TRUE(report(make_pointer_key(made_up, 2, kLegStopLoss), 1.0950));
  }
  EXPECT_EQ(state().pointer_legs.size(), 1u);
  EXPECT_TRUE(report(chart_pointer_key(t, false), 1.1040));
  EXPECT_EQ(state().pointer_legs.size(), 1u);
  EXPECT_EQ(leg(t, false), 1.1040);

  // Ticket 0 is the staged new order: kept while an order is staged, dropped after.
  const std::uint64_t pending = place_buy_stop();
  state().pointer_legs[{0, true}] = 1.0950;
  state().pointer_legs[{pending, true}] = 1.0990;
  state().staged_order = staged_for(0);
  prune_pointer_legs(state());
  EXPECT_EQ(state().pointer_legs.size(), 3u);
  state().staged_order.reset();
  ASSERT_TRUE(zelk::core::broker_cancel_pending(account(), pending));
  capture_engine_frame(state());
  EXPECT_EQ(state().pointer_legs.size(), 1u);
  ASSERT_EQ(state().frames.newest().pointer_legs.size(), 1u);
  EXPECT_EQ(state().frames.newest().pointer_legs[0].ticket, t);
}

// A drag is recorded under the same key a chart report of that line would use. sync_drag_candidate
// returns true only when the stored candidate differs from the last one it took.
TEST_F(PointerLevels, AHelmdeckDragIsRecordedAsAChartReportOfItsLine) {
  const std::uint64_t t = buy();
  drag(DragCandidate{.target_ticket = t, .is_sl = true, .proposed_price = 1.0960});
  EXPECT_TRUE(sync_drag_candidate(state()));
  EXPECT_EQ(leg(t, true), 1.0960);
  EXPECT_EQ(state().active_pointer_ticket, t);
  EXPECT_EQ(state().active_pointer.key, chart_pointer_key(t, true));
  EXPECT_EQ(state().active_pointer.leg, PointerLegKind::StopLoss);
  EXPECT_EQ(state().last_drag_candidate.key, chart_pointer_key(t, true));

  drag(DragCandidate{.target_ticket = t, .is_sl = false, .proposed_price = 1.1045});
  EXPECT_TRUE(sync_drag_candidate(state()));
  EXPECT_EQ(leg(t, false), 1.1045);
  EXPECT_EQ(state().active_pointer.key, chart_pointer_key(t, false));

  drag(std::nullopt);  // the drag ended
  EXPECT_TRUE(sync_drag_candidate(state()));
  EXPECT_FALSE(state().active_pointer.present());
  EXPECT_FALSE(state().last_drag_candidate.present());
  EXPECT_FALSE(sync_drag_candidate(state()));
  EXPECT_EQ(leg(t, true), 1.0960);  // the legs stay until confirmed or cancelled
}

TEST_F(PointerLevels, SeedingStartsFromTheLevelOrTheConfiguredDistance) {
  // Opened at the ask 1.10010 with its stop 20 points below.
  const std::uint64_t t = buy(1.0, 1.09990);
  set_quote(1.10050, 1.10060);
  EXPECT_EQ(rejection(execute(act::SeedModificationLeg{.ticket = 5, .is_sl = true})),
            "PositionNotFound");

  // The take-profit keeps twice the stop distance, from the current ask.
  auto r = execute(act::SeedModificationLeg{.ticket = t, .is_sl = false});
  EXPECT_TRUE(is_accepted(r, t, 1.10100));
  EXPECT_NEAR(leg(t, false).value_or(0), 1.10100, 1e-12);
  EXPECT_EQ(state().active_pointer_ticket, t);

  // A level the position has is the seed.
  r = execute(act::SeedModificationLeg{.ticket = t, .is_sl = true});
  EXPECT_EQ(r.outcome, accepted(t, 1.09990));
  EXPECT_EQ(leg(t, true), 1.09990);

  // Without a stop: ten spreads or the class minimum below the bid.
  const std::uint64_t bare = sell(1.0);
  r = execute(act::SeedModificationLeg{.ticket = bare, .is_sl = true});
  ASSERT_TRUE(std::holds_alternative<domain::outcomes::Accepted>(r.outcome));
  EXPECT_GT(*leg(bare, true), state().ask);

  set_quote(0, 0);
  EXPECT_EQ(rejection(execute(act::SeedModificationLeg{.ticket = bare, .is_sl = false})),
            "ProtectionPolicyRejected: InvalidPrice");
}

TEST_F(PointerLevels, ProjectionsAreOnePerLivingTicketInTicketOrder) {
  const std::uint64_t low = buy();
  const std::uint64_t high = buy();
  const std::uint64_t closed = buy();
  // The closed ticket still has a leg, yet it gets no projection. Projections follow living
  // positions, ordered by ticket.
  ASSERT_TRUE(zelk::core::broker_close_position(account(), {.ticket = closed, .price = kBid}));
  state().pointer_legs[{high, true}] = 1.0980;
  state().pointer_legs[{low, false}] = 1.1030;
  state().pointer_legs[{high, false}] = 1.1030;
  state().pointer_legs[{closed, true}] = 1.0980;
  const auto projections = build_protection_projections(state());
  ASSERT_EQ(projections.size(), 2u);
  EXPECT_EQ(projections[0].ticket, low);
  EXPECT_EQ(projections[1].ticket, high);
  EXPECT_EQ(projections[1].sl_price, 1.0980);
  EXPECT_LT(projections[1].risk_cash, 0);
  EXPECT_GT(projections[1].reward_cash, 0);
  EXPECT_TRUE(projections[1].rr_ratio.has_value());
  // low has only a take-profit leg, so it has no stop price and no ratio. high has both legs,
  // giving negative risk, positive reward and a ratio.
  EXPECT_FALSE(projections[0].sl_price.has_value());
  EXPECT_FALSE(projections[0].rr_ratio.has_value());
}

TEST_F(PointerLevels, ASellsStopFiftyPointsAboveTheEntryIsMinusFivePips) {
  const std::uint64_t t = sell();  // at the bid 1.10000
  // The sell entered at 1.10000 with a stop leg at 1.10050, 50 points against the position, which
  // the projection reports as -5 pips. risk_pct is |risk_cash| taken as a percentage of 100 000.
  state().pointer_legs[{t, true}] = 1.10050;
  const auto projections = build_protection_projections(state());
  ASSERT_EQ(projections.size(), 1u);
  const auto& p = projections[0];
  EXPECT_EQ(p.entry_price, kBid);
  ASSERT_TRUE(p.sl_pips.has_value());
  EXPECT_NEAR(*p.sl_pips, -5.0, 1e-9);
  EXPECT_LT(p.risk_cash, 0);
  EXPECT_NEAR(p.risk_pct, std::fabs(p.risk_cash) / 100'000 * 100, 1e-12);
  EXPECT_FALSE(p.tp_pips.has_value());
}

}  // namespace
}  // namespace velmora::engine
