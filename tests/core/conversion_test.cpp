/*
 * Checks how a ConversionContext gets its USD conversion: from catalogue anchors or passed rates
 * in conversion_context_new, from dated or year-anchored base rates in resolve_usd_factor, from
 * the previous day's entries of a shared rate table through an FxDailyRefresher, and from passed
 * values in conversion_context_refresh. A context is always built or resolved first. A refresher
 * is then made from that context and the table. Each refresh call after that writes into the same
 * context and updates the refresher's refreshed_day, which is how a second call on the same day is
 * told apart.
 */
#include "zelk_core/conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/days.hpp"
#include "zelk_core/costs.hpp"

namespace zelk::core {
namespace {

// Milliseconds per day, so a time such as 2 * kDay + 1000 falls on day 2.
constexpr std::int64_t kDay = velmora::common::kMsPerDay;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Dereferences the lookup unchecked, so only symbols the catalogue knows may be passed.
InstrumentSpec spec_of(std::string_view symbol) {
  return *find_instrument(symbol);
}

// Day-indexed rates from day 0: EUR and GBP change every day, JPY does not.
SharedFxRateTable rate_table() {
  // The third FxSeries field is the first day (0 here), so each value's index is its day number;
  // last_day 3 is the fourth value.
  auto t = std::make_shared<FxRateTable>();
  t->last_day = 3;
  t->series.push_back(FxSeries{"EUR", {0.80, 0.90, 0.95, 1.00}, 0, 0});
  // GBP drives EURGBP's quote factor as 1 / rate, e.g. day 1's 0.75 gives 1.3333.
  t->series.push_back(FxSeries{"GBP", {0.50, 0.75, 0.80, 0.70}, 0, 0});
  t->series.push_back(FxSeries{"JPY", {100.0, 100.0, 100.0, 100.0}, 0, 0});
  return t;
}

// Each row gives the symbol, the optional passed quote and base rates, and the expected quote
// factor, tick value and base rate. No row sets base_rate_set or a base time; the test checks both
// stay at their defaults.
TEST(ConversionContext, NewFromCatalogueAnchorsAndPassedRates) {
  const struct {
    const char* symbol;
    std::optional<double> quote, base;
    double factor, tick_value, base_rate;
  } cases[] = {
      {"EURUSD", {}, {}, 1.0, 1.0, 1.08},
      {"USDJPY", {}, {}, 1.0 / 150, 0.6666666666666667, 1.0},
      // For a USD-based pair the passed value is the pair's price.
      {"USDJPY", 125.0, {}, 1.0 / 125, 0.001 * 100000 * (1.0 / 125), 1.0},
      {"USDJPY", -3.0, {}, 1.0 / 150, 0.6666666666666667, 1.0},
      {"EURGBP", 1.25, 1.1, 1.25, 0.00001 * 100000 * 1.25, 1.1},
      {"EURGBP", kNaN, 0.0, 1.3, 0.00001 * 100000 * 1.3, 1.08},
      {"EURSEK", {}, {}, 1.0 / 10.3, 0.00001 * 100000 * (1.0 / 10.3), 1.08},
      {"XAUEUR", 1.1, 5.0, 1.1, 0.01 * 100 * 1.1, 5.0},
      {"XAUUSD", {}, {}, 1.0, 1.0, 0.0},
      {"JP225", {}, {}, 1.0 / 150, 1.0 * 1.0 * (1.0 / 150), 0.0},
  };
  // tick_value is expected as tick size × contract size × quote factor: USDJPY passed 125 gives
  // 0.001 × 100000 / 125 = 0.8. The rejected -3 and the NaN/0 EURGBP pair fall back to the
  // catalogue anchors (1/150, 1.3 and 1.08).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const ConversionContext ctx = conversion_context_new(spec_of(c.symbol), c.quote, c.base);
    EXPECT_EQ(ctx.symbol, c.symbol);
    EXPECT_EQ(ctx.quote_usd_factor, c.factor);
    EXPECT_EQ(ctx.tick_value, c.tick_value);
    EXPECT_EQ(ctx.base_usd_rate, c.base_rate);
    EXPECT_FALSE(ctx.base_rate_set);
    EXPECT_EQ(ctx.base_rate_time_msc, 0);
  }
}

TEST(ConversionContext, CopiesTheSpecAndTheBuiltInCosts) {
  const ConversionContext eurjpy = conversion_context_new(spec_of("EURJPY"), {}, {});
  EXPECT_EQ(eurjpy.commission_per_lot, 825.4);
  EXPECT_EQ(eurjpy.swap_long_per_lot_per_day, -523.75);
  EXPECT_EQ(eurjpy.swap_short_per_lot_per_day, -312.6);
  EXPECT_EQ(eurjpy.commission_mode, kCommissionRoundTurn);
  EXPECT_EQ(eurjpy.digits, 3u);
  EXPECT_EQ(eurjpy.class_points_1, 20.0);
  EXPECT_EQ(eurjpy.volume_max, 100.0);
  EXPECT_EQ(eurjpy.account_currency, "USD");

  const ConversionContext audcad = conversion_context_new(spec_of("AUDCAD"), {}, {});
  EXPECT_EQ(audcad.commission_per_lot, 0.0);
  EXPECT_EQ(audcad.swap_long_per_lot_per_day, 0.0);
  EXPECT_EQ(audcad.commission_mode, kCommissionNone);
}

// All cases use EURGBP with anchors allowed at time 0. Either sign of zero gives
// RATE_ZERO_CLAMPED, while negative, infinite or NaN rates give INVALID_ANCHOR_RATE.
TEST(ResolveUsdFactor, RefusesUnusablePassedRates) {
  const struct {
    std::optional<double> quote, base;
    EngineErrorCode error;
  } cases[] = {
      {0.0, {}, EngineErrorCode::RATE_ZERO_CLAMPED},
      {-0.0, {}, EngineErrorCode::RATE_ZERO_CLAMPED},
      {-1.0, {}, EngineErrorCode::INVALID_ANCHOR_RATE},
      {kInf, {}, EngineErrorCode::INVALID_ANCHOR_RATE},
      {kNaN, {}, EngineErrorCode::INVALID_ANCHOR_RATE},
      {1.0, 0.0, EngineErrorCode::RATE_ZERO_CLAMPED},
      {1.0, -kInf, EngineErrorCode::INVALID_ANCHOR_RATE},
      // The quote is checked first.
      {kNaN, 0.0, EngineErrorCode::INVALID_ANCHOR_RATE},
  };
  for (const auto& c : cases) {
    const auto r = resolve_usd_factor(spec_of("EURGBP"), c.quote, c.base, true, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ResolveUsdFactor, SettlesTheBaseRateOfAForexCross) {
  // days_from_civil yields a day count; multiplying by kDay turns it into the millisecond time
  // used by the resolver.
  const std::int64_t t2018 = velmora::common::days_from_civil(2018, 3, 1) * kDay;

  // No dated base rate: the year-anchored EUR rate.
  const auto anchored = resolve_usd_factor(spec_of("EURGBP"), 1.25, {}, true, t2018);
  ASSERT_TRUE(anchored.has_value());
  EXPECT_NEAR(anchored->base_usd_rate, 1.128, 1e-12);
  EXPECT_TRUE(anchored->base_rate_set);
  EXPECT_EQ(anchored->base_rate_time_msc, t2018);
  EXPECT_EQ(anchored->quote_usd_factor, 1.25);

  // Anchors not allowed and no base rate: refused.
  const auto refused = resolve_usd_factor(spec_of("EURGBP"), 1.25, {}, false, t2018);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineErrorCode::INVALID_ANCHOR_RATE);

  // A dated base rate wins; without permission its time is not kept.
  const auto dated = resolve_usd_factor(spec_of("EURGBP"), {}, 1.2, false, t2018);
  ASSERT_TRUE(dated.has_value());
  EXPECT_EQ(dated->base_usd_rate, 1.2);
  EXPECT_TRUE(dated->base_rate_set);
  EXPECT_EQ(dated->base_rate_time_msc, 0);
  EXPECT_EQ(dated->quote_usd_factor, 1.3);  // the catalogue anchor

  // Pairs with a USD leg and non-forex margins only record the permission.
  for (const char* symbol : {"EURUSD", "USDJPY", "XAUEUR", "DAX40", "BTCUSD"}) {
    SCOPED_TRACE(symbol);
    for (bool allow : {false, true}) {
      const auto r = resolve_usd_factor(spec_of(symbol), {}, {}, allow, t2018);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->base_rate_set, allow);
      EXPECT_EQ(r->base_rate_time_msc, t2018);
    }
  }
}

// A refresher exists only when the quote currency is not USD and has a series in the table; a null
// table gives none. base_code is filled only for a forex cross whose base also has a series.
TEST(FxDailyRefresher, ExistsOnlyForCrossesQuotedInATableCurrency) {
  const SharedFxRateTable table = rate_table();
  auto refresher_of = [&](const char* symbol) {
    return fx_daily_refresher_new(table, conversion_context_new(spec_of(symbol), {}, {}));
  };
  EXPECT_FALSE(refresher_of("EURUSD").has_value());
  EXPECT_FALSE(refresher_of("USDJPY").has_value());
  EXPECT_FALSE(refresher_of("EURSEK").has_value());  // SEK is not in the table
  EXPECT_FALSE(refresher_of("XAUUSD").has_value());
  EXPECT_FALSE(fx_daily_refresher_new(nullptr, conversion_context_new(spec_of("EURGBP"), {}, {})));

  const auto eurgbp = refresher_of("EURGBP");
  ASSERT_TRUE(eurgbp.has_value());
  EXPECT_EQ(eurgbp->quote_code, "GBP");
  EXPECT_EQ(eurgbp->base_code, "EUR");
  EXPECT_FALSE(eurgbp->refreshed_day.has_value());

  const auto audjpy = refresher_of("AUDJPY");  // AUD is not in this table
  ASSERT_TRUE(audjpy.has_value());
  EXPECT_FALSE(audjpy->base_code.has_value());

  const auto xaueur = refresher_of("XAUEUR");  // metals never refresh a base rate
  ASSERT_TRUE(xaueur.has_value());
  EXPECT_EQ(xaueur->quote_code, "EUR");
  EXPECT_FALSE(xaueur->base_code.has_value());
}

TEST(FxDailyRefresher, TakesThePreviousDaysRatesOncePerDay) {
  const SharedFxRateTable table = rate_table();
  // Resolved with anchors allowed, so the context has a base rate the refresher can replace.
  auto ctx = *resolve_usd_factor(spec_of("EURGBP"), {}, {}, true, 0);
  auto refresher = *fx_daily_refresher_new(table, ctx);

  // Day 2 uses day 1: GBP 0.75, EUR 0.90.
  EXPECT_TRUE(fx_daily_refresh(refresher, ctx, 2 * kDay + 1000));
  EXPECT_EQ(ctx.quote_usd_factor, 1.0 / 0.75);
  EXPECT_EQ(ctx.tick_value, 0.00001 * 100000 * (1.0 / 0.75));
  EXPECT_EQ(ctx.base_usd_rate, 1.0 / 0.90);
  EXPECT_EQ(ctx.base_rate_time_msc, 2 * kDay + 1000);
  EXPECT_EQ(refresher.refreshed_day, 2u);

  // Later on the same day nothing is looked up: a rate changed by hand stays.
  ctx.quote_usd_factor = 42.0;
  EXPECT_FALSE(fx_daily_refresh(refresher, ctx, 3 * kDay - 1));
  EXPECT_EQ(ctx.quote_usd_factor, 42.0);

  // Day 3 uses day 2.
  EXPECT_TRUE(fx_daily_refresh(refresher, ctx, 3 * kDay));
  EXPECT_EQ(ctx.quote_usd_factor, 1.0 / 0.80);
  EXPECT_EQ(ctx.base_usd_rate, 1.0 / 0.95);
}

TEST(FxDailyRefresher, NegativeTimesUseDayZeroAndMissingRatesKeepTheOldOnes) {
  const SharedFxRateTable table = rate_table();
  auto ctx = conversion_context_new(spec_of("EURGBP"), {}, {});
  auto refresher = *fx_daily_refresher_new(table, ctx);
  // A negative time maps to day 0, which has no earlier day, so day 0's own rates apply: 1 / 0.5 =
  // 2 and 1 / 0.8 = 1.25.
  EXPECT_TRUE(fx_daily_refresh(refresher, ctx, -5 * kDay));
  EXPECT_EQ(refresher.refreshed_day, 0u);
  EXPECT_EQ(ctx.quote_usd_factor, 2.0);  // day 0's GBP 0.5
  EXPECT_EQ(ctx.base_usd_rate, 1.25);

  // Far past the series the table has nothing: the rates in force stay.
  const double quote = ctx.quote_usd_factor;
  // Day 400 is past last_day 3, so no rate is found and false is returned. refreshed_day still
  // moves to 400, so later calls that day do not look again.
  EXPECT_FALSE(fx_daily_refresh(refresher, ctx, 400 * kDay));
  EXPECT_EQ(ctx.quote_usd_factor, quote);
  EXPECT_EQ(refresher.refreshed_day, 400u);
}

TEST(FxDailyRefresher, AMetalRefreshesItsQuoteFactorOnly) {
  const SharedFxRateTable table = rate_table();
  auto ctx = conversion_context_new(spec_of("XAUEUR"), {}, {});
  auto refresher = *fx_daily_refresher_new(table, ctx);
  // XAUEUR is quoted in EUR: day 2 reads day 1's 0.90, tick_value is 0.01 × 100 × 1.1111, and the
  // base rate stays 0 and unset.
  EXPECT_TRUE(fx_daily_refresh(refresher, ctx, 2 * kDay));
  EXPECT_EQ(ctx.quote_usd_factor, 1.0 / 0.90);
  EXPECT_EQ(ctx.tick_value, 0.01 * 100 * (1.0 / 0.90));
  EXPECT_EQ(ctx.base_usd_rate, 0.0);
  EXPECT_FALSE(ctx.base_rate_set);
}

TEST(ConversionRefresh, ReportsChanges) {
  // Starts with quote 1.25 and base 1.1 but base time 0, so a base rate passed with a new time
  // counts as a change even when the value is equal.
  auto ctx = conversion_context_new(spec_of("EURGBP"), 1.25, 1.1);
  // Same quote and tick value: no change; a base rate with a new time is a change.
  EXPECT_FALSE(conversion_context_refresh(ctx, 1.25, {}, 10));
  EXPECT_TRUE(conversion_context_refresh(ctx, {}, 1.1, 10));
  EXPECT_FALSE(conversion_context_refresh(ctx, {}, 1.1, 10));
  EXPECT_TRUE(conversion_context_refresh(ctx, {}, 1.1, 11));
  // Unusable values are ignored.
  EXPECT_FALSE(conversion_context_refresh(ctx, 0.0, kNaN, 12));
  EXPECT_FALSE(conversion_context_refresh(ctx, -1.0, kInf, 12));
  // A NaN stored tick value counts as different.
  ctx.tick_value = kNaN;
  EXPECT_TRUE(conversion_context_refresh(ctx, 1.25, {}, 12));
  EXPECT_EQ(ctx.tick_value, 1.25);

  // Pairs with a USD leg are never refreshed.
  auto usdjpy = conversion_context_new(spec_of("USDJPY"), {}, {});
  // Compares the whole struct, so no field at all may move for a USD-leg pair.
  const auto before = usdjpy;
  EXPECT_FALSE(conversion_context_refresh(usdjpy, 0.5, 0.5, 1));
  EXPECT_EQ(usdjpy, before);
}

}  // namespace
}  // namespace zelk::core
