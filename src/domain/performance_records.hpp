/*
 * Declares the closed-trade statistics, the prop-challenge state and the Monte Carlo projection
 * records, each with its JSON description. The three challenge enums use lower-case name tables.
 * ChallengeState holds a ChallengeLimits and an optional ChallengeVerdict as members of its own
 * description. MonteCarloSummary holds its band points as a vector of MonteCarloPoint records.
 * Every record defaults operator==, which compares members in declaration order, and each describe
 * function lists the members in that same order.
 */
#pragma once
// Closed-trade statistics, the progress of a prop challenge and the Monte Carlo projection.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"

namespace velmora::domain {

// Counts are unsigned 64-bit and every rate, amount and percent is a double starting at zero, so a
// default-constructed value reports zero trades.
struct PerformanceStats {
  std::uint64_t total_trades = 0;
  std::uint64_t winning_trades = 0;
  std::uint64_t losing_trades = 0;
  double win_rate_percent = 0;
  double gross_profit = 0;
  double gross_loss = 0;
  double net_profit = 0;
  double profit_factor = 0;
  double max_drawdown_cash = 0;
  double max_drawdown_percent = 0;
  double avg_win = 0;
  double avg_loss = 0;
  double expectancy = 0;
  double total_pnl_percent = 0;
  double net_profit_percent = 0;
  double floating_pnl_percent = 0;

  // NaN never equals itself, so a double read back as NaN makes defaulted equality fail even
  // against a copy of the record. Text holding null gives NaN under the default ReadOptions.
  bool operator==(const PerformanceStats&) const = default;
};

// The last three percent members carry kDefault; the thirteen members before them carry no flag.
constexpr auto describe(std::type_identity<PerformanceStats>) {
  using R = PerformanceStats;
  using json::kDefault;
  using json::member;
  return json::record<R>(
      "PerformanceStats", member("total_trades", &R::total_trades),
      member("winning_trades", &R::winning_trades), member("losing_trades", &R::losing_trades),
      member("win_rate_percent", &R::win_rate_percent), member("gross_profit", &R::gross_profit),
      member("gross_loss", &R::gross_loss), member("net_profit", &R::net_profit),
      member("profit_factor", &R::profit_factor),
      member("max_drawdown_cash", &R::max_drawdown_cash),
      member("max_drawdown_percent", &R::max_drawdown_percent), member("avg_win", &R::avg_win),
      member("avg_loss", &R::avg_loss), member("expectancy", &R::expectancy),
      member("total_pnl_percent", &R::total_pnl_percent, kDefault),
      member("net_profit_percent", &R::net_profit_percent, kDefault),
      member("floating_pnl_percent", &R::floating_pnl_percent, kDefault));
}

// Compact text of the statistics, as events and command results embed them.
std::string write_performance_stats(const PerformanceStats& stats);

// Explicit codes 0 to 2 fix each status's number; Active is the default of ChallengeState::status.
enum class ChallengeStatus : std::uint8_t { Active = 0, Passed = 1, Failed = 2 };

// These names are lower case, unlike the PascalCase names in order_records.hpp, so the spelling
// depends on the enum; renaming an entry changes the text the table gives that status.
inline constexpr json::EnumName<ChallengeStatus> kChallengeStatusNames[] = {
    {"active", ChallengeStatus::Active},
    {"passed", ChallengeStatus::Passed},
    {"failed", ChallengeStatus::Failed}};

constexpr json::EnumNames<ChallengeStatus> enum_names(std::type_identity<ChallengeStatus>) {
  return {kChallengeStatusNames, ChallengeStatus::Active};
}

// The nearer of the two loss limits, or the one a failed challenge breached.
enum class BindingRule : std::uint8_t { DailyLoss = 0, TotalLoss = 1 };

// One snake-case name for each of the two rules.
inline constexpr json::EnumName<BindingRule> kBindingRuleNames[] = {
    {"daily_loss", BindingRule::DailyLoss}, {"total_loss", BindingRule::TotalLoss}};

constexpr json::EnumNames<BindingRule> enum_names(std::type_identity<BindingRule>) {
  return {kBindingRuleNames, BindingRule::DailyLoss};
}

// Fixed codes 0 to 2; Safe is the default of ChallengeState::level.
enum class RiskLevel : std::uint8_t { Safe = 0, Caution = 1, Danger = 2 };

inline constexpr json::EnumName<RiskLevel> kRiskLevelNames[] = {
    {"safe", RiskLevel::Safe}, {"caution", RiskLevel::Caution}, {"danger", RiskLevel::Danger}};

constexpr json::EnumNames<RiskLevel> enum_names(std::type_identity<RiskLevel>) {
  return {kRiskLevelNames, RiskLevel::Safe};
}

// The three limits are percents held as doubles, min_trading_days is a whole count and
// pass_requires_flat is a flag; none of the five carries a flag in the description.
struct ChallengeLimits {
  double profit_target_pct = 0;
  double daily_loss_pct = 0;
  double total_loss_pct = 0;
  std::uint32_t min_trading_days = 0;
  bool pass_requires_flat = false;

