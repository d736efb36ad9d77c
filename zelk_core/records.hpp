#pragma once
// The shared records the trading core reads and fills (account figures, rows, statistics,
// challenge progress, causal stamps). Interim definitions until the domain library provides
// them; this is the one place that binds the core to them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk_core/money.hpp"

namespace velmora::domain {

enum class VirtualOrderType : std::uint8_t { Buy = 0, Sell = 1 };
enum class PendingKind : std::uint8_t { Stop = 0, Limit = 1 };
enum class DealCloseReason : std::int32_t {
  Manual = 0,
  StopLoss = 1,
  TakeProfit = 2,
  StopOut = 3,
  Partial = 4,
  ChallengeBreach = 5,
  Other = 99,
};
enum class FillRejectionReason : std::uint8_t { InsufficientMargin = 0, MarginUnavailable = 1 };
enum class ChallengeStatus : std::uint8_t { Active = 0, Passed = 1, Failed = 2 };
enum class BindingRule : std::uint8_t { DailyLoss = 0, TotalLoss = 1 };
enum class RiskLevel : std::uint8_t { Safe = 0, Caution = 1, Danger = 2 };
enum class SizingMode : std::uint8_t { Lots = 0, Percent = 1, Cash = 2 };

struct VirtualAccount {
  double initial_balance = 0.0;
  double balance = 0.0;
  double equity = 0.0;
  double margin = 0.0;
  double free_margin = 0.0;
  std::uint32_t leverage = 0;
  double floating_pnl = 0.0;
  double total_pnl = 0.0;
  double commission_paid = 0.0;
  double swap_paid = 0.0;
  friend bool operator==(const VirtualAccount&, const VirtualAccount&) = default;
};

struct VirtualPosition {
  std::uint64_t ticket = 0;
  std::string symbol;
  VirtualOrderType pos_type = VirtualOrderType::Buy;
  double volume = 0.0;
  double open_price = 0.0;
  std::uint32_t open_time = 0;
  std::int64_t open_time_msc = 0;
  std::optional<double> sl;
  std::optional<double> tp;
  double current_profit = 0.0;
  double swap = 0.0;
  std::int64_t last_swap_day = 0;
  friend bool operator==(const VirtualPosition&, const VirtualPosition&) = default;
};

struct VirtualPendingOrder {
  std::uint64_t ticket = 0;
  std::string symbol;
  VirtualOrderType order_type = VirtualOrderType::Buy;
  PendingKind kind = PendingKind::Stop;
  double volume = 0.0;
  double trigger_price = 0.0;
  std::optional<double> sl;
  std::optional<double> tp;
  std::uint32_t created_time = 0;
  std::int64_t created_time_msc = 0;
  friend bool operator==(const VirtualPendingOrder&, const VirtualPendingOrder&) = default;
};

struct VirtualDeal {
  std::uint64_t ticket = 0;
  std::uint64_t position_ticket = 0;
  std::string symbol;
  VirtualOrderType deal_type = VirtualOrderType::Buy;
  double volume = 0.0;
  double open_price = 0.0;
  double close_price = 0.0;
  std::uint32_t open_time = 0;
  std::uint32_t close_time = 0;
  std::int64_t open_time_msc = 0;
  std::int64_t close_time_msc = 0;
  double profit = 0.0;
  double commission = 0.0;
  double swap = 0.0;
  DealCloseReason close_reason = DealCloseReason::Manual;
  friend bool operator==(const VirtualDeal&, const VirtualDeal&) = default;
};

struct PendingFillRejection {
  std::uint64_t ticket = 0;
  FillRejectionReason reason = FillRejectionReason::InsufficientMargin;
  double trigger_price = 0.0;
  std::uint64_t seq = 0;
  friend bool operator==(const PendingFillRejection&, const PendingFillRejection&) = default;
};

struct CausalityTuple {
  std::uint64_t timeline_id = 0;
  std::int64_t intent_sim_time_msc = 0;
  std::uint64_t market_event_seq_at_admission = 0;
  std::uint64_t engine_intent_seq = 0;
  friend bool operator==(const CausalityTuple&, const CausalityTuple&) = default;
};

struct PerformanceStats {
  std::uint64_t total_trades = 0;
  std::uint64_t winning_trades = 0;
  std::uint64_t losing_trades = 0;
  double win_rate_percent = 0.0;
  double gross_profit = 0.0;
  double gross_loss = 0.0;
  double net_profit = 0.0;
  double profit_factor = 0.0;
  double max_drawdown_cash = 0.0;
  double max_drawdown_percent = 0.0;
  double avg_win = 0.0;
  double avg_loss = 0.0;
  double expectancy = 0.0;
  double total_pnl_percent = 0.0;
  double net_profit_percent = 0.0;
  double floating_pnl_percent = 0.0;
  friend bool operator==(const PerformanceStats&, const PerformanceStats&) = default;
};

struct ChallengeLimits {
  double profit_target_pct = 0.0;
  double daily_loss_pct = 0.0;
  double total_loss_pct = 0.0;
  std::uint32_t min_trading_days = 0;
  bool pass_requires_flat = false;
  friend bool operator==(const ChallengeLimits&, const ChallengeLimits&) = default;
};

struct ChallengeVerdict {
  std::optional<BindingRule> rule;
  std::int64_t sim_time_msc = 0;
  double equity = 0.0;
  double floor = 0.0;
  friend bool operator==(const ChallengeVerdict&, const ChallengeVerdict&) = default;
};

struct ChallengeState {
  std::string rule_set_id;
  std::uint32_t rule_set_version = 0;
  std::string provenance;
  std::string rule_set_name;
  ChallengeLimits limits;
  ChallengeStatus status = ChallengeStatus::Active;
  bool practice = false;
  double initial_balance = 0.0;
  std::int64_t start_msc = 0;
  std::int64_t day_key = 0;
  std::uint32_t day_number = 0;
  std::int64_t next_boundary_msc = 0;
  double day_start_balance = 0.0;
  double day_start_equity = 0.0;
  double daily_floor = 0.0;
  double total_floor = 0.0;
  double peak_equity = 0.0;
  double peak_eod_equity = 0.0;
  double prev_balance = 0.0;
  double prev_equity = 0.0;
  std::uint32_t prev_open_positions = 0;
  std::uint32_t prev_deals = 0;
  std::uint32_t trading_days = 0;
  std::optional<std::int64_t> last_trading_day_key;
  double profit_pct = 0.0;
  double profit_progress_ratio = 0.0;
  double daily_room = 0.0;
  double total_room = 0.0;
  double daily_used_ratio = 0.0;
  double total_used_ratio = 0.0;
  BindingRule binding_rule = BindingRule::DailyLoss;
  double closest_daily_loss_pct = 0.0;
  double closest_total_loss_pct = 0.0;
  RiskLevel level = RiskLevel::Safe;
  std::uint64_t event_seq = 0;
  std::optional<ChallengeVerdict> verdict;
  friend bool operator==(const ChallengeState&, const ChallengeState&) = default;
};

struct MonteCarloPoint {
  std::uint32_t deal_index = 0;
  double p5 = 0.0;
  double p25 = 0.0;
  double p50 = 0.0;
  double p75 = 0.0;
  double p95 = 0.0;
  double actual = 0.0;
  friend bool operator==(const MonteCarloPoint&, const MonteCarloPoint&) = default;
};

struct MonteCarloSummary {
  std::uint32_t runs = 0;
  std::string seed_hex;
  std::vector<MonteCarloPoint> points;
  double prob_profit_percent = 0.0;
  double median_end = 0.0;
  double end_p5 = 0.0;
  double end_p95 = 0.0;
  double drawdown_p95_percent = 0.0;
  friend bool operator==(const MonteCarloSummary&, const MonteCarloSummary&) = default;
};

}  // namespace velmora::domain

