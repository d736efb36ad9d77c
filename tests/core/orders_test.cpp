/*
 * Tests the core's broker functions on a fixture account: market and pending orders, partial, full
 * and blanket closes, stop changes, the level checks and their repair, tick rounding and ticket
 * exhaustion. Most tests build a fresh BrokerAccount per case, seed it with broker_restore or a
 * first order, make one broker call and compare its std::expected result through error_of with a
 * table entry. Refused calls are also checked to leave positions, pending orders, deals, figures
 * and the ticket counter as they were. Several tests scan a whole price grid rather than a few
 * hand-picked prices, so a rounding or tolerance rule is checked at every price.
 */
#include "zelk_core/orders.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <vector>

#include "tests/core/broker_fixture.hpp"
#include "zelk_core/instruments.hpp"

namespace zelk::core {
namespace {

using namespace zelk::core::fixture;
using E = BrokerErrorKind;

// Non-finite inputs that every price and volume check must refuse as InvalidPrice or
// InvalidVolume.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Short aliases keep each row of the case tables on one line.
constexpr auto Buy = VirtualOrderType::Buy;
constexpr auto Sell = VirtualOrderType::Sell;
constexpr auto SL = LevelKind::StopLoss;
constexpr auto TP = LevelKind::TakeProfit;

// One fixed instant for every request, so open times and deal times can be compared exactly
// instead of depending on the clock.
const std::int64_t kT = utc_ms(2024, 1, 8, 10);

// Opens a market order on account a with seconds and milliseconds taken from the same kT, so the
// two time fields always agree; it returns the new ticket or the refusal kind.
std::expected<std::uint64_t, BrokerErrorKind> open(BrokerAccount& a, VirtualOrderType side,
                                                   double volume, double price, double sl,
                                                   double tp, double bid, double ask,
                                                   std::string_view symbol = "EURUSD") {
  // Fields not named here, such as any comment or magic number, keep their default values.
  return broker_open_order(a, {.symbol = symbol,
                               .side = side,
                               .volume = volume,
                               .price = price,
                               .stop_loss = sl,
                               .take_profit = tp,
                               .seconds = secs(kT),
                               .time_msc = kT,
                               .bid = bid,
                               .ask = ask});
}

// Turns any expected-like result into an optional error: nullopt for success, otherwise the error
// kind. Success and every refusal can then be compared with one table column in a single
// EXPECT_EQ.
std::optional<BrokerErrorKind> error_of(const auto& result) {
  if (result) return std::nullopt;
  return result.error();
}

// broker_error_name must return each listed kind's enumerator spelled as text, so log messages can
// be matched against the enum.
TEST(BrokerErrors, Names) {
  const std::pair<E, const char*> names[] = {
      {E::InvalidSide, "InvalidSide"},
      {E::TooClose, "TooClose"},
      {E::Frozen, "Frozen"},
      {E::InvalidPrice, "InvalidPrice"},
      {E::InvalidVolume, "InvalidVolume"},
      {E::NoIntent, "NoIntent"},
      {E::InsufficientMargin, "InsufficientMargin"},
      {E::MarginUnavailable, "MarginUnavailable"},
      {E::TicketsExhausted, "TicketsExhausted"},
  };
  // Structured binding copies each pair; the const char* is compared to the returned name by
  // content.
  for (auto [kind, name] : names) EXPECT_EQ(broker_error_name(kind), name);
}

// Every case starts from a 10000 account, so the only thing that varies is the request.
TEST(BrokerOpenOrder, RefusalsInCheckOrder) {
  // A row with expect set to nullopt must open; otherwise it must fail with that kind. Rows that
  // carry two faults pin the order of the checks: in "volume first" both the volume (0.015, off
  // the step) and the price (0) are bad, and InvalidVolume wins. "0.29 lots" guards the step check
  // against 0.29 / 0.01 coming out just under 29 in binary. The SL rows put the level 1, 0.5 and 0
  // points under the bid of 1.10000: one point passes, half a point is TooClose and zero is
  // InvalidSide.
  struct Case {
    const char* what;
    VirtualOrderType side;
    double volume, price, sl, tp, bid, ask;
    std::optional<E> expect;
  } cases[] = {
      {"plain buy", Buy, 0.1, 1.1, 0, 0, 1.1, 1.1, std::nullopt},
      {"0.29 lots despite 28.999...", Buy, 0.29, 1.1, 0, 0, 1.1, 1.1, std::nullopt},
      {"off the step", Buy, 0.015, 1.1, 0, 0, 1.1, 1.1, E::InvalidVolume},
      {"below minimum", Buy, 0.001, 1.1, 0, 0, 1.1, 1.1, E::InvalidVolume},
      {"above maximum", Buy, 100.01, 1.1, 0, 0, 1.1, 1.1, E::InvalidVolume},
      {"NaN volume", Buy, kNaN, 1.1, 0, 0, 1.1, 1.1, E::InvalidVolume},
      {"volume first", Buy, 0.015, 0, 0, 0, 1.1, 1.1, E::InvalidVolume},
      {"zero price", Buy, 0.1, 0, 0, 0, 1.1, 1.1, E::InvalidPrice},
      {"infinite price", Buy, 0.1, kInf, 0, 0, 1.1, 1.1, E::InvalidPrice},
      // Stop loss against bid 1.10000 with tol 0.9 point.
      {"SL one point away", Buy, 0.1, 1.1, 1.09999, 0, 1.1, 1.10002, std::nullopt},
      {"SL half a point away", Buy, 0.1, 1.1, 1.099995, 0, 1.1, 1.10002, E::TooClose},
      {"SL at the bid", Buy, 0.1, 1.1, 1.1, 0, 1.1, 1.10002, E::InvalidSide},
      {"SL negative", Buy, 0.1, 1.1, -1, 0, 1.1, 1.10002, E::InvalidPrice},
      {"SL NaN", Buy, 0.1, 1.1, kNaN, 0, 1.1, 1.10002, E::InvalidPrice},
      {"SL with infinite ask", Buy, 0.1, 1.1, 1.09, 0, 1.1, kInf, E::InvalidPrice},
      {"sell SL below ask", Sell, 0.1, 1.1, 1.0999, 0, 1.1, 1.1, E::InvalidSide},
      {"sell SL too close", Sell, 0.1, 1.1, 1.100005, 0, 1.1, 1.1, E::TooClose},
      {"sell SL fine", Sell, 0.1, 1.1, 1.1001, 1.0999, 1.1, 1.1, std::nullopt},
      {"buy TP below bid", Buy, 0.1, 1.1, 0, 1.0999, 1.1, 1.1, E::InvalidSide},
      {"buy TP too close", Buy, 0.1, 1.1, 0, 1.100005, 1.1, 1.1, E::TooClose},
      {"sell TP above ask", Sell, 0.1, 1.1, 0, 1.1001, 1.1, 1.1, E::InvalidSide},
      // No market prices: the order price stands in for both.
      {"no bid and ask", Buy, 0.1, 1.1, 1.0999, 1.1001, 0, 0, std::nullopt},
      {"more margin than free", Buy, 10, 1.1, 0, 0, 1.1, 1.1, E::InsufficientMargin},
  };
  // A fresh account per case keeps a position or ticket from one row out of the next.
  for (const Case& c : cases) {
    BrokerAccount a(eurusd(), 10000, 100);
    auto r = open(a, c.side, c.volume, c.price, c.sl, c.tp, c.bid, c.ask);
    EXPECT_EQ(error_of(r), c.expect) << c.what;
    // A refusal must not draw a ticket: next_ticket has to stay at kFirstTicket, where the freshly
    // built account starts.
    if (c.expect) {
      EXPECT_TRUE(a.positions.empty()) << c.what;
      EXPECT_EQ(a.next_ticket, kFirstTicket) << c.what;
    }
  }
  // An empty symbol is refused with InvalidPrice here, unlike broker_place_pending below, which
  // answers NoIntent.
  BrokerAccount a(eurusd(), 10000, 100);
  EXPECT_EQ(error_of(open(a, Buy, 0.1, 1.1, 0, 0, 1.1, 1.1, "")), E::InvalidPrice);
  // When margin for the instrument cannot be worked out, the open is refused with
  // MarginUnavailable rather than being let through or reported as a shortfall.
  BrokerAccount cross(cross_without_rate(), 10000, 100);
  EXPECT_EQ(error_of(open(cross, Buy, 0.1, 0.85, 0, 0, 0.85, 0.85)), E::MarginUnavailable);
}

// Equity at or below zero blocks every new order, whatever free_margin says.
TEST(BrokerOpenOrder, NonPositiveEquityRefusesWhateverTheMargin) {
  BrokerAccount a(eurusd(), 10000, 100);
  VirtualAccount f = money(10000);
  // Balance is zeroed before the restore, so the figures the account holds are built from a zero
  // balance.
  f.balance = 0;
  broker_restore(a, f, {}, {});
  // free_margin is overwritten after broker_restore, so only an equity check can still produce the
  // refusal.
  a.figures.free_margin = 1e9;  // even with free margin to spare
  EXPECT_EQ(error_of(open(a, Buy, 0.01, 1.1, 0, 0, 1.1, 1.1)), E::InsufficientMargin);
}

// An opened position stores the side, levels, price, time and symbol from the request as given.
TEST(BrokerOpenOrder, KeepsTheLevelsGiven) {
  BrokerAccount a(eurusd(), 10000, 100);
  auto r = open(a, Sell, 0.5, 1.1, 1.102, 0, 1.1, 1.1);
  ASSERT_TRUE(r.has_value());
  const VirtualPosition& p = a.positions[0];
  EXPECT_EQ(p.pos_type, kSell);
  EXPECT_EQ(p.sl, 1.102);
  // A take profit of 0 in the request means no level and is stored as nullopt.
  EXPECT_EQ(p.tp, std::nullopt);
  EXPECT_EQ(p.open_price, 1.1);
  EXPECT_EQ(p.open_time, secs(kT));
  EXPECT_EQ(p.symbol, "EURUSD");
}

// Half of a 0.10-lot buy is closed after a tick at 1.102 has marked it in profit.
TEST(BrokerPartialClose, SplitsProfitSwapAndVolume) {
  BrokerAccount a(eurusd(), 10000, 100);
  VirtualPosition p = position(1'000'004, kBuy, 0.10, 1.1, kT);
  // A swap of -2.0 lets the test see that the deal takes the closed share of the swap, -1.0, and
  // the position keeps the rest.
  p.swap = -2.0;
  broker_restore(a, money(10000), {p}, {});
  broker_on_tick(a, {.bid = 1.102, .ask = 1.102, .seconds = secs(kT), .time_msc = kT});
  // Profit and equity are read after broker_on_tick, so they hold the marked values the partial
  // close has to split.
  const double profit_before = a.positions[0].current_profit;
  const double equity_before = a.figures.equity;

  // The deal draws the ticket after the restored position's own, 1'000'005, and names the position
  // it came from in position_ticket.
  ASSERT_TRUE(broker_partial_close(
      a,
      {.ticket = 1'000'004, .volume = 0.05, .price = 1.102, .seconds = secs(kT), .time_msc = kT}));
  ASSERT_EQ(a.deals.size(), 1u);
  const VirtualDeal& d = a.deals[0];
  EXPECT_EQ(d.close_reason, DealCloseReason::Partial);
  EXPECT_EQ(d.ticket, 1'000'005u);
  EXPECT_EQ(d.position_ticket, 1'000'004u);
  EXPECT_DOUBLE_EQ(d.volume, 0.05);
  // The closed half carries half of each figure: swap -1.0 of -2.0 and profit 10.0, half of what
  // the tick marked.
  EXPECT_DOUBLE_EQ(d.swap, -1.0);
  EXPECT_NEAR(d.profit, 10.0, 1e-6);
  ASSERT_EQ(a.positions.size(), 1u);
  EXPECT_EQ(a.positions[0].ticket, 1'000'004u);
  EXPECT_DOUBLE_EQ(a.positions[0].volume, 0.05);
  EXPECT_DOUBLE_EQ(a.positions[0].swap, -1.0);
  EXPECT_DOUBLE_EQ(a.positions[0].current_profit, profit_before / 2);
  // Equity stays the same: booking the closed half's profit and swap into the balance does not
  // change the account's value at the same price.
  EXPECT_NEAR(a.figures.equity, equity_before, 1e-9);

  // Nothing to do: unknown ticket, unusable volume, below the minimum volume.
  EXPECT_FALSE(broker_partial_close(
      a, {.ticket = 42, .volume = 0.01, .price = 1.1, .seconds = secs(kT), .time_msc = kT}));
  // A volume of 0 or NaN is as unusable as 0.001, which lies below the minimum lot, and an unknown
  // ticket has nothing to close; each call returns false.
  EXPECT_FALSE(broker_partial_close(
      a, {.ticket = 1'000'004, .volume = 0, .price = 1.1, .seconds = secs(kT), .time_msc = kT}));
  EXPECT_FALSE(broker_partial_close(
      a, {.ticket = 1'000'004, .volume = kNaN, .price = 1.1, .seconds = secs(kT), .time_msc = kT}));
  EXPECT_FALSE(broker_partial_close(
      a,
      {.ticket = 1'000'004, .volume = 0.001, .price = 1.1, .seconds = secs(kT), .time_msc = kT}));
  // None of the four refusals added a deal.
  EXPECT_EQ(a.deals.size(), 1u);

  // The whole remaining volume: one Manual deal.
  ASSERT_TRUE(broker_partial_close(
      a,
      {.ticket = 1'000'004, .volume = 0.05, .price = 1.102, .seconds = secs(kT), .time_msc = kT}));
  // Asking for all that is left closes the position outright; the deal is then Manual, not
  // Partial, and takes the whole remaining swap.
  EXPECT_TRUE(a.positions.empty());
  ASSERT_EQ(a.deals.size(), 2u);
  EXPECT_EQ(a.deals[1].close_reason, DealCloseReason::Manual);
  EXPECT_DOUBLE_EQ(a.deals[1].swap, -1.0);
}

// A partial close must leave a position that could have been opened: at least the minimum
// volume and on the volume step.
TEST(BrokerPartialClose, RemainderMustBeATradableVolume) {
  // Each row closes volume out of a position of held lots. Rows with expect set must be refused
  // and leave left equal to held. The remainder must be at least the minimum lot and on the step:
  // 0.10 - 0.095 leaves 0.005 and is refused. A request above what is held, 0.15 of 0.10, closes
  // everything. 0.3 - 0.1 is 0.19999999999999998 in binary but must be stored as 0.2 exactly.
  struct Case {
    double held;
    double volume;
    std::optional<E> expect;
    double left;  // exactly: the remainder is stored on the step's decimals
  } cases[] = {
      {0.10, 0.05, std::nullopt, 0.05},
      {0.10, 0.09, std::nullopt, 0.01},
      {0.10, 0.095, E::InvalidVolume, 0.10},
      {0.10, 0.099, E::InvalidVolume, 0.10},
      {0.10, 0.015, E::InvalidVolume, 0.10},
      {0.10, 0.005, E::InvalidVolume, 0.10},
      {0.10, 0.10, std::nullopt, 0.0},
      {0.10, 0.15, std::nullopt, 0.0},
      {0.10, kNaN, E::InvalidVolume, 0.10},
      // Differences that are a whole step short in binary: 0.03 - 0.02 is 0.0099999...
      {0.03, 0.02, std::nullopt, 0.01},
      {0.11, 0.10, std::nullopt, 0.01},
      {0.07, 0.01, std::nullopt, 0.06},
      {0.3, 0.1, std::nullopt, 0.2},
      {0.03, 0.025, E::InvalidVolume, 0.03},
  };
  // SCOPED_TRACE tags every failure in the loop with the row's volume and holding.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.volume << " of " << c.held);
    BrokerAccount a(eurusd(), 10000, 100);
    broker_restore(a, money(10000), {position(1'000'001, kBuy, c.held, 1.1, kT)}, {});
    // The figures are copied before the call so that a refusal can be checked to change none of
    // them.
    const VirtualAccount before = a.figures;
    const auto r = broker_partial_close(a, {.ticket = 1'000'001,
                                            .volume = c.volume,
                                            .price = 1.1,
                                            .seconds = secs(kT),
                                            .time_msc = kT});
    EXPECT_EQ(error_of(r), c.expect);
    EXPECT_EQ(a.deals.size(), c.expect ? 0u : 1u);
    // A fully closed position has left the list, which counts as a remainder of 0.0. The exact
    // comparison fails on any binary leftover such as 0.009999999999999995.
    EXPECT_EQ(a.positions.empty() ? 0.0 : a.positions[0].volume, c.left);
    if (c.expect) {
      // A refusal leaves the account figures untouched, compared field by field through the
      // struct's equality.
      EXPECT_EQ(a.figures, before);
    }
  }
  BrokerAccount a(eurusd(), 10000, 100);
  broker_restore(a, money(10000), {position(1'000'001, kBuy, 0.10, 1.1, kT)}, {});
  // In the std::expected form an unknown ticket is NoIntent and a NaN price is InvalidPrice, where
  // the earlier calls were only tested for false.
  EXPECT_EQ(
      error_of(broker_partial_close(
          a, {.ticket = 42, .volume = 0.05, .price = 1.1, .seconds = secs(kT), .time_msc = kT})),
      E::NoIntent);
  EXPECT_EQ(error_of(broker_partial_close(a, {.ticket = 1'000'001,
                                              .volume = 0.05,
                                              .price = kNaN,
                                              .seconds = secs(kT),
                                              .time_msc = kT})),
            E::InvalidPrice);
}

// Positions are restored out of ticket order, so only sorting can produce the ascending order the
// deals show.
TEST(BrokerCloseAll, AscendingTicketsAndNoPendingLeft) {
  BrokerAccount a(eurusd(), 10000, 100);
  // Ticket 1'000'005 is listed before 1'000'002.
  broker_restore(
      a, money(10000),
      {position(1'000'005, kBuy, 0.1, 1.1, kT), position(1'000'002, kSell, 0.1, 1.1, kT)}, {});
  ASSERT_TRUE(broker_place_pending(a, {.symbol = "EURUSD",
                                       .side = Buy,
                                       .kind = PendingKind::Limit,
                                       .volume = 0.1,
                                       .trigger = 1.09,
                                       .seconds = secs(kT),
                                       .time_msc = kT,
                                       .bid = 1.1,
                                       .ask = 1.1001}));
  // broker_close_all returns how many positions it closed; it also removes the pending limit order
  // placed above, which is not counted.
  EXPECT_EQ(broker_close_all(a, {.bid = 1.1, .ask = 1.1002, .seconds = secs(kT), .time_msc = kT},
                             DealCloseReason::ChallengeBreach),
            2u);
  ASSERT_EQ(a.deals.size(), 2u);
  EXPECT_EQ(a.deals[0].position_ticket, 1'000'002u);
  EXPECT_EQ(a.deals[0].close_price, 1.1002);  // a sell closes at the ask
  EXPECT_EQ(a.deals[1].position_ticket, 1'000'005u);
  EXPECT_EQ(a.deals[1].close_price, 1.1);
  EXPECT_EQ(a.deals[1].close_reason, DealCloseReason::ChallengeBreach);
  // Close-all leaves no pending order behind, so none can fire after a breach.
  EXPECT_TRUE(a.pending_orders.empty());
  // A second call finds nothing open and returns 0.
  EXPECT_EQ(broker_close_all(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(kT), .time_msc = kT},
                             DealCloseReason::Manual),
            0u);
}

