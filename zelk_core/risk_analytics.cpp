/*
 * Computes the figures a session's closed deals are judged by. deal_statistics walks the deals
 * once, keeping a running equity and peak for the drawdown, and trade_statistics then adds the
 * account percentages. daily_return_series groups deal nets by close day, turns each day into a
 * return on the balance reached before it and fills the weekdays between deal days with zero
 * returns. monte_carlo_projection draws deal nets with replacement from SplitMix64 and reports
 * sorted-position bands at the indices from monte_carlo_point_indices, so the inputs and seed
 * alone fix the result.
 */
#include "zelk_core/risk_analytics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <vector>

#include "common/days.hpp"

namespace zelk::core {
namespace {

bool positive_finite(double x) {
  return std::isfinite(x) && x > 0.0;
}

// A zero, negative, infinite or NaN divisor gives 0 instead of a division; 250 over 10000 gives
// 2.5.
double guarded_percent(double numerator, double divisor) {
  if (!positive_finite(divisor) || !std::isfinite(numerator)) return 0.0;
  return numerator / divisor * 100.0;
}

// Sorting must not depend on NaN luck; a total order keeps it well defined.
void total_sort(std::vector<double>& values) {
  // std::strong_order on doubles puts -0.0 before +0.0 and sends NaNs to the ends by sign, so
  // std::sort always gets a strict weak ordering.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
}

// Days with deals are always used; a run of days without deals contributes one zero return
// per weekday in it. Kept as (return, repeat) runs so that a far-apart pair of close days in
// a damaged file costs no memory.
struct ReturnRun {
  double value;
  std::uint64_t count;
};

std::uint64_t weekdays_strictly_between(std::int64_t a, std::int64_t b) {
  // Days a+1 .. b-1.
  if (b - a <= 1) return 0;
  const std::int64_t first = a + 1;
  const std::int64_t n = b - a - 1;
  // Each whole week adds five days, and only the leftover n % 7 days are looked up one by one: a =
  // 10, b = 20 gives n = 9, one week for 5, then days 18 and 19 are checked.
  std::uint64_t count = static_cast<std::uint64_t>(n / 7) * 5;
  for (std::int64_t i = 0; i < n % 7; ++i) {
    const int wd = velmora::common::weekday_of_day(first + (n / 7) * 7 + i);
    if (wd != 0 && wd != 6) ++count;
  }
  return count;
}

}  // namespace

PerformanceStats deal_statistics(double initial_balance, std::span<const VirtualDeal> deals) {
  PerformanceStats s;
  double equity = initial_balance;
  double peak = initial_balance;
  double deepest = 0.0;
  double deepest_peak = initial_balance;
  // Deals are taken in span order, so the drawdown follows the caller's order. A deal netting
  // exactly 0 counts in total_trades but as neither a win nor a loss.
  for (const VirtualDeal& deal : deals) {
    const double net = deal_net(deal);
    s.total_trades += 1;
    if (net > 0.0) {
      s.winning_trades += 1;
      s.gross_profit += net;
    } else if (net < 0.0) {
      s.losing_trades += 1;
      s.gross_loss += -net;
    }
    equity += net;
    peak = std::fmax(peak, equity);
    const double dd = peak - equity;
    // Keeps the peak at the deepest drop, so the percentage is relative to that peak: from 1000,
    // +200 then -300 gives peak 1200, a drop of 300 and 25%.
    if (dd > deepest) {
      deepest = dd;
      deepest_peak = peak;
    }
  }
  const double total = static_cast<double>(s.total_trades);
  s.win_rate_percent =
      s.total_trades == 0 ? 0.0 : static_cast<double>(s.winning_trades) / total * 100.0;
  s.net_profit = s.gross_profit - s.gross_loss;
  if (s.gross_loss != 0.0) {
    s.profit_factor = s.gross_profit / s.gross_loss;
  } else {
    // With no losing deals there is no divisor, and any profit is reported as the fixed 999.
    s.profit_factor = s.gross_profit > 0.0 ? 999.0 : 0.0;
  }
  s.max_drawdown_cash = deepest;
  s.max_drawdown_percent = deepest_peak > 0.0 ? deepest / deepest_peak * 100.0 : 0.0;
  s.avg_win = s.winning_trades == 0 ? 0.0 : s.gross_profit / static_cast<double>(s.winning_trades);
  s.avg_loss = s.losing_trades == 0 ? 0.0 : s.gross_loss / static_cast<double>(s.losing_trades);
  s.expectancy = s.total_trades == 0 ? 0.0 : s.net_profit / total;
  return s;
}

void apply_account_percentages(PerformanceStats& s, const VirtualAccount& figures) {
  s.total_pnl_percent = guarded_percent(figures.total_pnl, figures.initial_balance);
  s.net_profit_percent = guarded_percent(s.net_profit, figures.initial_balance);
  s.floating_pnl_percent = guarded_percent(figures.floating_pnl, figures.balance);
}

PerformanceStats trade_statistics(const VirtualAccount& figures,
                                  std::span<const VirtualDeal> deals) {
  PerformanceStats s = deal_statistics(figures.initial_balance, deals);
  apply_account_percentages(s, figures);
  return s;
}

std::optional<SharpeResult> daily_return_series(std::span<const VirtualDeal> deals,
                                                double starting_balance) {
  std::map<std::int64_t, double> by_day;
  for (const VirtualDeal& deal : deals) {
    // std::map keeps the days ascending, so the loop below meets them in date order. Several deals
    // on one day add into one net.
    by_day[velmora::common::day_of_ms(deal.close_time_msc)] += deal_net(deal);
  }
  if (by_day.empty()) return std::nullopt;

  std::vector<ReturnRun> runs;
  std::uint64_t n = 0;
  double used_net = 0.0;
  std::optional<std::int64_t> previous_day;
  for (const auto& [day, net] : by_day) {
    if (previous_day) {
      const std::uint64_t zeros = weekdays_strictly_between(*previous_day, day);
      if (zeros > 0) {
        // Days without deals leave the base unchanged; it must still be usable.
        if (!positive_finite(starting_balance + used_net)) return std::nullopt;
        runs.push_back({0.0, zeros});
        n += zeros;
      }
    }
    // A day's return is taken on the balance reached before it: with a start of 10000, a first day
    // netting 100 gives 0.01, and the next day is divided by 10100.
    const double base = starting_balance + used_net;
    if (!positive_finite(base)) return std::nullopt;
    runs.push_back({net / base, 1});
    n += 1;
    used_net += net;
    previous_day = day;
  }
  // Gap zeros count towards the 20 as well as the days with deals, and n >= 20 keeps the n - 1
  // divisor below from being 0.
  if (n < 20) return std::nullopt;

  double sum = 0.0;
  for (const ReturnRun& r : runs) {
    if (!std::isfinite(r.value)) return std::nullopt;
    sum += r.value * static_cast<double>(r.count);
  }
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (const ReturnRun& r : runs) {
    const double dev = (r.value - mean) * (r.value - mean);
    // Runs of up to 4096 are added one term at a time, so they round as if each return stood
    // alone. Longer runs are multiplied, so a huge gap stays cheap.
    if (r.count <= 4096) {
      for (std::uint64_t i = 0; i < r.count; ++i) squares += dev;
    } else {
      squares += dev * static_cast<double>(r.count);
    }
  }
  const double variance = squares / static_cast<double>(n - 1);
  const double sd = std::sqrt(variance);
  // Identical returns give zero deviation, and no figure is returned for them.
  if (!std::isfinite(sd) || variance == 0.0) return std::nullopt;
  return SharpeResult{mean / sd * 15.874507866387544, n};
}

std::vector<std::size_t> monte_carlo_point_indices(std::size_t n) {
  std::vector<std::size_t> out;
  // Takes at most 40 even steps. For n = 100 each step is 2.5 and std::round rounds halves away
  // from zero, so k = 1 gives 3 and k = 2 gives 5. For n <= 40 every index from 0 to n is present.
  const std::size_t m = std::min<std::size_t>(n, 40);
  out.push_back(0);
  out.push_back(n);
  for (std::size_t k = 0; k <= m && m > 0; ++k) {
    const double x = static_cast<double>(n) * static_cast<double>(k) / static_cast<double>(m);
    out.push_back(static_cast<std::size_t>(std::round(x)));
  }
  std::sort(out.begin(), out.end());
  // Sorting and then erasing repeats removes the duplicates that the explicit ends and rounding
  // create.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<MonteCarloSummary> monte_carlo_projection(std::span<const double> nets,
                                                        std::span<const double> actual_curve,
                                                        double starting_balance,
                                                        std::uint64_t seed) {
  const std::size_t n = nets.size();
  if (n < 30 || !positive_finite(starting_balance)) return std::nullopt;
  for (double v : nets) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  const double x = starting_balance;
  const std::vector<std::size_t> indices = monte_carlo_point_indices(n);
  // slot_of[i] is the point slot of deal index i, or -1.
  std::vector<std::ptrdiff_t> slot_of(n + 1, -1);
  for (std::size_t s = 0; s < indices.size(); ++s) {
    slot_of[indices[s]] = static_cast<std::ptrdiff_t>(s);
  }

  // Each slot gets exactly one value per run, because the indices are unique within 0..n and each
  // run visits 0 once and each of 1..n once. The fixed positions read below rely on this.
  std::vector<std::vector<double>> recorded(indices.size());
  for (auto& v : recorded) v.reserve(kMonteCarloRuns);
  std::vector<double> finals;
  std::vector<double> worsts;
  finals.reserve(kMonteCarloRuns);
  worsts.reserve(kMonteCarloRuns);

  SplitMix64 rng(seed);
  for (std::uint32_t run = 0; run < kMonteCarloRuns; ++run) {
    double equity = x;
    double peak = x;
    double worst = 0.0;
    recorded[static_cast<std::size_t>(slot_of[0])].push_back(x);
    for (std::size_t i = 1; i <= n; ++i) {
      const std::uint64_t z = rng.next();
      // Multiplies in 128 bits and keeps the high word, which maps the draw into 0..n-1 without a
      // modulo. z = 2^63 with n = 30 gives 15, and j stays below n because z < 2^64.
      const auto j = static_cast<std::size_t>(
          (static_cast<unsigned __int128>(z) * static_cast<unsigned __int128>(n)) >> 64);
      equity += nets[j];
      peak = std::fmax(equity, peak);
      // This drawdown is a percentage of the running peak, unlike the cash figure in
      // deal_statistics. A non-positive peak counts as 0.
      const double dd = peak > 0.0 ? (peak - equity) / peak * 100.0 : 0.0;
      worst = std::fmax(worst, dd);
      if (slot_of[i] >= 0) recorded[static_cast<std::size_t>(slot_of[i])].push_back(equity);
    }
    finals.push_back(equity);
    worsts.push_back(worst);
  }

  MonteCarloSummary out;
  out.runs = kMonteCarloRuns;
  out.seed_hex = fmt::format("{:016x}", seed);
  out.points.reserve(indices.size());
  for (std::size_t s = 0; s < indices.size(); ++s) {
    std::vector<double>& values = recorded[s];
    total_sort(values);
    MonteCarloPoint p;
    p.deal_index = static_cast<std::uint32_t>(indices[s]);
    // With 1000 sorted values, position 49 is the 50th smallest, 249 the 250th and so on. These
    // positions hold only while kMonteCarloRuns is 1000.
    p.p5 = values[49];
    p.p25 = values[249];
    p.p50 = values[499];
    p.p75 = values[749];
    p.p95 = values[949];
    // A point past the end of the actual curve takes the curve's last balance, and an empty curve
    // falls back to the starting balance.
    if (indices[s] < actual_curve.size()) {
      p.actual = actual_curve[indices[s]];
    } else if (!actual_curve.empty()) {
      p.actual = actual_curve.back();
    } else {
      p.actual = x;
    }
    out.points.push_back(p);
  }
  std::size_t above = 0;
  for (double f : finals) {
    // Only runs that end strictly above the starting balance count as profitable.
    if (f > x) ++above;
  }
  out.prob_profit_percent =
      static_cast<double>(above) / static_cast<double>(kMonteCarloRuns) * 100.0;
  total_sort(finals);
  out.median_end = finals[499];
  out.end_p5 = finals[49];
  out.end_p95 = finals[949];
  total_sort(worsts);
  out.drawdown_p95_percent = worsts[949];
  return out;
}

}  // namespace zelk::core