namespace zelk::core {

using velmora::domain::BindingRule;
using velmora::domain::CausalityTuple;
using velmora::domain::ChallengeLimits;
using velmora::domain::ChallengeState;
using velmora::domain::ChallengeStatus;
using velmora::domain::ChallengeVerdict;
using velmora::domain::DealCloseReason;
using velmora::domain::FillRejectionReason;
using velmora::domain::MonteCarloPoint;
using velmora::domain::MonteCarloSummary;
using velmora::domain::PendingFillRejection;
using velmora::domain::PendingKind;
using velmora::domain::PerformanceStats;
using velmora::domain::RiskLevel;
using velmora::domain::SizingMode;
using velmora::domain::VirtualAccount;
using velmora::domain::VirtualDeal;
using velmora::domain::VirtualPendingOrder;
using velmora::domain::VirtualPosition;

// The records carry their own side enum; the money formulas take the core's.
inline VirtualOrderType side_of(velmora::domain::VirtualOrderType side) {
  return side == velmora::domain::VirtualOrderType::Sell ? VirtualOrderType::Sell
                                                         : VirtualOrderType::Buy;
}
inline velmora::domain::VirtualOrderType record_side(VirtualOrderType side) {
  return side == VirtualOrderType::Sell ? velmora::domain::VirtualOrderType::Sell
                                        : velmora::domain::VirtualOrderType::Buy;
}

}  // namespace zelk::core