// A position 10,000 down must not close at a price that books no loss: every close refuses a
// price that is not positive and finite, and changes nothing.
TEST(BrokerClose, RefusesPricesThatAreNotPositiveFinite) {
  // Builds the same book each time: one lot bought at 1.2, marked at 1.1, so equity falls from
  // 50000 to 40000, plus one pending limit order that a refused close must not remove.
  const auto losing_book = [] {
    BrokerAccount a(eurusd(), 50000, 100);
    // 1.0 lot at 1.2 against a bid of 1.1 is the 10,000 loss the comment above the test refers to.
    broker_restore(a, money(50000), {position(1'000'001, kBuy, 1.0, 1.2, kT)}, {});
    EXPECT_TRUE(broker_place_pending(a, {.symbol = "EURUSD",
                                         .side = Buy,
                                         .kind = PendingKind::Limit,
                                         .volume = 0.1,
                                         .trigger = 1.05,
                                         .seconds = secs(kT),
                                         .time_msc = kT,
                                         .bid = 1.1,
                                         .ask = 1.1}));
    // The tick marks the position to market; without it equity would still show 50000.
    broker_on_tick(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(kT), .time_msc = kT});
    EXPECT_NEAR(a.figures.equity, 40000, 1e-6);
    return a;
  };
  // Zero, a negative price, NaN and both infinities; each of them must be refused by every close
  // path.
  for (double bad : {0.0, -1.0, kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    const BrokerAccount before = losing_book();
    // Compares against a freshly built book; a close call must not even record a deal.
    const auto unchanged = [&](const BrokerAccount& a) {
      EXPECT_EQ(a.figures, before.figures);
      EXPECT_EQ(a.positions, before.positions);
      EXPECT_EQ(a.pending_orders, before.pending_orders);
      EXPECT_TRUE(a.deals.empty());
    };
    // A second identical book is the one the close calls act on.
    BrokerAccount a = losing_book();
    EXPECT_FALSE(broker_close_position(a, {.ticket = 1'000'001,
                                           .price = bad,
                                           .seconds = secs(kT),
                                           .time_msc = kT,
                                           .reason = DealCloseReason::Manual}));
    unchanged(a);
    // A partial close is tried for half the volume and for all of it, since a partial close of the
    // full volume goes down the full-close path.
    EXPECT_FALSE(broker_partial_close(
        a,
        {.ticket = 1'000'001, .volume = 0.5, .price = bad, .seconds = secs(kT), .time_msc = kT}));
    EXPECT_FALSE(broker_partial_close(
        a,
        {.ticket = 1'000'001, .volume = 1.0, .price = bad, .seconds = secs(kT), .time_msc = kT}));
    unchanged(a);
    // One bad quote is enough to refuse the whole close-all, even a bad ask when the only position
    // is a buy that closes at the bid; the pending order must survive too.
    for (auto [bid, ask] : {std::pair{bad, 1.1}, std::pair{1.1, bad}}) {
      EXPECT_EQ(broker_close_all(a, {.bid = bid, .ask = ask, .seconds = secs(kT), .time_msc = kT},
                                 DealCloseReason::ChallengeBreach),
                0u);
      unchanged(a);
    }
  }
  // Without positions no price is needed: close-all still deletes the pending orders.
  BrokerAccount a(eurusd(), 50000, 100);
  ASSERT_TRUE(broker_place_pending(a, {.symbol = "EURUSD",
                                       .side = Buy,
                                       .kind = PendingKind::Limit,
                                       .volume = 0.1,
                                       .trigger = 1.05,
                                       .seconds = secs(kT),
                                       .time_msc = kT,
                                       .bid = 1.1,
                                       .ask = 1.1}));
  // With no positions, close-all needs no quote: NaN bid and ask still delete the pending order
  // and 0 positions are closed.
  EXPECT_EQ(broker_close_all(a, {.bid = kNaN, .ask = kNaN, .seconds = secs(kT), .time_msc = kT},
                             DealCloseReason::Manual),
            0u);
  EXPECT_TRUE(a.pending_orders.empty());
}

