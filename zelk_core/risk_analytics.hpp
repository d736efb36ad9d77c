#pragma once
// Figures by which a session's trading is judged, computed from its closed deals: the trade
// statistics, the annualised Sharpe figure of the daily returns and a Monte Carlo projection
// that resamples the deals with a seeded generator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk_core/records.hpp"

namespace zelk::core {

// A deal's net result: profit + swap - commission.
inline double deal_net(const VirtualDeal& deal) {
  return deal.profit + deal.swap - deal.commission;
}

// Counts, sums, profit factor, drawdown, averages and expectancy of the deals; the three
// account percentages are left at 0 (they depend on the live figures, see below).
PerformanceStats deal_statistics(double initial_balance, std::span<const VirtualDeal> deals);

// Fills the three percentages of `stats` from the account figures; each is 0 when its divisor
// is not a positive finite number or its numerator is not finite.
void apply_account_percentages(PerformanceStats& stats, const VirtualAccount& figures);

PerformanceStats trade_statistics(const VirtualAccount& figures,
                                  std::span<const VirtualDeal> deals);

struct SharpeResult {
  double sharpe = 0.0;
  std::uint64_t days = 0;  // number of daily returns used
  friend bool operator==(const SharpeResult&, const SharpeResult&) = default;
};

// Annualised Sharpe figure of the daily returns (days with deals, plus the weekdays between
// them); none with fewer than 20 returns or when it cannot be computed.
std::optional<SharpeResult> daily_return_series(std::span<const VirtualDeal> deals,
                                                double starting_balance);

inline constexpr std::uint32_t kMonteCarloRuns = 1000;

// Resamples the deal nets 1000 times. `actual_curve` is the starting balance followed by the
// balance after each deal. None with fewer than 30 deals, an unusable starting balance or a
// non-finite net. The same inputs and seed always give the same summary.
std::optional<MonteCarloSummary> monte_carlo_projection(std::span<const double> nets,
                                                        std::span<const double> actual_curve,
                                                        double starting_balance,
                                                        std::uint64_t seed);

// The published SplitMix64 generator.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// The deal indices at which the projection reports its bands, ascending, without repeats.
std::vector<std::size_t> monte_carlo_point_indices(std::size_t deal_count);

}  // namespace zelk::core
