/*
 * Exercises the simulated broker account end to end: each test builds a BrokerAccount from the
 * fixture instruments, drives it with ticks, order opens, closes and restores, and checks the
 * figures, positions, pending orders and deals that result. A tick revalues open positions, fills
 * triggered pending orders at the market, applies stop loss and take profit, and charges swap for
 * each new day. Stop-out, restore repairs and the shared snapshot copies have their own tests.
 * Most expected numbers are worked from the fixture's 100,000-unit contract and leverage 100.
 */
#include "zelk_core/broker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "tests/core/broker_fixture.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/instruments.hpp"
#include "zelk_core/orders.hpp"
#include "zelk_core/risk_analytics.hpp"

namespace zelk::core {
namespace {

using namespace zelk::core::fixture;

// Unusable tick prices: together with zero and negative ones, these must leave the account
// untouched.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a EURUSD pending order with no stop loss or take profit; the ticket is given so tests can
// tell which order filled or was rejected.
VirtualPendingOrder pending(std::uint64_t ticket, velmora::domain::VirtualOrderType side,
                            PendingKind kind, double trigger, double volume = 0.1) {
  VirtualPendingOrder o;
  o.ticket = ticket;
  o.symbol = "EURUSD";
  o.order_type = side;
  o.kind = kind;
  o.volume = volume;
  o.trigger_price = trigger;
  return o;
}

// A leverage of 0 is stored as 1, and the first ticket handed out is 1,000,001; balance, equity
// and free margin start at the initial balance and margin at 0.
TEST(BrokerAccount, NewAccount) {
  BrokerAccount a(eurusd(), 10000, 0);
  EXPECT_EQ(a.figures.leverage, 1u);
  EXPECT_EQ(a.figures.initial_balance, 10000);
  EXPECT_EQ(a.figures.balance, 10000);
  EXPECT_EQ(a.figures.equity, 10000);
  EXPECT_EQ(a.figures.free_margin, 10000);
  EXPECT_EQ(a.figures.margin, 0);
  EXPECT_EQ(a.next_ticket, 1'000'001u);
  EXPECT_FALSE(a.last_fill_rejection.has_value());
  EXPECT_EQ(BrokerAccount(eurusd(), 10000, 200).figures.leverage, 200u);
}

// One lot bought at 1.10000 ties up 1.0 × 100,000 × 1.1 / 100 = 1,100 of margin, leaving 8,900
// free, and the ticket counter moves on by one.
TEST(BrokerAccount, OpenRevalueAndTotals) {
  BrokerAccount a(eurusd(), 10000, 100);
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  auto ticket = broker_open_order(a, {.symbol = "EURUSD",
                                      .side = VirtualOrderType::Buy,
                                      .volume = 1.0,
                                      .price = 1.10000,
                                      .seconds = secs(t),
                                      .time_msc = t,
                                      .bid = 1.09998,
                                      .ask = 1.10000});
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(*ticket, 1'000'001u);
  EXPECT_EQ(a.next_ticket, 1'000'002u);
  EXPECT_NEAR(a.figures.margin, 1100, 1e-9);
  EXPECT_NEAR(a.figures.free_margin, 8900, 1e-9);

  // The bid rising to 1.10100 gives (1.10100 − 1.10000) × 100,000 = 100 of floating profit, which
  // raises equity and free margin (10,100 − 1,100 = 9,000) but not the balance.
  broker_on_tick(a,
                 {.bid = 1.10100, .ask = 1.10102, .seconds = secs(t) + 60, .time_msc = t + 60'000});
  ASSERT_EQ(a.positions.size(), 1u);
  EXPECT_NEAR(a.positions[0].current_profit, 100, 1e-6);  // valued at the bid
  EXPECT_NEAR(a.figures.floating_pnl, 100, 1e-6);
  EXPECT_NEAR(a.figures.equity, 10100, 1e-6);
  EXPECT_NEAR(a.figures.total_pnl, 100, 1e-6);
  EXPECT_NEAR(a.figures.free_margin, 9000, 1e-6);
  EXPECT_EQ(a.figures.balance, 10000);

  // A tick with an unusable price changes nothing.
  const VirtualAccount before = a.figures;
  // Both the figures and the positions are compared, so a bad tick that moved either one fails.
  const auto positions = a.positions;
  // NaN, zero, infinite and negative prices, on the bid or the ask, each get their own tick.
  for (auto [bid, ask] :
       {std::pair{kNaN, 1.1}, std::pair{1.1, 0.0}, std::pair{kInf, 1.1}, std::pair{1.1, -1.0}}) {
    broker_on_tick(a, {.bid = bid, .ask = ask, .seconds = secs(t) + 120, .time_msc = t + 120'000});
    EXPECT_EQ(a.figures, before);
    EXPECT_EQ(a.positions, positions);
  }
}

// Every order triggers at 1.1000 and fills at the side it trades on: buys at the ask, sells at the
// bid. A buy limit needs ask ≤ trigger, a buy stop ask ≥ trigger, a sell limit bid ≥ trigger and a
// sell stop bid ≤ trigger; equality fills, as the 1.1000 buy limit shows.
TEST(BrokerTick, PendingTriggersFillAtTheMarket) {
  using K = PendingKind;
  struct Case {
    velmora::domain::VirtualOrderType side;
    PendingKind kind;
    double bid, ask;
    // An empty fill means the tick must leave the order pending; otherwise it is the expected open
    // price.
    std::optional<double> fill;
  } cases[] = {
      {kBuy, K::Limit, 1.0988, 1.0990, 1.0990},  // not at the trigger
      {kBuy, K::Limit, 1.0998, 1.1000, 1.1000},  {kBuy, K::Limit, 1.1000, 1.1002, std::nullopt},
      {kBuy, K::Stop, 1.1008, 1.1010, 1.1010},   {kBuy, K::Stop, 1.0996, 1.0998, std::nullopt},
      {kSell, K::Limit, 1.1010, 1.1012, 1.1010}, {kSell, K::Limit, 1.0990, 1.0992, std::nullopt},
      {kSell, K::Stop, 1.0990, 1.0992, 1.0990},  {kSell, K::Stop, 1.1005, 1.1007, std::nullopt},
  };
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  for (const Case& c : cases) {
    // A fresh account per case, so margin from one case's fill cannot affect another case.
    BrokerAccount a(eurusd(), 10000, 100);
    VirtualPendingOrder o = pending(1'000'007, c.side, c.kind, 1.1000, 0.2);
    // The levels lie far from every tick in the table, so the new position stays open and the stop
    // loss and take profit it carries can be checked.
    o.sl = c.side == kBuy ? 1.05 : 1.15;
    o.tp = c.side == kBuy ? 1.15 : 1.05;
    restore_pending_orders(a, {o});
    broker_on_tick(a, {.bid = c.bid, .ask = c.ask, .seconds = secs(t), .time_msc = t});
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.side) << "/" << static_cast<int>(c.kind)
                                      << " " << c.bid << "/" << c.ask);
    if (!c.fill) {
      EXPECT_TRUE(a.positions.empty());
      EXPECT_EQ(a.pending_orders.size(), 1u);
      continue;
    }
    EXPECT_TRUE(a.pending_orders.empty());
    ASSERT_EQ(a.positions.size(), 1u);
    const VirtualPosition& p = a.positions[0];
    EXPECT_EQ(p.ticket, 1'000'007u);  // the order's ticket
    EXPECT_EQ(p.pos_type, c.side);
    EXPECT_EQ(p.volume, 0.2);
    EXPECT_EQ(p.open_price, *c.fill);
    EXPECT_EQ(p.sl, o.sl);
    EXPECT_EQ(p.tp, o.tp);
    // Opening time and swap day both come from the filling tick.
    EXPECT_EQ(p.open_time_msc, t);
    EXPECT_EQ(p.open_time, secs(t));
    EXPECT_EQ(p.last_swap_day, velmora::common::day_of_ms(t));
    // Margin follows the fill price: for the buy limit filled at 1.0990 it is 0.2 × 100,000 ×
    // 1.0990 / 100 = 219.8.
    EXPECT_NEAR(a.figures.margin, 0.2 * 1000 * *c.fill, 1e-9);
  }
}

// Two buy stops trigger on the same tick; each fill is checked against the free margin left by the
// fills before it, not against the free margin from before the tick.
TEST(BrokerTick, FillsOfOneTickShareTheFreeMargin) {
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  // Each fill needs 1,101 of margin; 1,500 covers one of them.
  BrokerAccount a(eurusd(), 1500, 100);
  restore_pending_orders(a, {pending(1'000'001, kBuy, PendingKind::Stop, 1.1, 1.0),
                             pending(1'000'002, kBuy, PendingKind::Stop, 1.1, 1.0)});
  broker_on_tick(a, {.bid = 1.1008, .ask = 1.1010, .seconds = secs(t), .time_msc = t});
  ASSERT_EQ(a.positions.size(), 1u);
  EXPECT_EQ(a.positions[0].ticket, 1'000'002u);  // newest first
  EXPECT_TRUE(a.pending_orders.empty());
  // The rejected older order is dropped from the pending list rather than kept, and the rejection
  // records its ticket, reason, trigger price and a sequence number raised from 0 to 1.
  ASSERT_TRUE(a.last_fill_rejection.has_value());
  EXPECT_EQ(a.last_fill_rejection->ticket, 1'000'001u);
  EXPECT_EQ(a.last_fill_rejection->reason, FillRejectionReason::InsufficientMargin);
  EXPECT_EQ(a.last_fill_rejection->trigger_price, 1.1);
  EXPECT_EQ(a.last_fill_rejection->seq, 1u);
  // Only one fill is taken, so free margin stays positive: 1,500 − 1,101 = 399.
  EXPECT_GE(a.figures.free_margin, 0.0);

  // With room for both, both fill and the newer one comes first.
  BrokerAccount b(eurusd(), 2500, 100);
  // 2,500 covers 2 × 1,101 = 2,202, so both fill and no rejection is recorded.
  restore_pending_orders(b, {pending(1'000'001, kBuy, PendingKind::Stop, 1.1, 1.0),
                             pending(1'000'002, kBuy, PendingKind::Stop, 1.1, 1.0)});
  broker_on_tick(b, {.bid = 1.1008, .ask = 1.1010, .seconds = secs(t), .time_msc = t});
  ASSERT_EQ(b.positions.size(), 2u);
  EXPECT_EQ(b.positions[0].ticket, 1'000'002u);
  EXPECT_EQ(b.positions[1].ticket, 1'000'001u);
  EXPECT_FALSE(b.last_fill_rejection.has_value());
}

// On a cross whose base rate was never set the margin cannot be priced, so the triggered sell
// limit is removed and reported as MarginUnavailable instead of being filled.
TEST(BrokerTick, UnpricedMarginRejectsTheFill) {
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  BrokerAccount a(cross_without_rate(), 10000, 100);
  // Seeded at 4 to show the sequence counts on from its current value: 4 becomes 5.
  a.fill_rejection_seq = 4;
  restore_pending_orders(a, {pending(1'000'003, kSell, PendingKind::Limit, 0.85)});
  broker_on_tick(a, {.bid = 0.8502, .ask = 0.8504, .seconds = secs(t), .time_msc = t});
  EXPECT_TRUE(a.positions.empty());
  EXPECT_TRUE(a.pending_orders.empty());
  ASSERT_TRUE(a.last_fill_rejection.has_value());
  EXPECT_EQ(a.last_fill_rejection->reason, FillRejectionReason::MarginUnavailable);
  EXPECT_EQ(a.last_fill_rejection->seq, 5u);

  // At the maximum the sequence stays there rather than wrapping to 0.
  a.fill_rejection_seq = std::numeric_limits<std::uint64_t>::max();
  restore_pending_orders(a, {pending(1'000'009, kSell, PendingKind::Limit, 0.85)});
  broker_on_tick(a, {.bid = 0.8502, .ask = 0.8504, .seconds = secs(t), .time_msc = t});
  EXPECT_EQ(a.last_fill_rejection->seq, std::numeric_limits<std::uint64_t>::max());
}

// A daily rate table attached to the account supplies the missing base rate on the first tick;
// margin and profit are then priced from the table.
TEST(BrokerTick, DailyRateRefreshRepricesTheMargin) {
  const std::int64_t t = utc_ms(2024, 1, 10, 10);
  const auto day = static_cast<std::uint32_t>(velmora::common::day_of_ms(t));
  // Units per US dollar on the days around t: EUR 0.8 (1.25 USD), GBP 0.5 (2 USD).
  auto table = std::make_shared<FxRateTable>();
  // Ten days of constant rates starting five days before t's day, with the table's last day five
  // after it, so t's day is covered.
  table->last_day = day + 5;
  table->series = {FxSeries{"EUR", std::vector<double>(10, 0.8), day - 5, 0},
                   FxSeries{"GBP", std::vector<double>(10, 0.5), day - 5, 0}};
  BrokerAccount a(cross_without_rate(), 10000, 100);
  // The test goes on only if a refresher could be built from the table and the account's
  // instrument.
  a.fx_refresher = fx_daily_refresher_new(table, a.instrument);
  ASSERT_TRUE(a.fx_refresher.has_value());
  broker_restore(a, money(10000), {position(1'000'001, kBuy, 1.0, 0.85, t)}, {});
  EXPECT_EQ(a.figures.margin, 0.0);  // no base-currency rate yet: the term counts 0

  // The tick applies t's rates: base 1 / 0.8 = 1.25 USD and quote 1 / 0.5 = 2 USD, replacing the
  // fixture's quote factor of 1.25; margin becomes 1.0 × 100,000 × 1.25 / 100 = 1,250.
  broker_on_tick(a, {.bid = 0.8510, .ask = 0.8512, .seconds = secs(t), .time_msc = t});
  EXPECT_TRUE(a.instrument.base_rate_set);
  EXPECT_DOUBLE_EQ(a.figures.margin, 1.25 * 100000 / 100);
  // The quote factor converts the profit: 0.001 GBP x 100,000 at 2 USD.
  EXPECT_NEAR(a.positions[0].current_profit, 200, 1e-6);
}

// Stop loss and take profit are tested against the side a close trades on: the bid for a long, the
// ask for a short. The close price is that tick price, not the level, so a gap past the stop
// closes at the worse price.
TEST(BrokerTick, StopLossAndTakeProfitOnTheClosingSide) {
  struct Case {
    velmora::domain::VirtualOrderType side;
    double sl, tp, bid, ask;
    std::optional<DealCloseReason> reason;
    double close_price;
  } cases[] = {
      {kBuy, 1.0990, 1.1010, 1.0990, 1.0992, DealCloseReason::StopLoss, 1.0990},
      {kBuy, 1.0990, 1.1010, 1.0985, 1.0987, DealCloseReason::StopLoss, 1.0985},  // gap
      {kBuy, 1.0990, 1.1010, 1.1010, 1.1012, DealCloseReason::TakeProfit, 1.1010},
      {kBuy, 1.0990, 1.1010, 1.1020, 1.1022, DealCloseReason::TakeProfit, 1.1020},
      {kBuy, 1.0990, 1.1010, 1.1000, 1.1011, std::nullopt, 0},  // the ask does not count
      {kSell, 1.1010, 1.0990, 1.1008, 1.1010, DealCloseReason::StopLoss, 1.1010},
      {kSell, 1.1010, 1.0990, 1.1013, 1.1015, DealCloseReason::StopLoss, 1.1015},
      {kSell, 1.1010, 1.0990, 1.0988, 1.0990, DealCloseReason::TakeProfit, 1.0990},
      {kSell, 1.1010, 1.0990, 1.0989, 1.0991, std::nullopt, 0},  // the bid does not count
      // Both levels hit by one tick: one close, as a stop loss.
      {kBuy, 1.1005, 1.0995, 1.1000, 1.1002, DealCloseReason::StopLoss, 1.1000},
  };
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  for (const Case& c : cases) {
    BrokerAccount a(eurusd(), 10000, 100);
    // One tenth of a lot opened a minute before the tick at 1.1, so each point of move is worth
    // 0.1 × 100,000 × 0.00001 = 0.1.
    VirtualPosition p = position(1'000'010, c.side, 0.1, 1.1, t - 60'000);
    p.sl = c.sl;
    p.tp = c.tp;
    // Restoring ticket 1,000,010 moves the counter to 1,000,011, which the closing deal takes.
    broker_restore(a, money(10000), {p}, {});
    broker_on_tick(a, {.bid = c.bid, .ask = c.ask, .seconds = secs(t), .time_msc = t});
    SCOPED_TRACE(::testing::Message() << c.bid << "/" << c.ask);
    if (!c.reason) {
      EXPECT_EQ(a.positions.size(), 1u);
      EXPECT_TRUE(a.deals.empty());
      continue;
    }
    EXPECT_TRUE(a.positions.empty());
    ASSERT_EQ(a.deals.size(), 1u);
    const VirtualDeal& d = a.deals[0];
    EXPECT_EQ(d.close_reason, *c.reason);
    EXPECT_EQ(d.close_price, c.close_price);
    EXPECT_EQ(d.ticket, 1'000'011u);
    EXPECT_EQ(d.position_ticket, 1'000'010u);
    EXPECT_EQ(d.close_time_msc, t);
    // For the long stopped at 1.0990: (1.0990 − 1.1) × 0.1 × 100,000 = −10, booked straight into
    // the balance.
    const double expected =
        (c.side == kBuy ? c.close_price - 1.1 : 1.1 - c.close_price) * 0.1 * 100000;
    EXPECT_NEAR(d.profit, expected, 1e-6);
    EXPECT_NEAR(a.figures.balance, 10000 + expected, 1e-6);
    // The closed position's margin is released in full.
    EXPECT_EQ(a.figures.margin, 0.0);
  }
}

// Swap is charged by the first tick of a later UTC day, booked into the balance at once and also
// added to the position's own swap.
TEST(BrokerSwap, ChargedPerDayBegunIntoTheBalanceAndCarriedByThePosition) {
  BrokerAccount a(eurusd(), 10000, 100);
  // Opened on a Tuesday at 23:59 UTC: the day of opening counts in full.
  const std::int64_t open = utc_ms(2024, 1, 9, 23, 59);
  ASSERT_TRUE(broker_open_order(a, {.symbol = "EURUSD",
                                    .side = VirtualOrderType::Buy,
                                    .volume = 1.0,
                                    .price = 1.1,
                                    .seconds = secs(open),
                                    .time_msc = open,
                                    .bid = 1.1,
                                    .ask = 1.1}));
  // One minute into Wednesday, the first tick of a new day charges all of Tuesday, although the
  // position was held for only a minute of it.
  const std::int64_t wed = utc_ms(2024, 1, 10, 0, 1);
  broker_on_tick(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(wed), .time_msc = wed});
  EXPECT_DOUBLE_EQ(a.positions[0].swap, -2.5);  // Tuesday
  const std::int64_t thu = utc_ms(2024, 1, 11, 9);
  // Thursday's tick charges Wednesday at three times the rate: −2.5 × 3 = −7.5, for −10 in all.
  broker_on_tick(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(thu), .time_msc = thu});
  broker_on_tick(a, {.bid = 1.1,
                     .ask = 1.1,
                     .seconds = secs(thu) + 1,
                     .time_msc = thu + 1'000});  // same day: nothing more
  EXPECT_DOUBLE_EQ(a.positions[0].swap, -10.0);  // plus three days for Wednesday
  EXPECT_DOUBLE_EQ(a.figures.swap_paid, -10.0);
  EXPECT_DOUBLE_EQ(a.figures.balance, 9990.0);
  // The price stays at the open, so equity falls only by the booked swap.
  EXPECT_DOUBLE_EQ(a.figures.floating_pnl, 0.0);
  EXPECT_DOUBLE_EQ(a.figures.equity, 9990.0);

  // The deal shows the swap; the balance, which has it already, and the equity do not move.
  ASSERT_TRUE(broker_close_position(a, {.ticket = a.positions[0].ticket,
                                        .price = 1.1,
                                        .seconds = secs(thu) + 2,
                                        .time_msc = thu + 2'000,
                                        .reason = DealCloseReason::Manual}));
  ASSERT_EQ(a.deals.size(), 1u);
  EXPECT_DOUBLE_EQ(a.deals[0].swap, -10.0);
  EXPECT_DOUBLE_EQ(a.figures.balance, 9990.0);
  EXPECT_DOUBLE_EQ(a.figures.equity, 9990.0);
  EXPECT_DOUBLE_EQ(a.figures.swap_paid, -10.0);
  // With no commission and no price move, the deal's net result is its swap alone.
  EXPECT_DOUBLE_EQ(deal_net_pnl_list(a)[0], -10.0);
}

// A short earns the positive short swap; Saturday and Sunday are not charged, so ticks on
// Saturday, Sunday and Monday charge only Friday: 2 lots × 1.0.
TEST(BrokerSwap, WeekendsAreFree) {
  BrokerAccount a(eurusd(), 10000, 100);
  const std::int64_t fri = utc_ms(2024, 1, 12, 10);
  ASSERT_TRUE(broker_open_order(a, {.symbol = "EURUSD",
                                    .side = VirtualOrderType::Sell,
                                    .volume = 2.0,
                                    .price = 1.1,
                                    .seconds = secs(fri),
                                    .time_msc = fri,
                                    .bid = 1.1,
                                    .ask = 1.1}));
  for (unsigned d : {13u, 14u, 15u}) {
    const std::int64_t t = utc_ms(2024, 1, d, 10);
    broker_on_tick(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(t), .time_msc = t});
  }
  EXPECT_DOUBLE_EQ(a.positions[0].swap, 2.0);  // Friday only, +1.0 per lot short
  // The swap day still advances to Monday, even though the weekend added nothing.
  EXPECT_EQ(a.positions[0].last_swap_day, velmora::common::day_of_ms(utc_ms(2024, 1, 15)));
}

// Closing charges the days since the last charged day straight into the balance, even when no tick
// came in between.
TEST(BrokerSwap, DaysWithoutTicksAreChargedAtTheClose) {
  BrokerAccount a(eurusd(), 10000, 100);
  const std::int64_t mon = utc_ms(2024, 1, 8, 10);
  ASSERT_TRUE(broker_open_order(a, {.symbol = "EURUSD",
                                    .side = VirtualOrderType::Buy,
                                    .volume = 1.0,
                                    .price = 1.1,
                                    .seconds = secs(mon),
                                    .time_msc = mon,
                                    .bid = 1.1,
                                    .ask = 1.1}));
  const std::int64_t thu = utc_ms(2024, 1, 11, 10);
  // The close itself charges the days begun since opening, since no tick did.
  ASSERT_TRUE(broker_close_position(a, {.ticket = 1'000'001,
                                        .price = 1.1,
                                        .seconds = secs(thu),
                                        .time_msc = thu,
                                        .reason = DealCloseReason::Manual}));
  EXPECT_DOUBLE_EQ(a.deals[0].swap, -12.5);  // Monday, Tuesday, Wednesday x3
  EXPECT_DOUBLE_EQ(a.figures.balance, 9987.5);
  EXPECT_EQ(a.figures.swap_paid, 0.0);  // counts only what ticks charged
  // Closing a ticket that is already closed fails.
  EXPECT_FALSE(broker_close_position(a, {.ticket = 1'000'001,
                                         .price = 1.1,
                                         .seconds = secs(thu),
                                         .time_msc = thu,
                                         .reason = DealCloseReason::Manual}));

  // A partial close charges them too; its deal and the rest of the position share the swap,
  // which reaches the balance once.
  BrokerAccount b(eurusd(), 10000, 100);
  ASSERT_TRUE(broker_open_order(b, {.symbol = "EURUSD",
                                    .side = VirtualOrderType::Buy,
                                    .volume = 1.0,
                                    .price = 1.1,
                                    .seconds = secs(mon),
                                    .time_msc = mon,
                                    .bid = 1.1,
                                    .ask = 1.1}));
  // Closing 0.4 of 1.0 lot splits the −12.5 by volume: −5.0 on the deal and −7.5 left on the
  // position, while the balance takes the full −12.5 once.
  ASSERT_TRUE(broker_partial_close(
      b,
      {.ticket = 1'000'001, .volume = 0.4, .price = 1.1, .seconds = secs(thu), .time_msc = thu}));
  EXPECT_DOUBLE_EQ(b.deals[0].swap, -5.0);
  EXPECT_DOUBLE_EQ(b.positions[0].swap, -7.5);
  EXPECT_DOUBLE_EQ(b.figures.balance, 9987.5);
  EXPECT_DOUBLE_EQ(b.figures.equity, 9987.5);
  // The final close at the same time charges no further days; the deal takes the −7.5 the position
  // carried and the balance does not move.
  ASSERT_TRUE(broker_close_position(b, {.ticket = 1'000'001,
                                        .price = 1.1,
                                        .seconds = secs(thu),
                                        .time_msc = thu,
                                        .reason = DealCloseReason::Manual}));
  EXPECT_DOUBLE_EQ(b.deals[1].swap, -7.5);
  EXPECT_DOUBLE_EQ(b.figures.balance, 9987.5);
}

// A flat-priced 10-lot EURUSD long held for months, ticked every hour and sampled by both
// challenges after every tick. Swap booked into the balance as it is charged moves the
// start-of-day balance with it, so only the total floor can break:
// 68.30 a day (x3 on Wednesdays, weekends free) is 478.10 a week from the Monday of opening.
//  - 10 % static floor: 20 weeks are 9,562.00; Monday to Friday of week 21 add 478.10, and the
//    Friday charged at the first tick of Saturday 2024-06-01 takes the loss to 10,040.10.
//    Local (CEST) date June 1 is day 146 counted from January 8.
//  - 8 % trailing end-of-day floor (peak stays 100,000): 16 weeks are 7,649.60; Monday to
//    Thursday of week 17 reach 8,059.40, charged at 00:00 UTC on Friday 2024-05-03: day 117.
// Kept on the position unbooked, the swap instead counted as the day's loss against a fixed
// start-of-day balance and broke the daily floor weeks earlier.
TEST(BrokerSwap, HeldPositionMeetsTheChallengeFloorsAsBooked) {
  // Each case pairs a challenge rule set with the expected verdict time, challenge day number and
  // swap total at the failure.
  struct Case {
    const ChallengeRuleSet* rules;
    std::int64_t verdict_msc;
    std::int64_t day_number;
    double swap;
  } cases[] = {
      {&challenge_rule_sets()[0], utc_ms(2024, 6, 1), 146, -10'040.10},
      {&challenge_rule_sets()[1], utc_ms(2024, 5, 3), 117, -8'059.40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules->id);
    // The instrument's own swap rate is used here, −6.83 per lot a day, so 10 lots cost 68.30 a
    // day.
    const ConversionContext ctx = conversion_context_new(*find_instrument("EURUSD"), 1.0, 1.1);
    ASSERT_EQ(ctx.swap_long_per_lot_per_day, -6.83);
    BrokerAccount a(ctx, 100'000, 100);
    const std::int64_t open = utc_ms(2024, 1, 8, 10);
    // The challenge clock starts at the opening time.
    ChallengeState state = challenge_state_new(*c.rules, open);
    ASSERT_TRUE(broker_open_order(a, {.symbol = "EURUSD",
                                      .side = VirtualOrderType::Buy,
                                      .volume = 10.0,
                                      .price = 1.1,
                                      .seconds = secs(open),
                                      .time_msc = open,
                                      .bid = 1.1,
                                      .ask = 1.1}));
    ChallengeEvaluation verdict = ChallengeEvaluation::None;
    std::int64_t t = open;
    // Hourly ticks for at most 200 days, stopping at the first verdict; each tick is followed by
    // one evaluation of the new balance, equity and position and deal counts.
    for (; t < open + 200 * 86'400'000LL && verdict == ChallengeEvaluation::None; t += 3'600'000) {
      broker_on_tick(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(t), .time_msc = t});
      verdict = challenge_evaluate(
          state, *c.rules,
          {t, a.figures.balance, a.figures.equity, static_cast<std::uint32_t>(a.positions.size()),
           static_cast<std::uint32_t>(a.deals.size())});
    }
    // Only a total-loss failure passes, timed at the tick that charged the breaking day.
    ASSERT_EQ(verdict, ChallengeEvaluation::Failed);
    ASSERT_TRUE(state.verdict.has_value());
    EXPECT_EQ(state.verdict->rule, BindingRule::TotalLoss);
    EXPECT_EQ(state.verdict->sim_time_msc, c.verdict_msc);
    EXPECT_EQ(state.day_number, c.day_number);
    EXPECT_NEAR(a.figures.balance, 100'000 + c.swap, 1e-6);
    EXPECT_NEAR(a.figures.swap_paid, c.swap, 1e-6);
    // Flat prices leave no floating profit, so equity equals the swap-reduced balance.
    EXPECT_NEAR(a.figures.equity, a.figures.balance, 1e-9);

    // The breach closes the position: its deal shows the swap, the balance is not charged it
    // a second time, and the deals' net results add up to the account's result.
    const std::int64_t now = state.verdict->sim_time_msc;
    // Closing everything at the verdict's time closes the single position and returns 1.
    ASSERT_EQ(broker_close_all(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(now), .time_msc = now},
                               DealCloseReason::ChallengeBreach),
              1u);
    ASSERT_EQ(a.deals.size(), 1u);
    // Commission of 6.85 per lot on 10 lots is 68.50, taken only at this close, since the balance
    // before it held the swap alone.
    const double commission = 10 * 6.85;
    EXPECT_NEAR(a.deals[0].swap, c.swap, 1e-6);
    EXPECT_NEAR(a.deals[0].commission, commission, 1e-9);
    EXPECT_NEAR(a.figures.balance, 100'000 + c.swap - commission, 1e-6);
    // The deal's net result is profit 0 plus swap minus commission, matching the account's result;
    // the cached statistics agree.
    EXPECT_NEAR(deal_net_pnl_list(a)[0], a.figures.balance - 100'000, 1e-6);
    EXPECT_NEAR(performance_stats_cached(a).net_profit, a.figures.balance - 100'000, 1e-6);
  }
}

// Stop-out closes positions from the lowest current profit upward while equity / margin × 100
// stays below the given level, 50 here.
TEST(BrokerStopOut, ClosesTheWorstUntilTheLevelRecovers) {
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  // Margin 1,000 in all; at 0.99 the positions stand at -500, +300 and -200.
  const std::vector<VirtualPosition> book{position(1'000'001, kBuy, 0.5, 1.0, t),
                                          position(1'000'002, kSell, 0.3, 1.0, t),
                                          position(1'000'003, kBuy, 0.2, 1.0, t)};
  // The three positions tie up 1,000 of margin and their profits sum to −400, so equity is balance
  // − 400. At 890, equity 490 is 49 %; closing the −500 long leaves balance 390, margin 500 and
  // profit +100, so equity 490 is 98 % and closing stops.
  struct Case {
    double balance;
    std::vector<std::uint64_t> closed;
  } cases[] = {
      {2000, {}},                                // equity 1,600: 160 %
      {890, {1'000'001}},                        // equity 490: 49 %, then 98 %
      {300, {1'000'001, 1'000'003, 1'000'002}},  // equity stays at or below 0
  };
  for (const Case& c : cases) {
    BrokerAccount a(eurusd(), c.balance, 100);
    broker_restore(a, money(c.balance), book, {});
    // The tick revalues all three before the stop-out check reads their profits.
    broker_on_tick(a, {.bid = 0.99, .ask = 0.99, .seconds = secs(t), .time_msc = t});
    ASSERT_NEAR(a.figures.margin, 1000, 1e-9);
    broker_stop_out(a, {.bid = 0.99, .ask = 0.99, .seconds = secs(t), .time_msc = t}, 50.0);
    std::vector<std::uint64_t> closed;
    for (const auto& d : a.deals) {
      EXPECT_EQ(d.close_reason, DealCloseReason::StopOut);
      closed.push_back(d.position_ticket);
    }
    // Deal order gives the closing order, worst first.
    EXPECT_EQ(closed, c.closed) << c.balance;
  }

  // Equal profits: the earlier position goes first.
  BrokerAccount a(eurusd(), 150, 100);
  // Two equal longs at −100 each leave equity 150 − 200 = −50; both close, and the tie goes to the
  // one first in the book, with the lower ticket.
  broker_restore(a, money(150),
                 {position(1'000'001, kBuy, 0.1, 1.0, t), position(1'000'002, kBuy, 0.1, 1.0, t)},
                 {});
  broker_on_tick(
      a, {.bid = 0.99, .ask = 0.99, .seconds = secs(t), .time_msc = t});  // -100 each, equity -50
  broker_stop_out(a, {.bid = 0.99, .ask = 0.99, .seconds = secs(t), .time_msc = t}, 50.0);
  ASSERT_EQ(a.deals.size(), 2u);
  EXPECT_EQ(a.deals[0].position_ticket, 1'000'001u);
}

// A restore replaces figures, positions and deals, repairs stored values and sets the next ticket
// to one past the highest ticket held.
TEST(BrokerRestore, TicketCounterAndRepairs) {
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  BrokerAccount a(eurusd(), 10000, 100);
  VirtualPosition p = position(1'000'042, kBuy, 0.1, 1.1, t);
  p.swap = kNaN;
  p.last_swap_day = 0;
  // Deal ticket 1,000,017 is below the position's 1,000,042, so the position decides the counter:
  // 1,000,043.
  VirtualDeal d;
  d.ticket = 1'000'017;
  // A leftover rejection is cleared by the restore.
  a.last_fill_rejection = PendingFillRejection{};
  // The restored leverage of 50 replaces the account's 100: margin 0.1 × 100,000 × 1.1 / 50 = 220.
  broker_restore(a, money(5000, 50), {p}, {d});
  EXPECT_EQ(a.next_ticket, 1'000'043u);
  // A NaN swap is read as 0, and a swap day of 0 is moved to the opening day.
  EXPECT_EQ(a.positions[0].swap, 0.0);
  EXPECT_EQ(a.positions[0].last_swap_day, velmora::common::day_of_ms(t));
  EXPECT_FALSE(a.last_fill_rejection.has_value());
  // Each restore raises the generation by one from 0.
  EXPECT_EQ(a.restore_generation, 1u);
  EXPECT_EQ(a.figures.leverage, 50u);
  EXPECT_NEAR(a.figures.margin, 0.1 * 100000 * 1.1 / 50, 1e-9);
  EXPECT_NEAR(a.figures.free_margin, 5000 - 220, 1e-9);

  // With no tickets left, the counter falls back to its start, 1,000,001.
  broker_restore(a, money(5000), {}, {});
  EXPECT_EQ(a.next_ticket, 1'000'001u);

  // Pending orders in the account count, and replacing them never moves the counter back.
  restore_pending_orders(a, {pending(1'000'090, kBuy, PendingKind::Limit, 1.0)});
  EXPECT_EQ(a.next_ticket, 1'000'091u);
  restore_pending_orders(a, {pending(1'000'005, kBuy, PendingKind::Limit, 1.0)});
  EXPECT_EQ(a.next_ticket, 1'000'091u);
  broker_restore(a, money(5000), {}, {});
  // A full restore recounts from what is held now, the pending 1,000,005, so the counter does go
  // back, to 1,000,006.
  EXPECT_EQ(a.next_ticket, 1'000'006u);
}

// A stored position whose swap day is damaged (far before its opening, or far after the time
// of the restored state) is charged from its opening day: Monday to Wednesday by Thursday's
// tick, 1 + 1 + 3 days at -2.5.
TEST(BrokerRestore, SwapDayClampedBetweenOpeningAndNow) {
  const std::int64_t mon = utc_ms(2024, 1, 8, 10);
  const std::int64_t thu = utc_ms(2024, 1, 11, 10);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The two smallest values, a day 400 before opening, and the largest are all clamped to the
  // opening day when the restore is given Monday as the state's time.
  for (std::int64_t stored : {kMin, kMin + 1, velmora::common::day_of_ms(mon) - 400, kMax}) {
    SCOPED_TRACE(stored);
    VirtualPosition p = position(1'000'001, kBuy, 1.0, 1.1, mon);
    p.last_swap_day = stored;
    // Both ways of charging, a later tick and a close with no ticks, must then charge Monday to
    // Wednesday exactly once: −12.5.
    for (bool by_tick : {true, false}) {
      BrokerAccount a(eurusd(), 10000, 100);
      broker_restore(a, money(10000), {p}, {}, mon);
      EXPECT_EQ(a.positions[0].last_swap_day, velmora::common::day_of_ms(mon));
      if (by_tick) {
        broker_on_tick(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(thu), .time_msc = thu});
        EXPECT_DOUBLE_EQ(a.positions[0].swap, -12.5);
      } else {
        ASSERT_TRUE(broker_close_position(a, {.ticket = 1'000'001,
                                              .price = 1.1,
                                              .seconds = secs(thu),
                                              .time_msc = thu,
                                              .reason = DealCloseReason::Manual}));
        EXPECT_DOUBLE_EQ(a.deals[0].swap, -12.5);
      }
      EXPECT_DOUBLE_EQ(a.figures.balance, 9987.5);
    }
  }

  // Without the time of the restored state only the opening day bounds it; and a day that
  // never went through a restore is charged by weekday counts, without overflowing the span:
  // 7 charged days a week, -2.5 each.
  BrokerAccount a(eurusd(), 10000, 100);
  VirtualPosition p = position(1'000'001, kBuy, 1.0, 1.1, mon);
  p.last_swap_day = kMin;
  // Even without a time, kMin is raised to the opening day.
  broker_restore(a, money(10000), {p}, {});
  EXPECT_EQ(a.positions[0].last_swap_day, velmora::common::day_of_ms(mon));
  // Writing kMin straight onto the position after the restore, then calling broker_rows_changed,
  // lets it reach the tick without the restore's clamp.
  a.positions[0].last_swap_day = kMin;
  broker_rows_changed(a);
  broker_on_tick(a, {.bid = 1.1, .ask = 1.1, .seconds = secs(thu), .time_msc = thu});
  // The span from kMin to Thursday's day is that day + 2^63, formed in double so it cannot
  // overflow; at 7 charged days a week, one per calendar day on average, the swap should be about
  // −2.5 per day of that span.
  const double days = static_cast<double>(velmora::common::day_of_ms(thu)) + 0x1p63;
  // A ratio check, since only relative precision is meaningful for so large a count.
  EXPECT_NEAR(a.positions[0].swap / (-2.5 * days), 1.0, 1e-9);
  EXPECT_EQ(a.positions[0].last_swap_day, velmora::common::day_of_ms(thu));
}

// Snapshot functions hand out shared copies of the deal list, net results and statistics; a copy
// is reused until the deals change, and old copies keep their contents.
TEST(BrokerSnapshots, SharedDealListsFollowTheDeals) {
  const std::int64_t t = utc_ms(2024, 1, 8, 10);
  BrokerAccount a(eurusd(), 10000, 100);
  ASSERT_TRUE(broker_open_order(a, {.symbol = "EURUSD",
                                    .side = VirtualOrderType::Buy,
                                    .volume = 0.1,
                                    .price = 1.1,
                                    .seconds = secs(t),
                                    .time_msc = t,
                                    .bid = 1.1,
                                    .ask = 1.1}));
  ASSERT_TRUE(broker_open_order(a, {.symbol = "EURUSD",
                                    .side = VirtualOrderType::Sell,
                                    .volume = 0.1,
                                    .price = 1.1,
                                    .seconds = secs(t),
                                    .time_msc = t,
                                    .bid = 1.1,
                                    .ask = 1.1}));
  // Two open positions and no deals yet.
  SharedDeals empty = deals_snapshot(a);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(deals_snapshot(a).shares_with(empty));  // unchanged: the same copy

  // Closing the long at 1.101 yields (1.101 − 1.1) × 0.1 × 100,000 = 10.
  ASSERT_TRUE(broker_close_position(a, {.ticket = 1'000'001,
                                        .price = 1.101,
                                        .seconds = secs(t),
                                        .time_msc = t,
                                        .reason = DealCloseReason::Manual}));
  SharedDeals one = deals_snapshot(a);
  EXPECT_FALSE(one.shares_with(empty));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(empty.empty());  // an old copy stays as it was
  SharedNets nets = deal_net_pnl_list(a);
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_NEAR(nets[0], 10, 1e-6);
  // Asked again with no change, the net list is the same shared copy.
  EXPECT_TRUE(deal_net_pnl_list(a).shares_with(nets));

  // The cached statistics equal a fresh computation from the figures and deals.
  PerformanceStats s = performance_stats_cached(a);
  EXPECT_EQ(s, trade_statistics(a.figures, a.deals));
  // The short closed at 1.101 loses 10, the first losing trade, so the cache must reflect the new
  // deal.
  ASSERT_TRUE(broker_close_position(a, {.ticket = 1'000'002,
                                        .price = 1.101,
                                        .seconds = secs(t),
                                        .time_msc = t,
                                        .reason = DealCloseReason::Manual}));
  EXPECT_EQ(performance_stats_cached(a).total_trades, 2u);
  EXPECT_EQ(performance_stats_cached(a).losing_trades, 1u);

  // A restore with the same number of deals still makes new copies.
  std::vector<VirtualDeal> replaced(2);
  replaced[0].profit = 5;
  SharedDeals before = deals_snapshot(a);
  broker_restore(a, money(10000), {}, replaced);
  EXPECT_FALSE(deals_snapshot(a).shares_with(before));
  EXPECT_EQ(deals_snapshot(a)[0].profit, 5);
  EXPECT_EQ(performance_stats_cached(a).winning_trades, 1u);

  // The positions snapshot matches the live positions.
  auto copy = positions_snapshot(a);
  EXPECT_EQ(copy, a.positions);
}

}  // namespace
}  // namespace zelk::core