// The open position is a 0.1-lot buy at 1.1; its stop and target are closed against the bid.
TEST(BrokerModifyStops, FrozenLevelsAndChecks) {
  // cur_sl and cur_tp are the levels already on the position, 0 meaning none; new_sl and new_tp
  // are the requested levels, 0 meaning remove. The freeze rows put the bid 5, 0.5, 1 and 1.5
  // points from the existing level of 1.09995: at one point or less the position is Frozen, even
  // when the request only removes levels.
  struct Case {
    const char* what;
    double cur_sl, cur_tp, new_sl, new_tp, bid, ask;
    std::optional<E> expect;
  } cases[] = {
      {"five points away", 1.09995, 0, 1.0999, 0, 1.10000, 1.10002, std::nullopt},
      {"half a point away", 1.09995, 0, 1.0999, 0, 1.099955, 1.10002, E::Frozen},
      {"frozen whatever the levels", 1.09995, 0, 0, 0, 1.09996, 1.1, E::Frozen},
      {"a point and a half away", 1.09995, 0, 1.0999, 0, 1.099965, 1.1, std::nullopt},
      {"target within a point", 0, 1.1001, 0, 1.1005, 1.100095, 1.1001, E::Frozen},
      {"remove both", 1.09, 1.2, 0, 0, 1.1, 1.1, std::nullopt},
      {"SL above the bid", 0, 0, 1.1001, 0, 1.1, 1.1, E::InvalidSide},
      {"SL at the bid", 0, 0, 1.1, 0, 1.1, 1.1, E::InvalidSide},
      {"SL too close", 0, 0, 1.099995, 0, 1.1, 1.1, E::TooClose},
      {"TP below the bid", 0, 0, 0, 1.0999, 1.1, 1.1, E::InvalidSide},
      {"SL without market", 0, 0, 1.09, 0, 0, 1.1, E::InvalidPrice},
      {"negative TP", 0, 0, 0, -1.2, 1.1, 1.1, E::InvalidPrice},
  };
  for (const Case& c : cases) {
    BrokerAccount a(eurusd(), 10000, 100);
    VirtualPosition p = position(1'000'001, kBuy, 0.1, 1.1, kT);
    // Zero in the table means leave the level as position() set it.
    if (c.cur_sl) p.sl = c.cur_sl;
    if (c.cur_tp) p.tp = c.cur_tp;
    broker_restore(a, money(10000), {p}, {});
    auto r = broker_modify_stops(a, {.ticket = 1'000'001,
                                     .stop_loss = c.new_sl,
                                     .take_profit = c.new_tp,
                                     .bid = c.bid,
                                     .ask = c.ask});
    EXPECT_EQ(error_of(r), c.expect) << c.what;
    // On success a zero request removes the level (nullopt) and any other value is stored as
    // given.
    if (!c.expect) {
      EXPECT_EQ(a.positions[0].sl, c.new_sl ? std::optional(c.new_sl) : std::nullopt) << c.what;
      EXPECT_EQ(a.positions[0].tp, c.new_tp ? std::optional(c.new_tp) : std::nullopt) << c.what;
    } else {
      // A refusal leaves the stop loss as restored.
      EXPECT_EQ(a.positions[0].sl, p.sl) << c.what;
    }
  }
  BrokerAccount a(eurusd(), 10000, 100);
  // An unknown ticket is NoIntent; the account has no positions yet.
  EXPECT_EQ(error_of(broker_modify_stops(a, {.ticket = 7, .bid = 1.1, .ask = 1.1})), E::NoIntent);

  // A sell measures against the ask.
  broker_restore(a, money(10000), {position(1'000'001, kSell, 0.1, 1.1, kT)}, {});
  // For a sell the stop must lie above the ask of 1.1002 and the target below it; 1.1003 and
  // 1.0990 both pass.
  EXPECT_TRUE(broker_modify_stops(a, {.ticket = 1'000'001,
                                      .stop_loss = 1.1003,
                                      .take_profit = 1.0990,
                                      .bid = 1.1,
                                      .ask = 1.1002}));
  // A stop placed exactly on the ask is on the wrong side and is refused as InvalidSide. The
  // target is left out here, so it is 0.
  EXPECT_EQ(error_of(broker_modify_stops(
                a, {.ticket = 1'000'001, .stop_loss = 1.1002, .bid = 1.1, .ask = 1.1002})),
            E::InvalidSide);
}

