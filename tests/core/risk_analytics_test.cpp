/*
 * Exercises the risk analytics: trade statistics from an account snapshot plus closed deals, a
 * Sharpe figure from a daily return series, and a seeded Monte Carlo projection of the deal nets.
 * Two helpers build deals with a chosen net and close day, and accounts whose equity and total P&L
 * stay consistent with balance and floating P&L. Most expected values are exact golden numbers, so
 * a change to rounding, the generator or the point spacing shows up here. Several tests also pin
 * down which inputs return nullopt rather than a figure.
 */
#include "zelk_core/risk_analytics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/days.hpp"

namespace zelk::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

VirtualDeal deal(double profit, double commission = 0.0, double swap = 0.0,
                 std::int64_t close_day = 0) {
  VirtualDeal d;
  d.profit = profit;
  d.commission = commission;
  d.swap = swap;
  // Places the close at noon (43,200,000 ms) of the given day counted from day 0, so day 2 gives
  // 216,000,000 ms; the daily return tests rely on this to put each deal on the intended calendar
  // day.
  d.close_time_msc = close_day * 86'400'000 + 43'200'000;
  return d;
}

VirtualAccount figures(double initial, double balance, double floating) {
  VirtualAccount a;
  a.initial_balance = initial;
  a.balance = balance;
  a.floating_pnl = floating;
  // Equity and total P&L are derived rather than set: figures(10000, 10000, 250) gives equity
  // 10250 and total P&L 250.
  a.equity = balance + floating;
  a.total_pnl = a.equity - initial;
  return a;
}

TEST(TradeStatistics, NoDeals) {
  PerformanceStats s = trade_statistics(figures(10000, 10000, 250), {});
  EXPECT_EQ(s.total_trades, 0u);
  EXPECT_EQ(s.winning_trades, 0u);
  EXPECT_EQ(s.win_rate_percent, 0.0);
  EXPECT_EQ(s.gross_profit, 0.0);
  EXPECT_EQ(s.profit_factor, 0.0);
  EXPECT_EQ(s.max_drawdown_cash, 0.0);
  EXPECT_EQ(s.max_drawdown_percent, 0.0);
  EXPECT_EQ(s.expectancy, 0.0);
  // Total and floating P&L are taken against the initial balance, 250 / 10000 = 2.5%, while the
  // net profit percent follows the realised balance, which still equals the initial one.
  EXPECT_DOUBLE_EQ(s.total_pnl_percent, 2.5);
  EXPECT_EQ(s.net_profit_percent, 0.0);
  EXPECT_DOUBLE_EQ(s.floating_pnl_percent, 2.5);
}

TEST(TradeStatistics, CountsSumsAndFactor) {
  // Nets: +100, +50 (no loss), then a zero net that counts in neither side.
  std::vector<VirtualDeal> deals{deal(100), deal(60, 10), deal(5, 5)};
  PerformanceStats s = trade_statistics(figures(10000, 10150, 0), deals);
  EXPECT_EQ(s.total_trades, 3u);
  EXPECT_EQ(s.winning_trades, 2u);
  EXPECT_EQ(s.losing_trades, 0u);
  EXPECT_EQ(s.gross_profit, 150.0);
  EXPECT_EQ(s.gross_loss, 0.0);
  // With no losing trade the profit factor is reported as 999 instead of a division by zero.
  EXPECT_EQ(s.profit_factor, 999.0);
  EXPECT_EQ(s.avg_win, 75.0);
  EXPECT_EQ(s.avg_loss, 0.0);
  // 50 equals the summed net of 150 spread over all three trades, the zero one included.
  EXPECT_EQ(s.expectancy, 50.0);
  EXPECT_DOUBLE_EQ(s.win_rate_percent, 200.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.net_profit_percent, 1.5);

  // Swap counts in the net: a profit of 10 with a swap of -30 is a loss.
  std::vector<VirtualDeal> mixed{deal(300, 0, 0), deal(10, 0, -30), deal(-80)};
  PerformanceStats m = trade_statistics(figures(10000, 10200, 0), mixed);
  EXPECT_EQ(m.winning_trades, 1u);
  // Nets here are 300, -20 and -80, so gross loss is 100, profit factor 300 / 100 = 3 and the
  // average loss 50.
  EXPECT_EQ(m.losing_trades, 2u);
  EXPECT_EQ(m.gross_loss, 100.0);
  EXPECT_EQ(m.profit_factor, 3.0);
  EXPECT_EQ(m.avg_loss, 50.0);
}