  bool operator==(const ChallengeLimits&) const = default;
};

constexpr auto describe(std::type_identity<ChallengeLimits>) {
  using R = ChallengeLimits;
  using json::member;
  return json::record<R>("ChallengeLimits", member("profit_target_pct", &R::profit_target_pct),
                         member("daily_loss_pct", &R::daily_loss_pct),
                         member("total_loss_pct", &R::total_loss_pct),
                         member("min_trading_days", &R::min_trading_days),
                         member("pass_requires_flat", &R::pass_requires_flat));
}

// The decision of a challenge: a breach names its rule and floor; a pass has neither.
struct ChallengeVerdict {
  // The rule is optional so that a pass can leave it empty, and the description marks it
  // kOptional; sim_time_msc, equity and floor are plain members with no flag.
  std::optional<BindingRule> rule;
  // Signed 64-bit, like the other _msc fields of these records.
  std::int64_t sim_time_msc = 0;
  double equity = 0;
  double floor = 0;

  bool operator==(const ChallengeVerdict&) const = default;
};

constexpr auto describe(std::type_identity<ChallengeVerdict>) {
  using R = ChallengeVerdict;
  using json::kOptional;
  using json::member;
  return json::record<R>("ChallengeVerdict", member("rule", &R::rule, kOptional),
                         member("sim_time_msc", &R::sim_time_msc), member("equity", &R::equity),
                         member("floor", &R::floor));
}

// The ChallengeLimits is held by value, so copying the state copies its limits, and equality
// compares the limits member by member.
struct ChallengeState {
  std::string rule_set_id;
  std::uint32_t rule_set_version = 0;
  std::string provenance;
  std::string rule_set_name;
  ChallengeLimits limits;
  ChallengeStatus status = ChallengeStatus::Active;
  bool practice = false;
  double initial_balance = 0;
  std::int64_t start_msc = 0;
  // day_key is signed 64-bit, and last_trading_day_key below wraps the same type in an optional,
  // so it holds either one day_key value or nothing.
  std::int64_t day_key = 0;
  std::uint32_t day_number = 0;
  std::int64_t next_boundary_msc = 0;
  double day_start_balance = 0;
  double day_start_equity = 0;
  double daily_floor = 0;
  double total_floor = 0;
  double peak_equity = 0;
  double peak_eod_equity = 0;
  double prev_balance = 0;
  double prev_equity = 0;
  // These counts are unsigned 32-bit, as are trading_days and day_number.
  std::uint32_t prev_open_positions = 0;
  std::uint32_t prev_deals = 0;
  std::uint32_t trading_days = 0;
  std::optional<std::int64_t> last_trading_day_key;
  double profit_pct = 0;
  double profit_progress_ratio = 0;
  double daily_room = 0;
  double total_room = 0;
  double daily_used_ratio = 0;
  double total_used_ratio = 0;
  // Defaults to DailyLoss, the first BindingRule.
  BindingRule binding_rule = BindingRule::DailyLoss;
  double closest_daily_loss_pct = 0;
  double closest_total_loss_pct = 0;
  RiskLevel level = RiskLevel::Safe;
  std::uint64_t event_seq = 0;
  // Empty while no verdict is held. It and last_trading_day_key are the only members marked
  // kOptional in this description.
  std::optional<ChallengeVerdict> verdict;