// Prices on the point grid one point apart: their raw difference is often a few ulps above
// one point (|1.09996 - 1.09995| = 1.0000000000065512e-05), yet the level is frozen. Two points
// apart it never is.
TEST(BrokerModifyStops, FrozenAtExactlyOnePointOnTheGrid) {
  // A three-digit copy of the fixture instrument, so the same scan runs on a grid of a different
  // scale.
  ConversionContext yen = eurusd();
  yen.point = 0.001;
  yen.tick_size = 0.001;
  yen.digits = 3;
  // Each grid lists its prices as integers k from first up to, but not including, last, divided by
  // scale: 6000 prices in each grid.
  struct Grid {
    const char* what;
    ConversionContext instrument;
    double scale;  // prices are k / scale
    std::int64_t first, last;
  } grids[] = {
      {"5 digits", eurusd(), 1e5, 105'000, 111'000},
      {"3 digits", yen, 1e3, 100'000, 106'000},
  };
  // sign puts the level below the closing price for a buy stop and a sell target, above it
  // otherwise.
  struct Level {
    const char* what;
    velmora::domain::VirtualOrderType side;
    bool is_sl;
    int sign;  // where the level lies from the closing side: -1 below, +1 above
  } levels[] = {{"buy SL", kBuy, true, -1},
                {"buy TP", kBuy, false, +1},
                {"sell SL", kSell, true, +1},
                {"sell TP", kSell, false, -1}};
  // Two grids, four levels and two distances give 16 scans, each with its own count of wrong
  // answers.
  for (const Grid& g : grids) {
    for (const Level& l : levels) {
      for (int points : {1, 2}) {
        std::int64_t wrong = 0;
        double example_market = 0, example_level = 0;
        // For each price the level sits exactly points grid steps from the market, built from
        // integers so no rounding creeps into the input.
        for (std::int64_t k = g.first; k < g.last; ++k) {
          const double market = static_cast<double>(k) / g.scale;
          const double level = static_cast<double>(k + l.sign * points) / g.scale;
          BrokerAccount a(g.instrument, 10000, 100);
          VirtualPosition p = position(1'000'001, l.side, 0.1, 1.1, kT);
          (l.is_sl ? p.sl : p.tp) = level;
          // The position is appended directly, with the level already set, before the modify call.
          a.positions.push_back(p);
          // The request carries no new levels, so whether the level is frozen is the only thing
          // this call is testing.
          const auto r =
              broker_modify_stops(a, {.ticket = 1'000'001, .bid = market, .ask = market});
          // Only Frozen is looked for; two points away the call may succeed or fail for some other
          // reason without counting as wrong.
          const bool frozen = error_of(r) == E::Frozen;
          // One point away must always be frozen and two points away never; the first mismatch is
          // kept as an example for the failure message.
          if (frozen != (points == 1)) {
            if (wrong++ == 0) example_market = market, example_level = level;
          }
        }
        // setprecision(17) prints the example prices with enough digits to tell neighbouring
        // doubles apart.
        EXPECT_EQ(wrong, 0) << g.what << ", " << l.what << ", " << points << " point(s), e.g. "
                            << std::setprecision(17) << example_level << " vs " << example_market;
      }
    }
  }
}

