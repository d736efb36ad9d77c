/*
 * Tests the money calculations that turn prices, volumes and a ConversionContext into USD amounts:
 * position profit, tick value, required margin, commission and daily swap. Each context is built
 * from a catalogue row by conversion_context_new, with an optional quote factor and base rate. The
 * tests also edit its fields directly to reach edge cases. Expected values are worked by hand for
 * each profit or margin mode, and unusable inputs either return a MoneyError or fall back to 0 or
 * 1, as each case shows.
 */
#include "zelk_core/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk::core {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
using Side = VirtualOrderType;

// Empty options leave the row's defaults in place. The USDJPY tick value test shows that such a
// context still converts at 150.
ConversionContext ctx_of(std::string_view symbol, std::optional<double> quote = {},
                         std::optional<double> base = {}) {
  return conversion_context_new(*find_instrument(symbol), quote, base);
}
// Sets the factor after construction, so that zero and negative factors can be tested.
ConversionContext with_factor(ConversionContext ctx, double factor) {
  ctx.quote_usd_factor = factor;
  return ctx;
}

TEST(PositionProfit, HandCheckedCasesPerProfitMode) {
  // Worked cases: EURUSD moving 0.001 is 100 points at 1 USD each per lot. USDJPY moving 0.15 on
  // 100000 is 15000 JPY, divided by the close (150.15) or by a usable conversion (150), so -1 is
  // ignored. EURGBP: 0.001 * 100000 * 2 = 200 GBP, times 1.25 gives 250. The gold, index and
  // crypto results imply contract sizes of 100, 1, 1000 (WTI) and 1.
  const struct {
    const char* name;
    ConversionContext ctx;
    Side side;
    double open, close, volume;
    std::optional<double> conversion;
    double expected;
  } cases[] = {
      // Forex quoted in USD: 100 points of 1.0 USD each.
      {"EURUSD buy", ctx_of("EURUSD"), Side::Buy, 1.10000, 1.10100, 1.0, {}, 100.0},
      {"EURUSD sell", ctx_of("EURUSD"), Side::Sell, 1.10100, 1.10000, 1.0, {}, 100.0},
      {"EURUSD losing buy", ctx_of("EURUSD"), Side::Buy, 1.10100, 1.10000, 0.5, {}, -50.0},
      // Forex based on USD: converted at the closing price, or the conversion price given.
      {"USDJPY buy", ctx_of("USDJPY"), Side::Buy, 150.00, 150.15, 1.0, {}, 15000.0 / 150.15},
      {"USDJPY at 150", ctx_of("USDJPY"), Side::Buy, 150.00, 150.15, 1.0, 150.0, 100.0},
      {"USDJPY bad conversion", ctx_of("USDJPY"), Side::Buy, 150.00, 150.15, 1.0, -1.0,
       15000.0 / 150.15},
      // Cross: the quote currency's USD factor.
      {"EURGBP", ctx_of("EURGBP", 1.25), Side::Buy, 0.85000, 0.85100, 2.0, {}, 250.0},
      {"EURGBP factor 0",
       with_factor(ctx_of("EURGBP"), 0.0),
       Side::Buy,
       0.85,
       0.851,
       1.0,
       {},
       100.0},
      // Metals: the factor, or 1 when it is not usable.
      {"XAUUSD", ctx_of("XAUUSD"), Side::Buy, 2000.0, 2010.0, 1.0, {}, 1000.0},
      {"XAUEUR", ctx_of("XAUEUR", 1.1), Side::Sell, 2010.0, 2000.0, 1.0, {}, 1100.0},
      {"XAUEUR factor -1",
       with_factor(ctx_of("XAUEUR"), -1.0),
       Side::Buy,
       2000.0,
       2010.0,
       1.0,
       {},
       1000.0},
      // Indices and commodities: the stored factor as it is.
      {"DAX40", ctx_of("DAX40", 1.1), Side::Buy, 18000.0, 18010.0, 2.0, {}, 22.0},
      {"DAX40 factor 0",
       with_factor(ctx_of("DAX40"), 0.0),
       Side::Buy,
       18000.0,
       18010.0,
       1.0,
       {},
       0.0},
      {"WTI", ctx_of("WTI"), Side::Sell, 80.0, 79.5, 0.1, {}, 50.0},
      // Crypto: no conversion.
      {"BTCUSD", ctx_of("BTCUSD"), Side::Buy, 60000.0, 59000.0, 0.5, {}, -500.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = position_profit(c.ctx, c.side, c.open, c.close, c.volume, c.conversion);
    ASSERT_TRUE(p.has_value());
    // A relative tolerance of 1e-6 of the expected value, never tighter than 1e-6 absolute.
    EXPECT_NEAR(*p, c.expected, 1e-6 * std::max(1.0, std::fabs(c.expected)));
  }
}

TEST(PositionProfit, RefusesInputsThatAreNotPositiveFinite) {
  const ConversionContext eurusd = ctx_of("EURUSD");
  // Each bad value is tried in turn as the open price, the close price and the volume.
  const double bad[] = {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()};
  for (double b : bad) {
    EXPECT_EQ(position_profit(eurusd, Side::Buy, b, 1.1, 1.0, {}).error(),
              MoneyError::InvalidInput);
    EXPECT_EQ(position_profit(eurusd, Side::Buy, 1.1, b, 1.0, {}).error(),
              MoneyError::InvalidInput);
    EXPECT_EQ(position_profit(eurusd, Side::Buy, 1.1, 1.2, b, {}).error(),
              MoneyError::InvalidInput);
  }
  // With both tick_size and point at zero, there is no step to count a price move in.
  ConversionContext no_step = eurusd;
  no_step.tick_size = 0.0;
  no_step.point = 0.0;
  EXPECT_EQ(position_profit(no_step, Side::Buy, 1.1, 1.2, 1.0, {}).error(),
            MoneyError::InvalidInput);
  // A zero tick size falls back to the point.
  no_step.point = 0.00001;
  // 0.0001 / 0.00001 = 10 points at 1 USD each.
  EXPECT_NEAR(*position_profit(no_step, Side::Buy, 1.1, 1.1001, 1.0, {}), 10.0, 1e-9);
}

TEST(TickValue, PerProfitMode) {
  // The first price argument is preferred over the second, and the context's factor is the last
  // resort. For USDJPY a tick is 100 JPY, so 150 gives 100 / 150.
  EXPECT_EQ(tick_value(ctx_of("EURUSD"), {}, {}), 1.0);
  EXPECT_NEAR(tick_value(ctx_of("USDJPY"), 150.0, 125.0), 100.0 / 150.0, 1e-12);
  EXPECT_NEAR(tick_value(ctx_of("USDJPY"), {}, 125.0), 100.0 / 125.0, 1e-12);
  EXPECT_NEAR(tick_value(ctx_of("USDJPY"), 0.0, kNaN), 100.0 / 150.0, 1e-12);  // the factor
  // For a cross, the price 0.85 is ignored and the quote factor is used.
  EXPECT_NEAR(tick_value(ctx_of("EURGBP", 1.25), 0.85, {}), 1.25, 1e-12);
  EXPECT_NEAR(tick_value(ctx_of("XAUEUR", 1.1), {}, {}), 1.1, 1e-12);
  // An unusable index factor gives a tick value of 1 here, whereas position_profit with a zero
  // index factor gives 0.
  EXPECT_NEAR(tick_value(with_factor(ctx_of("DAX40"), -2.0), {}, {}), 1.0, 1e-12);
  EXPECT_EQ(tick_value(ctx_of("BTCUSD"), {}, {}), 1.0);
  ConversionContext broken = ctx_of("EURUSD");
  broken.contract_size = kNaN;
  // A non-finite contract size yields 0 rather than NaN.
  EXPECT_EQ(tick_value(broken, {}, {}), 0.0);
}

TEST(RequiredMargin, PerMarginMode) {
  // 1 lot * 1.1 * 100000 / leverage 100 = 1100.
  EXPECT_NEAR(*required_margin(ctx_of("EURUSD"), 1.0, 1.1, 100), 1100.0, 1e-9);
  // Leverage 0 is treated as 100. A USD-based pair ignores the price: 100000 / 100 = 1000.
  EXPECT_NEAR(*required_margin(ctx_of("USDJPY"), 1.0, 150.0, 0), 1000.0, 1e-9);  // 0 -> 100
  EXPECT_NEAR(*required_margin(ctx_of("USDJPY"), 2.0, 150.0, 500), 400.0, 1e-9);
  EXPECT_NEAR(*required_margin(ctx_of("XAUUSD"), 1.0, 2000.0, 100), 2000.0, 1e-9);
  EXPECT_NEAR(*required_margin(ctx_of("XAUEUR", 1.1), 1.0, 2000.0, 100), 2200.0, 1e-9);
  // 18000 * 1 / 20 * 1.1 = 990.
  EXPECT_NEAR(*required_margin(ctx_of("DAX40", 1.1), 1.0, 18000.0, 20), 990.0, 1e-9);
  EXPECT_NEAR(*required_margin(ctx_of("BTCUSD"), 0.1, 60000.0, 2), 3000.0, 1e-9);

  // A cross needs a base rate that has been set and is usable.
  ConversionContext eurgbp = ctx_of("EURGBP");
  // The base rate is checked in this order: unset gives NoBaseRate, 0 gives ZeroBaseRate, NaN
  // gives NoBaseRate, and 1.2 gives 100000 * 1.2 / 100 = 1200, ignoring the 0.85 price.
  EXPECT_EQ(required_margin(eurgbp, 1.0, 0.85, 100).error(), MoneyError::NoBaseRate);
  eurgbp.base_rate_set = true;
  eurgbp.base_usd_rate = 0.0;
  EXPECT_EQ(required_margin(eurgbp, 1.0, 0.85, 100).error(), MoneyError::ZeroBaseRate);
  eurgbp.base_usd_rate = kNaN;
  EXPECT_EQ(required_margin(eurgbp, 1.0, 0.85, 100).error(), MoneyError::NoBaseRate);
  eurgbp.base_usd_rate = 1.2;
  EXPECT_NEAR(*required_margin(eurgbp, 1.0, 0.85, 100), 1200.0, 1e-9);

  EXPECT_EQ(required_margin(ctx_of("EURUSD"), 0.0, 1.1, 100).error(), MoneyError::InvalidInput);
  EXPECT_EQ(required_margin(ctx_of("EURUSD"), 1.0, kNaN, 100).error(), MoneyError::InvalidInput);
}

TEST(TradeCommission, ModesAndConversion) {
  ConversionContext ctx = ctx_of("AUDUSD");
  ctx.commission_per_lot = 3.5;
  ctx.commission_mode = kCommissionPerSide;
  // Per side charges both sides: 3.5 * 2 lots * 2 = 14. Round turn charges once, which gives 7.
  EXPECT_DOUBLE_EQ(trade_commission(ctx, 2.0, {}, {}), 14.0);
  ctx.commission_mode = kCommissionRoundTurn;
  EXPECT_DOUBLE_EQ(trade_commission(ctx, 2.0, {}, {}), 7.0);
  ctx.commission_mode = kCommissionNone;
  EXPECT_EQ(trade_commission(ctx, 2.0, {}, {}), 0.0);
  ctx.commission_mode = kCommissionRoundTurn;
  // A negative per-lot rate and a NaN volume both give 0, not a credit or NaN.
  ctx.commission_per_lot = -3.5;
  EXPECT_EQ(trade_commission(ctx, 2.0, {}, {}), 0.0);
  ctx.commission_per_lot = 3.5;
  EXPECT_EQ(trade_commission(ctx, kNaN, {}, {}), 0.0);

  // Built-in yen commissions: USD-based pair by the price, cross by the factor.
  EXPECT_NEAR(trade_commission(ctx_of("USDJPY"), 1.0, 150.0, {}), 825.4 / 150.0, 1e-9);
  EXPECT_NEAR(trade_commission(ctx_of("USDJPY"), 1.0, {}, 127.0), 825.4 / 127.0, 1e-9);
  EXPECT_NEAR(trade_commission(ctx_of("EURJPY"), 1.0, 160.0, {}), 825.4 / 150.0, 1e-9);
  // Built-in totals: 0.5 lot of XAUUSD costs 4.3 and 2 lots of BTCUSD cost 25.3.
  EXPECT_NEAR(trade_commission(ctx_of("XAUUSD"), 0.5, {}, {}), 4.3, 1e-9);
  EXPECT_NEAR(trade_commission(ctx_of("BTCUSD"), 2.0, {}, {}), 25.3, 1e-9);
}

TEST(DailySwap, WeekdaysAndConversion) {
  const ConversionContext eurusd = ctx_of("EURUSD");
  const struct {
    int weekday;
    double expected;
  } days[] = {{0, 0.0}, {1, -2.5}, {2, -2.5}, {3, -7.5}, {4, -2.5}, {5, -2.5}, {6, 0.0}};
  for (const auto& d : days) {
    EXPECT_DOUBLE_EQ(daily_swap(eurusd, -2.5, 1.0, d.weekday, {}, {}), d.expected) << d.weekday;
  }
  // A zero or NaN swap and a zero volume all give 0.
  EXPECT_EQ(daily_swap(eurusd, 0.0, 1.0, 1, {}, {}), 0.0);
  EXPECT_EQ(daily_swap(eurusd, kNaN, 1.0, 1, {}, {}), 0.0);
  EXPECT_EQ(daily_swap(eurusd, -2.5, 0.0, 1, {}, {}), 0.0);
  // 684.2 JPY * 2 lots, converted at the price of 150.
  EXPECT_NEAR(daily_swap(ctx_of("USDJPY"), 684.2, 2.0, 1, 150.0, {}), 2 * 684.2 / 150.0, 1e-9);
  EXPECT_NEAR(daily_swap(ctx_of("XAUEUR", 1.1), -18.64, 1.0, 3, {}, {}), -3 * 18.64 * 1.1, 1e-9);
  EXPECT_NEAR(daily_swap(ctx_of("BTCUSD"), -32.45, 0.5, 2, {}, {}), -16.225, 1e-9);
}

}  // namespace
}  // namespace zelk::core