TEST(TradeStatistics, DrawdownFromThePeakItFellFrom) {
  std::vector<VirtualDeal> deals{deal(-100), deal(300)};
  PerformanceStats s = trade_statistics(figures(10000, 10200, 0), deals);
  // The running balance starts from the initial balance: 10000 falls to 9900 before any higher
  // peak, so the drawdown is 100 cash, 1% of that peak.
  EXPECT_EQ(s.max_drawdown_cash, 100.0);
  EXPECT_EQ(s.max_drawdown_percent, 1.0);

  // A later, deeper fall from a higher peak.
  std::vector<VirtualDeal> later{deal(-100), deal(1000), deal(-550), deal(50)};
  PerformanceStats t = trade_statistics(figures(10000, 10400, 0), later);
  EXPECT_EQ(t.max_drawdown_cash, 550.0);
  // Balances run 9900, 10900, 10350, 10400; the deepest fall is 550 from the 10900 peak, and the
  // percent is taken against that peak, not the initial balance.
  EXPECT_DOUBLE_EQ(t.max_drawdown_percent, 550.0 / 10900.0 * 100.0);
}

TEST(TradeStatistics, PercentagesGuardedToZero) {
  struct Case {
    VirtualAccount f;
  } cases[] = {
      {figures(0, 0, 10)},
      {figures(-5, -5, 10)},
      {figures(kNaN, kInf, kNaN)},
  };
  // A zero, negative or non-finite initial balance turns every percentage into 0 rather than a
  // division result or NaN.
  for (const Case& c : cases) {
    PerformanceStats s = trade_statistics(c.f, std::vector<VirtualDeal>{deal(10)});
    EXPECT_EQ(s.total_pnl_percent, 0.0);
    EXPECT_EQ(s.net_profit_percent, 0.0);
    EXPECT_EQ(s.floating_pnl_percent, 0.0);
  }
  // A finite divisor but a non-finite numerator.
  VirtualAccount f = figures(10000, 10000, 0);
  // Set after figures() so the divisor stays a finite 10000 and only the numerators are
  // non-finite.
  f.total_pnl = kInf;
  f.floating_pnl = kNaN;
  PerformanceStats s = trade_statistics(f, {});
  EXPECT_EQ(s.total_pnl_percent, 0.0);
  EXPECT_EQ(s.floating_pnl_percent, 0.0);
}

std::int64_t day_of(int y, unsigned m, unsigned d) {
  return velmora::common::days_from_civil(y, m, d);
}

TEST(DailyReturns, WeekdaysBetweenDealDaysCount) {
  // Four weeks with deals on Monday (+100) and Friday (-40, via commission): 20 used days.
  const std::int64_t monday = day_of(2024, 1, 8);
  std::vector<VirtualDeal> deals;
  for (int w = 0; w < 4; ++w) {
    // Monday of week w nets +100; its Friday, four days later, nets -30 minus 10 commission = -40.
    deals.push_back(deal(100, 0, 0, monday + 7 * w));
    deals.push_back(deal(-30, 10, 0, monday + 7 * w + 4));
  }
  auto twenty = daily_return_series(deals, 10000);
  ASSERT_TRUE(twenty.has_value());
  // The first Monday to the last Friday spans 26 calendar days, 20 of them weekdays; days without
  // deals still count as used days.
  EXPECT_EQ(twenty->days, 20u);
  EXPECT_NEAR(twenty->sharpe, 4.013745957164765, 1e-12);

  // The last Friday moved to Thursday: 19 used days, no figure.
  deals.back() = deal(-30, 10, 0, monday + 21 + 3);
  // Ending on Thursday leaves 19 weekdays, below the 20 needed, so no figure is returned.
  EXPECT_EQ(daily_return_series(deals, 10000), std::nullopt);

  // A deal on a Saturday makes that day count.
  deals.push_back(deal(20, 0, 0, monday + 5));
  auto with_weekend = daily_return_series(deals, 10000);
  ASSERT_TRUE(with_weekend.has_value());
  // The Saturday at monday + 5 adds one day to the 19 weekdays, reaching 20 again; its +20 also
  // changes the Sharpe.
  EXPECT_EQ(with_weekend->days, 20u);
  EXPECT_NEAR(with_weekend->sharpe, 4.3525650420636515, 1e-12);
}