// Every row places against a bid of 1.1000 and an ask of 1.1002, and its expectation also counts
// the pending orders stored afterwards.
TEST(BrokerPending, PlaceChecks) {
  using K = PendingKind;
  // A buy limit must lie below the ask and a buy stop above it; a sell limit above the bid and a
  // sell stop below it. The stop loss and take profit are measured from the trigger, not the
  // market: "buy SL above trigger" fails although 1.0995 lies below the ask. 1.100205 is half a
  // point above the ask and so TooClose.
  struct Case {
    const char* what;
    VirtualOrderType side;
    PendingKind kind;
    double volume, trigger, sl, tp;
    std::optional<E> expect;
  } cases[] = {
      // Market at bid 1.1000 / ask 1.1002.
      {"buy limit below ask", Buy, K::Limit, 0.1, 1.0990, 1.0980, 1.1010, std::nullopt},
      {"buy limit above ask", Buy, K::Limit, 0.1, 1.1010, 0, 0, E::InvalidSide},
      {"buy stop at the ask", Buy, K::Stop, 0.1, 1.1002, 0, 0, E::InvalidSide},
      {"buy stop too close", Buy, K::Stop, 0.1, 1.100205, 0, 0, E::TooClose},
      {"sell limit above bid", Sell, K::Limit, 0.1, 1.1010, 1.1020, 1.1000, std::nullopt},
      {"sell stop above bid", Sell, K::Stop, 0.1, 1.1010, 0, 0, E::InvalidSide},
      {"buy SL above trigger", Buy, K::Limit, 0.1, 1.0990, 1.0995, 0, E::InvalidSide},
      {"sell TP too close", Sell, K::Limit, 0.1, 1.1010, 0, 1.100995, E::TooClose},
      {"negative SL", Buy, K::Limit, 0.1, 1.0990, -1, 0, E::InvalidPrice},
      {"zero trigger", Buy, K::Limit, 0.1, 0, 0, 0, E::InvalidPrice},
      {"NaN trigger", Buy, K::Limit, 0.1, kNaN, 0, 0, E::InvalidPrice},
      {"below minimum volume", Buy, K::Limit, 0.001, 1.0990, 0, 0, E::InvalidVolume},
      // The market-order volume rules hold for pending orders too.
      {"above maximum volume", Buy, K::Limit, 150, 1.0990, 0, 0, E::InvalidVolume},
      {"off the volume step", Buy, K::Limit, 0.015, 1.0990, 0, 0, E::InvalidVolume},
  };
  // Each row gets a fresh account, so the count of pending orders reflects that row alone.
  for (const Case& c : cases) {
    BrokerAccount a(eurusd(), 10000, 100);
    auto r = broker_place_pending(a, {.symbol = "EURUSD",
                                      .side = c.side,
                                      .kind = c.kind,
                                      .volume = c.volume,
                                      .trigger = c.trigger,
                                      .stop_loss = c.sl,
                                      .take_profit = c.tp,
                                      .seconds = secs(kT),
                                      .time_msc = kT,
                                      .bid = 1.1000,
                                      .ask = 1.1002});
    EXPECT_EQ(error_of(r), c.expect) << c.what;
    // A refusal stores nothing; a success stores exactly one order.
    EXPECT_EQ(a.pending_orders.size(), c.expect ? 0u : 1u) << c.what;
  }
  BrokerAccount a(eurusd(), 10000, 100);
  // An empty symbol is NoIntent for a pending order.
  EXPECT_EQ(error_of(broker_place_pending(a, {.symbol = "",
                                              .side = Buy,
                                              .kind = K::Limit,
                                              .volume = 0.1,
                                              .trigger = 1.09,
                                              .seconds = secs(kT),
                                              .time_msc = kT,
                                              .bid = 1.1,
                                              .ask = 1.1})),
            E::NoIntent);
  // A NaN bid is refused even for a buy limit, whose trigger is measured against the ask; both
  // quotes must be valid.
  EXPECT_EQ(error_of(broker_place_pending(a, {.symbol = "EURUSD",
                                              .side = Buy,
                                              .kind = K::Limit,
                                              .volume = 0.1,
                                              .trigger = 1.09,
                                              .seconds = secs(kT),
                                              .time_msc = kT,
                                              .bid = kNaN,
                                              .ask = 1.1})),
            E::InvalidPrice);
  // A sell stop at 1.09 lies below the bid of 1.1, and its stop loss of 1.095 lies above the
  // trigger.
  auto ticket = broker_place_pending(a, {.symbol = "EURUSD",
                                         .side = Sell,
                                         .kind = K::Stop,
                                         .volume = 0.3,
                                         .trigger = 1.09,
                                         .stop_loss = 1.095,
                                         .seconds = secs(kT),
                                         .time_msc = kT,
                                         .bid = 1.1,
                                         .ask = 1.1});
  ASSERT_TRUE(ticket.has_value());
  const VirtualPendingOrder& o = a.pending_orders[0];
  EXPECT_EQ(o.ticket, *ticket);
  EXPECT_EQ(o.order_type, kSell);
  EXPECT_EQ(o.kind, K::Stop);
  EXPECT_EQ(o.sl, 1.095);
  EXPECT_EQ(o.tp, std::nullopt);
  EXPECT_EQ(o.created_time_msc, kT);
  // Placing a pending order opens no position and takes no margin; margin is only taken once it
  // triggers.
  EXPECT_TRUE(a.positions.empty());  // no margin is taken before the trigger
  EXPECT_EQ(a.figures.margin, 0.0);
}