  bool operator==(const ChallengeState&) const = default;
};

constexpr auto describe(std::type_identity<ChallengeState>) {
  using R = ChallengeState;
  using json::kOptional;
  using json::member;
  // Members follow the struct's declaration order; limits is listed as a member whose type is
  // itself a described record.
  return json::record<R>(
      "ChallengeState", member("rule_set_id", &R::rule_set_id),
      member("rule_set_version", &R::rule_set_version), member("provenance", &R::provenance),
      member("rule_set_name", &R::rule_set_name), member("limits", &R::limits),
      member("status", &R::status), member("practice", &R::practice),
      member("initial_balance", &R::initial_balance), member("start_msc", &R::start_msc),
      member("day_key", &R::day_key), member("day_number", &R::day_number),
      member("next_boundary_msc", &R::next_boundary_msc),
      member("day_start_balance", &R::day_start_balance),
      member("day_start_equity", &R::day_start_equity), member("daily_floor", &R::daily_floor),
      member("total_floor", &R::total_floor), member("peak_equity", &R::peak_equity),
      member("peak_eod_equity", &R::peak_eod_equity), member("prev_balance", &R::prev_balance),
      member("prev_equity", &R::prev_equity),
      member("prev_open_positions", &R::prev_open_positions), member("prev_deals", &R::prev_deals),
      member("trading_days", &R::trading_days),
      member("last_trading_day_key", &R::last_trading_day_key, kOptional),
      member("profit_pct", &R::profit_pct),
      member("profit_progress_ratio", &R::profit_progress_ratio),
      member("daily_room", &R::daily_room), member("total_room", &R::total_room),
      member("daily_used_ratio", &R::daily_used_ratio),
      member("total_used_ratio", &R::total_used_ratio), member("binding_rule", &R::binding_rule),
      member("closest_daily_loss_pct", &R::closest_daily_loss_pct),
      member("closest_total_loss_pct", &R::closest_total_loss_pct), member("level", &R::level),
      member("event_seq", &R::event_seq), member("verdict", &R::verdict, kOptional));
}

// One point of the percentile bands along the deal sequence.
struct MonteCarloPoint {
  std::uint32_t deal_index = 0;
  double p5 = 0;
  double p25 = 0;
  double p50 = 0;
  double p75 = 0;
  double p95 = 0;
  double actual = 0;

  bool operator==(const MonteCarloPoint&) const = default;
};

constexpr auto describe(std::type_identity<MonteCarloPoint>) {
  using R = MonteCarloPoint;
  using json::member;
  return json::record<R>("MonteCarloPoint", member("deal_index", &R::deal_index),
                         member("p5", &R::p5), member("p25", &R::p25), member("p50", &R::p50),
                         member("p75", &R::p75), member("p95", &R::p95),
                         member("actual", &R::actual));
}

struct MonteCarloSummary {
  std::uint32_t runs = 0;
  std::string seed_hex;  // the generator's 64-bit seed as 16 lower-case hexadecimal digits
  // A vector of MonteCarloPoint records, which defaulted equality compares element by element.
  std::vector<MonteCarloPoint> points;
  double prob_profit_percent = 0;
  double median_end = 0;
  double end_p5 = 0;
  double end_p95 = 0;
  double drawdown_p95_percent = 0;

  bool operator==(const MonteCarloSummary&) const = default;
};

// Written only (the risk view of a checkpoint), never read.
constexpr auto describe(std::type_identity<MonteCarloSummary>) {
  using R = MonteCarloSummary;
  using json::member;
  // Eight members, none flagged; points is the only collection among them.
  return json::record<R>(
      "MonteCarloSummary", member("runs", &R::runs), member("seed_hex", &R::seed_hex),
      member("points", &R::points), member("prob_profit_percent", &R::prob_profit_percent),
      member("median_end", &R::median_end), member("end_p5", &R::end_p5),
      member("end_p95", &R::end_p95), member("drawdown_p95_percent", &R::drawdown_p95_percent));
}

}  // namespace velmora::domain