TEST(DailyReturns, Refusals) {
  const std::int64_t monday = day_of(2024, 1, 8);
  std::vector<VirtualDeal> flat;
  for (int i = 0; i < 30; ++i) flat.push_back(deal(0, 0, 0, monday + i));
  EXPECT_EQ(daily_return_series(flat, 10000), std::nullopt);  // zero variance
  EXPECT_EQ(daily_return_series({}, 10000), std::nullopt);

  std::vector<VirtualDeal> busy;
  for (int i = 0; i < 30; ++i) busy.push_back(deal(i % 2 ? 50 : -20, 0, 0, monday + i));
  EXPECT_TRUE(daily_return_series(busy, 10000).has_value());
  // A base of 0 or NaN is refused even though the same deals give a figure with a base of 10000.
  EXPECT_EQ(daily_return_series(busy, 0), std::nullopt);
  EXPECT_EQ(daily_return_series(busy, kNaN), std::nullopt);
  // A loss that wipes out the base makes every later return meaningless.
  busy[3] = deal(-20000, 0, 0, monday + 3);
  EXPECT_EQ(daily_return_series(busy, 10000), std::nullopt);

  // Close days far apart (a damaged file) cost nothing to walk.
  std::vector<VirtualDeal> far{deal(10, 0, 0, 0), deal(-5, 0, 0, 4'000'000'000LL)};
  // Only two deal days, billions of days apart, still yield a figure.
  EXPECT_TRUE(daily_return_series(far, 10000).has_value());
}

TEST(MonteCarlo, SplitMixReferenceOutputs) {
  SplitMix64 g(1234567);
  const std::uint64_t expected[] = {6457827717110365317ULL, 3203168211198807973ULL,
                                    9817491932198370423ULL, 4593380528125082431ULL,
                                    16408922859458223821ULL};
  // Exact outputs for seed 1234567; a change to the generator's arithmetic fails here.
  for (std::uint64_t e : expected) EXPECT_EQ(g.next(), e);
}

TEST(MonteCarlo, PointIndices) {
  EXPECT_EQ(monte_carlo_point_indices(30).size(), 31u);
  const auto hundred = monte_carlo_point_indices(100);
  // Up to 30 deals every index is a point, 0 to 30 inclusive; 100 deals are thinned to 41 points
  // whose start 0, 3, 5, 8, 10, 13 matches steps of 2.5 rounded half up, ending on the last index.
  ASSERT_EQ(hundred.size(), 41u);
  EXPECT_EQ(std::vector<std::size_t>(hundred.begin(), hundred.begin() + 6),
            (std::vector<std::size_t>{0, 3, 5, 8, 10, 13}));
  EXPECT_EQ(hundred.back(), 100u);
}

std::vector<double> fixture_nets() {
  std::vector<double> nets;
  // Nets are ((i*37) mod 23 - 9) * 12.5, so between -112.5 and 162.5; the first is -112.5, which
  // is why points[1].actual is 9887.5.
  for (int i = 0; i < 30; ++i) nets.push_back(((i * 37) % 23 - 9) * 12.5);
  return nets;
}
std::vector<double> curve_of(const std::vector<double>& nets, double x) {
  // The starting balance followed by one running balance per net, so nets.size() + 1 entries.
  std::vector<double> curve{x};
  for (double v : nets) curve.push_back(curve.back() + v);
  return curve;
}

TEST(MonteCarlo, GoldenSummaryForSeed42) {
  const auto nets = fixture_nets();
  const auto curve = curve_of(nets, 10000);
  auto s = monte_carlo_projection(nets, curve, 10000, 42);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->runs, 1000u);
  // The seed appears as 16 lowercase hex digits; 42 is 2a.
  EXPECT_EQ(s->seed_hex, "000000000000002a");
  EXPECT_EQ(s->prob_profit_percent, 90.5);
  EXPECT_EQ(s->median_end, 10612.5);
  EXPECT_EQ(s->end_p5, 9837.5);
  EXPECT_EQ(s->end_p95, 11337.5);
  EXPECT_DOUBLE_EQ(s->drawdown_p95_percent, 5.673758865248227);
  ASSERT_EQ(s->points.size(), 31u);
  // Point 0 holds the starting balance in every band and in the actual curve.
  EXPECT_EQ(s->points[0], (MonteCarloPoint{0, 10000, 10000, 10000, 10000, 10000, 10000}));
  EXPECT_EQ(s->points[1], (MonteCarloPoint{1, 9887.5, 9950, 10025, 10100, 10150, 9887.5}));
  EXPECT_EQ(s->points[2], (MonteCarloPoint{2, 9825, 9950, 10037.5, 10125, 10237.5, 9950}));
  EXPECT_EQ(s->points[29], (MonteCarloPoint{29, 9825, 10275, 10562.5, 10862.5, 11300, 10512.5}));
  EXPECT_EQ(s->points[30],
            (MonteCarloPoint{30, 9837.5, 10287.5, 10612.5, 10887.5, 11337.5, 10587.5}));

  // Same inputs, same summary; another seed moves the bands but not the actual curve.
  EXPECT_EQ(monte_carlo_projection(nets, curve, 10000, 42), s);
  auto other = monte_carlo_projection(nets, curve, 10000, 43);
  ASSERT_TRUE(other.has_value());
  // Actual values come from the given curve, not the runs, so only the bands may differ between
  // seeds.
  EXPECT_NE(other->points, s->points);
  for (std::size_t i = 0; i < s->points.size(); ++i) {
    EXPECT_EQ(other->points[i].actual, s->points[i].actual);
  }
}

TEST(MonteCarlo, EqualNetsGiveOneOutcome) {
  const std::vector<double> nets(40, 10.0);
  // Identical nets make every run the same path, so each band at point k is 1000 + 10k, reaching
  // 1400 at point 40.
  auto s = monte_carlo_projection(nets, {}, 1000, 7);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->points.size(), 41u);
  for (const auto& p : s->points) {
    const double expect = 1000 + 10.0 * p.deal_index;
    EXPECT_EQ(p.p5, expect);
    EXPECT_EQ(p.p95, expect);
    EXPECT_EQ(p.actual, 1000.0);  // no curve: the starting balance
  }
  EXPECT_EQ(s->prob_profit_percent, 100.0);
  // The path only rises, so every run ends in profit and there is no drawdown.
  EXPECT_EQ(s->drawdown_p95_percent, 0.0);
  EXPECT_EQ(s->median_end, 1400.0);

  // A curve shorter than the points: its last value stands in.
  auto short_curve = monte_carlo_projection(nets, std::vector<double>{1000, 1010, 1020}, 1000, 7);
  // Points past index 2 reuse the curve's last value, 1020.
  EXPECT_EQ(short_curve->points.back().actual, 1020.0);
}

TEST(MonteCarlo, Refusals) {
  auto nets = fixture_nets();
  // 29 nets are refused while the 30 used elsewhere are accepted.
  EXPECT_EQ(monte_carlo_projection(std::span(nets).first(29), {}, 10000, 1), std::nullopt);
  EXPECT_EQ(monte_carlo_projection(nets, {}, 0, 1), std::nullopt);
  EXPECT_EQ(monte_carlo_projection(nets, {}, kInf, 1), std::nullopt);
  // A single NaN net refuses the whole projection.
  nets[7] = kNaN;
  EXPECT_EQ(monte_carlo_projection(nets, {}, 10000, 1), std::nullopt);
}

}  // namespace
}  // namespace zelk::core