// One buy stop at 1.1010 with SL 1.1000 and TP 1.1030 is modified repeatedly; each row works on
// what the previous rows left.
TEST(BrokerPending, ModifyAndCancel) {
  BrokerAccount a(eurusd(), 10000, 100);
  auto ticket = broker_place_pending(a, {.symbol = "EURUSD",
                                         .side = Buy,
                                         .kind = PendingKind::Stop,
                                         .volume = 0.1,
                                         .trigger = 1.1010,
                                         .stop_loss = 1.1000,
                                         .take_profit = 1.1030,
                                         .seconds = secs(kT),
                                         .time_msc = kT,
                                         .bid = 1.1000,
                                         .ask = 1.1002});
  ASSERT_TRUE(ticket.has_value());
  // Every refused row must leave the trigger at 1.1010; only the last row moves the order. Rows
  // include 1.1001, below the ask of 1.1002 and so on the wrong side, and 1.100205, half a point
  // above it.
  struct Case {
    const char* what;
    double trigger, sl, tp;
    std::optional<E> expect;
  } cases[] = {
      {"zero trigger", 0, 0, 0, E::InvalidPrice},  // would fire on the next tick
      {"infinite trigger", kInf, 0, 0, E::InvalidPrice},
      {"stop below the ask", 1.1001, 0, 0, E::InvalidSide},
      {"stop too close", 1.100205, 0, 0, E::TooClose},
      {"SL above the trigger", 1.1020, 1.1025, 0, E::InvalidSide},
      {"TP below the trigger", 1.1020, 0, 1.1015, E::InvalidSide},
      {"moved with new levels", 1.1020, 1.1010, 1.1040, std::nullopt},
  };
  // The quotes stay at 1.1000/1.1002 for every row, so a stop trigger must stay above 1.1002.
  for (const Case& c : cases) {
    auto r = broker_modify_pending(a, {.ticket = *ticket,
                                       .trigger = c.trigger,
                                       .stop_loss = c.sl,
                                       .take_profit = c.tp,
                                       .bid = 1.1000,
                                       .ask = 1.1002});
    EXPECT_EQ(error_of(r), c.expect) << c.what;
    // A refusal keeps the original trigger.
    if (c.expect) {
      EXPECT_EQ(a.pending_orders[0].trigger_price, 1.1010) << c.what;
    }
  }
  // The last row moved the trigger to 1.1020 and replaced both levels.
  EXPECT_EQ(a.pending_orders[0].trigger_price, 1.1020);
  EXPECT_EQ(a.pending_orders[0].sl, 1.1010);
  EXPECT_EQ(a.pending_orders[0].tp, 1.1040);
  // A modify that leaves out the stop loss and take profit sends 0 for both, which clears them.
  EXPECT_TRUE(
      broker_modify_pending(a, {.ticket = *ticket, .trigger = 1.1020, .bid = 1.1, .ask = 1.1002}));
  EXPECT_EQ(a.pending_orders[0].sl, std::nullopt);
  EXPECT_EQ(
      error_of(broker_modify_pending(a, {.ticket = 99, .trigger = 1.2, .bid = 1.1, .ask = 1.1})),
      E::NoIntent);

  // Cancelling an unknown ticket fails, and cancelling the same ticket twice fails the second
  // time.
  EXPECT_FALSE(broker_cancel_pending(a, 99));
  EXPECT_TRUE(broker_cancel_pending(a, *ticket));
  EXPECT_TRUE(a.pending_orders.empty());
  EXPECT_FALSE(broker_cancel_pending(a, *ticket));
}

// Runs the two level checks on the same quotes, 1.1 bid and 1.1002 ask.
TEST(LevelChecks, ClosingAndEntrySides) {
  const ConversionContext c = eurusd();
  // entry_side chooses check_order_level, which measures from the entry price (ask for a buy, bid
  // for a sell); otherwise check_stop_level measures from the closing price (bid for a buy, ask
  // for a sell). 1.1001 sits between bid and ask, so a buy stop loss there passes the entry check
  // and a sell stop loss fails the closing check. A level of 0 means no level and always passes.
  struct Case {
    bool entry_side;
    VirtualOrderType side;
    LevelKind kind;
    double bid, ask, level;
    std::optional<E> expect;
  } cases[] = {
      {false, Buy, SL, 1.1, 1.1002, 0, std::nullopt},  // no level
      {false, Buy, SL, 1.1, 1.1002, 1.09999, std::nullopt},
      {false, Buy, SL, 1.1, 1.1002, 1.099995, E::TooClose},
      {false, Buy, SL, 1.1, 1.1002, 1.1, E::InvalidSide},
      {false, Buy, TP, 1.1, 1.1002, 1.1001, std::nullopt},     // target above the bid
      {false, Sell, SL, 1.1, 1.1002, 1.1001, E::InvalidSide},  // sell stop vs the ask
      {false, Sell, TP, 1.1, 1.1002, 1.1001, std::nullopt},
      {true, Buy, SL, 1.1, 1.1002, 1.1001, std::nullopt},  // below the ask
      {true, Buy, TP, 1.1, 1.1002, 1.1001, E::InvalidSide},
      {true, Sell, SL, 1.1, 1.1002, 1.1001, std::nullopt},  // above the bid
      {true, Sell, TP, 1.1, 1.1002, 1.099995, E::TooClose},
      {true, Buy, SL, kNaN, 1.1002, 1.09, E::InvalidPrice},
      {false, Buy, SL, 1.1, 1.1002, -1.09, E::InvalidPrice},
  };
  // The failure message prints the enums as integers, since they have no stream operator here.
  for (const Case& k : cases) {
    const LevelRequest request{
        .side = k.side, .kind = k.kind, .bid = k.bid, .ask = k.ask, .level = k.level};
    // Both checks take the same LevelRequest, so one row can feed either check.
    auto r = k.entry_side ? check_order_level(c, request) : check_stop_level(c, request);
    EXPECT_EQ(error_of(r), k.expect) << k.entry_side << " " << static_cast<int>(k.side) << " "
                                     << static_cast<int>(k.kind) << " " << k.level;
  }
}

// One LevelKind puts a level on the same side in every level function: below the market for a
// buy's stop loss and a sell's take profit, above it otherwise.
TEST(LevelChecks, OneLevelKindMeansTheSameSideEverywhere) {
  // For each side and kind, the level functions must agree on which side of the market it lies.
  const ConversionContext c = eurusd();
  const double bid = 1.1, ask = 1.1002;
  for (VirtualOrderType side : {Buy, Sell}) {
    for (LevelKind kind : {SL, TP}) {
      SCOPED_TRACE(testing::Message()
                   << "side " << static_cast<int>(side) << " kind " << static_cast<int>(kind));
      // below is true for a buy's stop loss and a sell's take profit.
      const bool below = (side == Buy) == (kind == SL);
      // 0.001 is 100 points on this five-digit grid, far beyond any minimum distance, so only the
      // side decides the result.
      const double step = below ? -0.001 : 0.001;
      // closing is the price the position closes at and entry the price it opens at.
      const double closing = side == Buy ? bid : ask;
      const double entry = side == Buy ? ask : bid;
      const auto level = [&](double l) {
        return LevelRequest{.side = side, .kind = kind, .bid = bid, .ask = ask, .level = l};
      };
      EXPECT_EQ(error_of(check_stop_level(c, level(closing + step))), std::nullopt);
      EXPECT_EQ(error_of(check_stop_level(c, level(closing - step))), E::InvalidSide);
      EXPECT_EQ(error_of(check_order_level(c, level(entry + step))), std::nullopt);
      EXPECT_EQ(error_of(check_order_level(c, level(entry - step))), E::InvalidSide);
      // A request on the wrong side is repaired to the right one.
      const double repaired = sanitize_stop_level(c, level(entry - step));
      EXPECT_EQ(repaired < entry, below) << repaired;
      // With no stop loss or multiple given, a distance-based level must land on the same side of
      // the closing price.
      const auto computed = stop_price_from_distance(
          c, {.side = side, .kind = kind, .bid = bid, .ask = ask, .entry = entry});
      ASSERT_TRUE(computed.has_value());
      EXPECT_EQ(*computed < closing, below) << *computed;
    }
  }
}

TEST(LevelChecks, SanitizeRepairsToTwoPoints) {
  ConversionContext c = eurusd();
  struct Case {
    VirtualOrderType side;
    LevelKind kind;
    double bid, ask, requested, expect;
  } cases[] = {
      {Buy, SL, 1.1, 1.1002, 0, 0},
      {Buy, SL, kNaN, 1.1002, 1.09, 0},
      {Buy, SL, 1.1, 1.1002, 1.1005, 1.10018},      // above the ask: ask - 2 points
      {Buy, SL, 1.1, 1.1002, 1.0990000004, 1.099},  // valid: rounded to the tick
      {Buy, TP, 1.1, 1.1002, 1.1, 1.10022},         // target below the ask
      {Sell, SL, 1.1, 1.1002, 1.09, 1.10002},       // sell stop below the bid
      {Sell, TP, 1.1, 1.1002, -3, 1.09998},         // negative: repaired
  };
  // A tolerance of 1e-12 takes up binary noise from adding two points to the quote.
  for (const Case& k : cases) {
    EXPECT_NEAR(
        sanitize_stop_level(
            c, {.side = k.side, .kind = k.kind, .bid = k.bid, .ask = k.ask, .level = k.requested}),
        k.expect, 1e-12)
        << k.requested;
  }
}

