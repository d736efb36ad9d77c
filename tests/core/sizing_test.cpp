/*
 * Exercises position sizing and partial-close volume against the eurusd broker fixture.
 * position_size turns a balance, free margin, sizing mode and value, entry, stop and conversion
 * price into calculated and final lots plus intended, actual and minimum-lot risk. The cases cover
 * risk percent, cash and fixed lots, the maximum-volume and margin caps, the minimum lot, and
 * inputs that yield all-zero results. On the fixture a 0.01 stop distance risks 1000 per lot,
 * which most expected figures follow from. partial_close_volume is checked by a table.
 */
#include "zelk_core/sizing.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/core/broker_fixture.hpp"

namespace zelk::core {
namespace {

using fixture::eurusd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PositionSize, RiskPercentOfBalance) {
  // 200 points on a USD-quoted pair: about 200 per lot.
  PositionSizing s = position_size(eurusd(), {.balance = 10000,
                                              .free_margin = 10000,
                                              .mode = SizingMode::Percent,
                                              .value = 1,
                                              .entry = 1.10000,
                                              .stop = 1.09800,
                                              .conversion_price = 1.10000});
  // 1% of 10000 = 100 over 200 per lot gives 0.5; the allowance lets the near-miss count as 0.5
  // instead of dropping a step to 0.49.
  EXPECT_EQ(s.calculated_lots, 0.5);  // 0.49999999999999956 before the allowance
  EXPECT_EQ(s.final_lots, 0.5);
  EXPECT_DOUBLE_EQ(s.intended_risk_cash, 100);
  EXPECT_NEAR(s.actual_risk_cash, 100, 1e-9);
  EXPECT_NEAR(s.actual_risk_pct, 1, 1e-11);
  // The 0.01 minimum lot at 200 per lot risks 2, which is 0.02% of the balance.
  EXPECT_NEAR(s.min_lot_risk_cash, 2, 1e-12);
  EXPECT_NEAR(s.min_lot_risk_pct, 0.02, 1e-14);
  EXPECT_FALSE(s.is_margin_capped);
  EXPECT_FALSE(s.is_min_lot_violation);
}

TEST(PositionSize, ModesLimitsAndCaps) {
  ConversionContext capped = eurusd();
  // Capping volume_max at 5 makes a 10-lot result visible: 1% is 100 over a 0.0001 distance at 10
  // per lot, so 10 lots are cut to 5 with 50 at risk.
  capped.volume_max = 5;
  // Each row gives the request and the expected lots, actual risk and flags; with a 0.01 stop
  // distance one lot risks 1000, so 0.8 lots risk 800.
  struct Case {
    const char* what;
    ConversionContext instrument;
    double balance, free_margin, margin_per_lot;
    SizingMode mode;
    double value, entry, stop;
    double calculated, final_lots, actual_risk;
    bool margin_capped, min_lot_violation;
  } cases[] = {
      {"maximum volume", capped, 10000, 10000, 0, SizingMode::Percent, 1, 1.1, 1.0999, 5, 5, 50,
       false, false},
      {"below the minimum lot", eurusd(), 10000, 10000, 0, SizingMode::Cash, 5, 1.1, 1.09, 0, 0, 0,
       false, true},
      {"lots as given", eurusd(), 10000, 10000, 0, SizingMode::Lots, 0.8, 1.1, 1.09, 0.8, 0.8, 800,
       false, false},
      {"margin cap", eurusd(), 10000, 500, 1000, SizingMode::Lots, 0.8, 1.1, 1.09, 0.8, 0.5, 500,
       true, false},
      {"margin cap below minimum", eurusd(), 10000, 5, 1000, SizingMode::Lots, 0.8, 1.1, 1.09, 0.8,
       0, 0, true, false},
      {"no free margin", eurusd(), 10000, -50, 1000, SizingMode::Lots, 0.8, 1.1, 1.09, 0.8, 0, 0,
       true, false},
      {"unknown margin: no cap", eurusd(), 10000, 5, 0, SizingMode::Lots, 0.8, 1.1, 1.09, 0.8, 0.8,
       800, false, false},
      {"cash on a sell stop above", eurusd(), 10000, 10000, 0, SizingMode::Cash, 250, 1.1, 1.1025,
       1, 1, 250, false, false},
  };
  // 500 free margin at 1000 per lot caps 0.8 to 0.5; 5 free allows 0.005, below the minimum,
  // giving 0 without a min-lot violation; negative free margin gives 0; a margin_per_lot of 0
  // applies no cap; cash 5 asks 0.005 lots, which becomes 0 and flags the violation.
  for (const Case& c : cases) {
    // The conversion price is the entry in every row; a stop above the entry uses the distance
    // 0.0025, so 250 cash buys 1 lot.
    PositionSizing s = position_size(c.instrument, {.balance = c.balance,
                                                    .free_margin = c.free_margin,
                                                    .margin_per_lot = c.margin_per_lot,
                                                    .mode = c.mode,
                                                    .value = c.value,
                                                    .entry = c.entry,
                                                    .stop = c.stop,
                                                    .conversion_price = c.entry});
    EXPECT_NEAR(s.calculated_lots, c.calculated, 1e-12) << c.what;
    EXPECT_NEAR(s.final_lots, c.final_lots, 1e-12) << c.what;
    EXPECT_NEAR(s.actual_risk_cash, c.actual_risk, 1e-6) << c.what;
    EXPECT_EQ(s.is_margin_capped, c.margin_capped) << c.what;
    EXPECT_EQ(s.is_min_lot_violation, c.min_lot_violation) << c.what;
  }
}

TEST(PositionSize, RequestsThatGiveNothing) {
  // A value-initialised result, every figure zero and both flags false, is the expected answer for
  // unusable input.
  const PositionSizing zeros{};
  // Non-finite inputs: everything 0.
  EXPECT_EQ(position_size(eurusd(), {.balance = 10000,
                                     .free_margin = 10000,
                                     .mode = SizingMode::Lots,
                                     .value = kNaN,
                                     .entry = 1.1,
                                     .stop = 1.09,
                                     .conversion_price = 1.1}),
            zeros);
  EXPECT_EQ(position_size(eurusd(), {.balance = kInf,
                                     .free_margin = 10000,
                                     .mode = SizingMode::Lots,
                                     .value = 1,
                                     .entry = 1.1,
                                     .stop = 1.09,
                                     .conversion_price = 1.1}),
            zeros);
  EXPECT_EQ(position_size(eurusd(), {.balance = 10000,
                                     .free_margin = 10000,
                                     .mode = SizingMode::Lots,
                                     .value = 1,
                                     .entry = 1.1,
                                     .stop = kNaN,
                                     .conversion_price = 1.1}),
            zeros);

  // Entry equal to the stop: zeros and no violation.
  PositionSizing same = position_size(eurusd(), {.balance = 10000,
                                                 .free_margin = 10000,
                                                 .mode = SizingMode::Cash,
                                                 .value = 100,
                                                 .entry = 1.1,
                                                 .stop = 1.1,
                                                 .conversion_price = 1.1});
  EXPECT_EQ(same, zeros);

  // A request for nothing keeps only the minimum-lot figures.
  for (auto [mode, value, balance] :
       {std::tuple{SizingMode::Lots, 0.0, 10000.0}, std::tuple{SizingMode::Percent, 1.0, 0.0},
        std::tuple{SizingMode::Cash, -5.0, 10000.0}}) {
    // Zero lots, a percent of a zero balance and negative cash all size to nothing, yet the
    // minimum-lot risk is still computed: 0.01 lot at 1000 per lot is 10.
    PositionSizing s = position_size(eurusd(), {.balance = balance,
                                                .free_margin = 10000,
                                                .mode = mode,
                                                .value = value,
                                                .entry = 1.1,
                                                .stop = 1.09,
                                                .conversion_price = 1.1});
    EXPECT_EQ(s.calculated_lots, 0.0);
    EXPECT_EQ(s.final_lots, 0.0);
    EXPECT_EQ(s.intended_risk_cash, 0.0);
    EXPECT_NEAR(s.min_lot_risk_cash, 10, 1e-9);
    EXPECT_FALSE(s.is_min_lot_violation);
  }
}

TEST(PositionSize, RiskPerLotWithoutATickValue) {
  // A USD-based pair converts through the conversion price; without a usable tick size the
  // contract size prices the distance.
  ConversionContext usdjpy = eurusd();
  // With point and tick 0.001, one tick is worth tick * contract / conversion price, 0.001 *
  // 100000 / 150 ≈ 0.667.
  usdjpy.base_currency = "USD";
  usdjpy.quote_currency = "JPY";
  usdjpy.point = 0.001;
  usdjpy.tick_size = 0.001;
  PositionSizing s = position_size(usdjpy, {.balance = 10000,
                                            .free_margin = 10000,
                                            .mode = SizingMode::Cash,
                                            .value = 100,
                                            .entry = 150.0,
                                            .stop = 149.0,
                                            .conversion_price = 150.0});
  // 0.01 lot over 1000 ticks of the 1.0 distance at that tick value gives about 6.67, so 100 cash
  // buys 0.15 lots.
  EXPECT_NEAR(s.min_lot_risk_cash, 0.01 * 1.0 / 0.001 * (0.001 * 100000 / 150.0), 1e-9);
  EXPECT_NEAR(s.calculated_lots, 0.15, 1e-12);

  ConversionContext no_step = eurusd();
  // With tick size and point both 0 the contract size prices the distance directly: 0.01 lot *
  // 0.01 * 100000 = 10.
  no_step.tick_size = 0;
  no_step.point = 0;
  PositionSizing t = position_size(no_step, {.balance = 10000,
                                             .free_margin = 10000,
                                             .mode = SizingMode::Cash,
                                             .value = 100,
                                             .entry = 1.1,
                                             .stop = 1.09,
                                             .conversion_price = 1.1});
  EXPECT_NEAR(t.min_lot_risk_cash, 0.01 * 0.01 * 100000, 1e-9);
}

TEST(PartialCloseVolume, Table) {
  struct Case {
    // Position volume, close percent, volume step, minimum and maximum lots, and the expected
    // closing volume.
    double volume, percent, step, min, max, expect;
  } cases[] = {
      {1.00, 50, 0.01, 0.01, 100, 0.5},  {0.02, 50, 0.01, 0.01, 100, 0.01},
      {0.01, 50, 0.01, 0.01, 100, 0.0},  {1.00, 100, 0.01, 0.01, 100, 0.0},
      {1.00, 0, 0.01, 0.01, 100, 0.0},   {1.00, kNaN, 0.01, 0.01, 100, 0.0},
      {kInf, 50, 0.01, 0.01, 100, 0.0},  {1.00, 50, 0, 0.01, 100, 0.0},
      {1.00, 33, 0.01, 0.01, 100, 0.33}, {10.0, 90, 0.01, 0.01, 5, 5.0},
      {0.03, 99, 0.01, 0, 0, 0.02},
  };
  // Volume times percent is rounded down to the step and clamped to the maximum: 10 * 90% = 9
  // becomes 5, 0.03 * 99% = 0.0297 becomes 0.02, while 0.01 * 50% gives 0. A 100% or 0% close, a
  // NaN percent, infinite volume or a zero step also give 0.
  for (const Case& c : cases) {
    EXPECT_NEAR(partial_close_volume({.position_volume = c.volume,
                                      .percent = c.percent,
                                      .volume_step = c.step,
                                      .volume_min = c.min,
                                      .volume_max = c.max}),
                c.expect, 1e-12)
        << c.volume << " " << c.percent;
  }
}

}  // namespace
}  // namespace zelk::core