// An index whose tick (1.0) is a hundred points (0.01): rounding a level to the tick must move
// it away from the market, or it can land on the wrong side of the entry or on it.
TEST(LevelChecks, SanitizeRoundsAwayFromTheMarketOnCoarseTicks) {
  // The instrument has a tick of 1.0 and a point of 0.01, so rounding a level to the tick can move
  // it a hundred points.
  const ConversionContext us30 = conversion_context_new(*find_instrument("US30"), 1.0, 0.0);
  // Both ASSERTs stop the test if the instrument data does not have this shape, since every
  // expected value relies on it.
  ASSERT_EQ(us30.point, 0.01);
  ASSERT_EQ(us30.tick_size, 1.0);
  // Every row rounds away from the market. A buy stop 35000.55 below an ask of 35000.60 goes down
  // to 35000. A sell stop 35000.45 above a bid of 35000.40 goes up to 35001. With a buy ask of
  // 35001.00, the repair to ask minus 2 points gives 35000.98; nearest rounding would land on the
  // ask, so it drops to 35000.
  struct Case {
    const char* what;
    VirtualOrderType side;
    LevelKind kind;
    double bid, ask, requested, expect;
  } cases[] = {
      {"buy SL just below the ask", Buy, SL, 35000.50, 35000.60, 35000.55, 35000},
      {"buy SL repaired from above the ask", Buy, SL, 35000.50, 35000.60, 35001.5, 35000},
      {"buy SL repair would land on the ask", Buy, SL, 35000.90, 35001.00, 35002, 35000},
      {"buy TP just above the ask", Buy, TP, 35000.50, 35000.60, 35000.65, 35001},
      {"sell SL just above the bid", Sell, SL, 35000.40, 35000.50, 35000.45, 35001},
      {"sell SL repair would land on the bid", Sell, SL, 35000.00, 35000.10, 34999, 35001},
      {"sell TP just below the bid", Sell, TP, 35000.40, 35000.50, 35000.35, 35000},
      {"on the tick already", Buy, SL, 35000.50, 35000.60, 34990, 34990},
  };
  // Results are compared exactly, since on a tick of 1.0 any correct result is a whole number.
  for (const Case& k : cases) {
    EXPECT_EQ(
        sanitize_stop_level(
            us30,
            {.side = k.side, .kind = k.kind, .bid = k.bid, .ask = k.ask, .level = k.requested}),
        k.expect)
        << k.what;
  }

  // Whatever is requested, the level that comes back passes the entry-side check and lies on
  // the tick, for every quote on the point grid.
  int wrong = 0;
  // 300 bids from 35000.00 to 35002.99 in steps of one point.
  for (int cents = 0; cents < 300; ++cents) {
    const double bid = 35000 + cents / 100.0;
    // A three-point spread.
    const double ask = bid + 0.03;
    for (VirtualOrderType side : {Buy, Sell}) {
      for (LevelKind kind : {SL, TP}) {
        const double entry = side == Buy ? ask : bid;
        // Requests on the entry price, 5 points off and 50 points off on either side; both
        // wrong-side and right-side requests are tried.
        for (double requested : {entry, entry - 0.05, entry + 0.05, entry - 0.5, entry + 0.5}) {
          // The returned level has to be valid whatever was asked for.
          const double level = sanitize_stop_level(
              us30, {.side = side, .kind = kind, .bid = bid, .ask = ask, .level = requested});
          // Each result must pass the entry-side check and be a whole number, which is what on the
          // tick means for a tick of 1.0.
          if (!check_order_level(
                  us30, {.side = side, .kind = kind, .bid = bid, .ask = ask, .level = level}) ||
              level != std::round(level)) {
            ++wrong;
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Levels from a distance, measured from entry with the quotes for the spread.
TEST(LevelChecks, StopPriceFromDistance) {
  ConversionContext pair = eurusd();
  // With a two-point spread, the buy stop lies 52 points below an entry of 1.10002 (1.09950) and
  // the buy target 50 points above it (1.10052). With a ten-point spread the sell target is 100
  // points below the entry, ten spreads. Given a stop loss and multiple k, the target is k times
  // the stop distance: 0.001 from 1.10002 times 2 gives 1.10202. At a bid of 0.00010, any stop of
  // tens of points lands below zero and is refused.
  struct Case {
    VirtualOrderType side;
    LevelKind kind;
    double bid, ask, entry, sl, k;
    std::uint32_t profit_mode;
    std::optional<double> price;
    std::optional<E> expect;
  } cases[] = {
      {Buy, SL, 1.10000, 1.10002, 1.10002, 0, 2, 0, 1.09950, std::nullopt},
      {Sell, SL, 1.10000, 1.10002, 1.1, 0, 2, 0, 1.10052, std::nullopt},
      {Buy, TP, 1.10000, 1.10002, 1.10002, 0, 2, 0, 1.10052, std::nullopt},
      {Sell, TP, 1.10000, 1.10010, 0, 0, 2, 0, std::nullopt, E::InvalidPrice},
      // Ten spreads beat the minimum distance.
      {Sell, TP, 1.10000, 1.10010, 1.1, 0, 2, 0, 1.0990, std::nullopt},
      // A target from a stop loss: k times the stop distance.
      {Buy, TP, 1.10000, 1.10002, 1.10002, 1.09902, 2, 0, 1.10202, std::nullopt},
      {Buy, SL, 1.10000, 1.10000, 1.1, 0, 2, 1, 1.0970, std::nullopt},  // 300 points
      {Buy, SL, 1.10000, 1.10000, 1.1, 0, 2, 3, 1.0990, std::nullopt},  // 100 points
      {Buy, SL, 1.10000, 1.10002, 1.1, -1, 2, 0, std::nullopt, E::InvalidPrice},
      {Buy, SL, 0.00010, 0.00010, 0.0001, 0, 2, 0, std::nullopt, E::InvalidPrice},
  };
  // profit_mode is set on the shared context for every row, so no row inherits the previous one.
  for (const Case& c : cases) {
    // Rows with profit_mode 1 and 3 expect 300 and 100 points, where mode 0 gives 50 points.
    pair.profit_mode = c.profit_mode;
    auto r = stop_price_from_distance(pair, {.side = c.side,
                                             .kind = c.kind,
                                             .bid = c.bid,
                                             .ask = c.ask,
                                             .entry = c.entry,
                                             .stop_loss = c.sl,
                                             .take_profit_multiple = c.k});
    EXPECT_EQ(error_of(r), c.expect) << c.bid << "/" << c.ask;
    // The price is only compared when the row expects one and the call returned one; the error
    // check above covers the rest.
    if (c.price && r) {
      EXPECT_NEAR(*r, *c.price, 1e-12) << c.bid << "/" << c.ask;
    }
  }
}

// The double nearest to a price written with `digits` decimals, as the terminal and a saved
// file would read it back.
double as_written(double price, std::uint32_t digits) {
  // 64 characters is plenty for a price printed with the instrument's digits.
  char text[64];
  // %.*f takes the precision as an int, hence the cast from the unsigned digits.
  std::snprintf(text, sizeof text, "%.*f", static_cast<int>(digits), price);
  return std::strtod(text, nullptr);
}

// A multiple of the tick worked out in binary is a few ulps off the price it stands for
// (108574 x 0.00001 is 1.0857400000000001); every rounding hands back the price as written.
TEST(LevelChecks, RoundedPricesAreThePricesAsWrittenWithTheDigits) {
  // Each scan steps by an amount that is not a multiple of the tick, so x lands between ticks.
  // Every rounding of it must be exactly the double read back from its printed form.
  struct Case {
    const char* symbol;
    double first;  // the scan starts here and moves by `by` per price
    double by;
  } cases[] = {
      {"EURUSD", 1.08000, 0.0000137},
      {"USDJPY", 150.000, 0.00137},
      {"XAUUSD", 2000.00, 0.0137},
      {"US30", 35000.0, 1.37},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.symbol);
    const ConversionContext c = conversion_context_new(*find_instrument(k.symbol), 1.0, 0.0);
    int off = 0;
    for (int i = 0; i < 2000; ++i) {
      // x is built from the start price plus i steps, so 2000 prices cover a range of hundreds of
      // ticks for each instrument.
      const double x = k.first + i * k.by;
      for (const double r :
           {round_to_tick(c, x), round_to_tick_away(c, x, true), round_to_tick_away(c, x, false)}) {
        // Nearest rounding and rounding away in both directions are checked the same way.
        if (r != as_written(r, c.digits)) ++off;
      }
    }
    EXPECT_EQ(off, 0);
  }
  const ConversionContext pair = eurusd();
  // 1.0857400000000001 is the binary product the comment above the test names; rounding must
  // return the literal 1.08574.
  EXPECT_EQ(round_to_tick(pair, 1.0857400000000001), 1.08574);
  // 1.085744 is 0.4 of a tick above 1.08574, so nearest rounding goes down.
  EXPECT_EQ(round_to_tick(pair, 1.085744), 1.08574);
  // Levels built from distances are written out the same way.
  int off = 0;
  // Distance-based levels at 2000 bids one point apart, each with a 13-point spread and entry at
  // the bid.
  for (int i = 0; i < 2000; ++i) {
    const double bid = 1.08000 + i * 0.00001;
    for (VirtualOrderType side : {Buy, Sell}) {
      for (LevelKind kind : {SL, TP}) {
        const auto r = stop_price_from_distance(
            pair, {.side = side, .kind = kind, .bid = bid, .ask = bid + 0.00013, .entry = bid});
        // Only computed levels are checked; a refusal does not count as off.
        if (r && *r != as_written(*r, pair.digits)) ++off;
      }
    }
  }
  EXPECT_EQ(off, 0);
}

// The counter is set one below kLastTicket, so one open can still take a ticket.
TEST(BrokerTickets, AnExhaustedCounterRefusesNewOrdersInsteadOfReusingATicket) {
  BrokerAccount a(eurusd(), 10000, 100);
  // After the open takes kLastTicket - 1, only kLastTicket is left, and it is kept for closing
  // that position.
  a.next_ticket = kLastTicket - 1;
  const auto last = open(a, Buy, 0.1, 1.1, 0, 0, 1.1, 1.1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, kLastTicket - 1);
  // tickets_exhausted reports the account as full once the remaining tickets are all needed for
  // closes.
  EXPECT_TRUE(tickets_exhausted(a));

  // Both a market order and a pending order are refused; neither is stored and no ticket is
  // reused.
  EXPECT_EQ(error_of(open(a, Buy, 0.1, 1.1, 0, 0, 1.1, 1.1)), E::TicketsExhausted);
  EXPECT_EQ(error_of(broker_place_pending(a, {.symbol = "EURUSD",
                                              .side = Buy,
                                              .kind = PendingKind::Limit,
                                              .volume = 0.1,
                                              .trigger = 1.09,
                                              .seconds = secs(kT),
                                              .time_msc = kT,
                                              .bid = 1.1,
                                              .ask = 1.1})),
            E::TicketsExhausted);
  EXPECT_EQ(a.positions.size(), 1u);
  EXPECT_TRUE(a.pending_orders.empty());

  // A checkpoint whose rows carry the largest ticket resumes exhausted as well.
  BrokerAccount restored(eurusd(), 10000, 100);
  // Restoring a position whose ticket is the largest uint64_t leaves the counter with nowhere to
  // go, so the first open is refused.
  broker_restore(restored, money(10000),
                 {position(std::numeric_limits<std::uint64_t>::max(), kBuy, 0.1, 1.1, kT)}, {});
  EXPECT_EQ(error_of(open(restored, Buy, 0.1, 1.1, 0, 0, 1.1, 1.1)), E::TicketsExhausted);
}

// Near the top of the ticket range the tickets left are held for closing the open rows: what
// would draw another ticket (a new order, a pending order, a partial close) is refused while the
// closes still each get a ticket of their own.
TEST(BrokerTickets, TheLastTicketsAreHeldForTheCloses) {
  // kTop is the highest ticket that can be drawn.
  constexpr std::uint64_t kTop = kLastTicket;
  BrokerAccount a(eurusd(), 10000, 100);
  // kTop - 2, kTop - 1 and kTop remain.
  a.next_ticket = kTop - 2;  // three tickets left
  // tickets_left counts from next_ticket up to kTop inclusive, three here.
  EXPECT_EQ(tickets_left(a.next_ticket), 3u);
  const auto first = open(a, Buy, 0.1, 1.1, 0, 0, 1.1, 1.1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kTop - 2);

  // Two left: a second position would leave one ticket for two closes.
  EXPECT_EQ(error_of(open(a, Buy, 0.1, 1.1, 0, 0, 1.1, 1.1)), E::TicketsExhausted);
  EXPECT_EQ(error_of(broker_place_pending(a, {.symbol = "EURUSD",
                                              .side = Buy,
                                              .kind = PendingKind::Limit,
                                              .volume = 0.1,
                                              .trigger = 1.09,
                                              .seconds = secs(kT),
                                              .time_msc = kT,
                                              .bid = 1.1,
                                              .ask = 1.1})),
            E::TicketsExhausted);

  // A partial close leaves one, held for the position's final close; a second is refused.
  const PartialCloseRequest half{
      .ticket = kTop - 2, .volume = 0.05, .price = 1.1, .seconds = secs(kT), .time_msc = kT};
  // The partial close draws kTop - 1 for its deal, leaving kTop for the position's final close.
  ASSERT_TRUE(broker_partial_close(a, half));
  // A second partial close would take kTop and leave the position with no ticket to close on.
  EXPECT_EQ(
      error_of(broker_partial_close(
          a,
          {.ticket = kTop - 2, .volume = 0.01, .price = 1.1, .seconds = secs(kT), .time_msc = kT})),
      E::TicketsExhausted);
  // The full close takes kTop, the ticket held back for it.
  ASSERT_TRUE(broker_close_position(
      a, {.ticket = kTop - 2, .price = 1.1, .seconds = secs(kT), .time_msc = kT}));

  // The two deals used the two held tickets in order.
  ASSERT_EQ(a.deals.size(), 2u);
  EXPECT_EQ(a.deals[0].ticket, kTop - 1);
  EXPECT_EQ(a.deals[1].ticket, kTop);
  EXPECT_TRUE(a.positions.empty());
  // With every ticket used and nothing open, new orders stay refused.
  EXPECT_EQ(error_of(open(a, Buy, 0.1, 1.1, 0, 0, 1.1, 1.1)), E::TicketsExhausted);
}

}  // namespace
}  // namespace zelk::core
