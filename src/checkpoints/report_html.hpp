#pragma once
// The HTML checkpoint report: one saved checkpoint as a standalone page (inline stylesheet, no
// script, a content security policy that forbids every outside resource), built by a pure
// function of its model. Every text from the model is escaped before it is written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/performance_records.hpp"

namespace velmora::checkpoints {

inline constexpr std::size_t kReportBufferCapacity = 32'768;
inline constexpr std::size_t kReportEquityPointLimit = 500;
inline constexpr std::string_view kReportContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// The fields of one closed trade the report shows.
struct ReportTrade {
  std::uint64_t ticket = 0;
  std::string side;  // "buy" or "sell" in any letter case; anything else reads "Unknown"
  double volume = 0;
  double open_price = 0;
  double close_price = 0;
  std::int64_t close_time_msc = 0;
  std::int64_t duration_ms = 0;
  double profit = 0;
  double swap = 0;
  double commission = 0;
  double net_pnl = 0;
  std::string close_reason;
};

struct ReportVerdict {
  std::optional<domain::BindingRule> rule;
  std::int64_t sim_time_msc = 0;
  double equity = 0;
  double floor = 0;
};

struct ReportChallenge {
  std::string rule_set_name;
  std::uint32_t rule_set_version = 0;
  std::string provenance;
  domain::ChallengeStatus status = domain::ChallengeStatus::Active;
  bool practice = false;
  double profit_target_pct = 0;
  double daily_loss_pct = 0;
  double total_loss_pct = 0;
  std::uint32_t min_trading_days = 0;
  std::uint32_t trading_days = 0;
  double daily_floor = 0;
  double total_floor = 0;
  double profit_pct = 0;
  double closest_daily_loss_pct = 0;
  double closest_total_loss_pct = 0;
  std::optional<ReportVerdict> verdict;
};

struct ReportModel {
  std::string title;
  std::string symbol;
  std::string persistent_session_id;
  std::vector<std::pair<std::int64_t, double>> equity_points;  // (time, equity), oldest first
  std::vector<ReportTrade> trades;
  std::string app_version;
  std::optional<ReportChallenge> challenge;
  std::int64_t session_start_msc = 0;
  std::int64_t sim_time_msc = 0;
  std::int64_t saved_msc = 0;
  double initial_balance = 0;
  double balance = 0;
  double equity = 0;
  domain::PerformanceStats performance_stats;
  std::int64_t generated_msc = 0;
  std::uint32_t price_digits = 0;
  std::int32_t leverage = 0;
};

// The page, as UTF-8. Never fails: values that cannot be shown read "n/a" or "unknown".
std::string render_checkpoint_report(const ReportModel& model);

// One summary tile; label and value are escaped, the class word ("pos", "neg", "zero" or
// "mono") is written as it is.
void report_tile(std::string& out, std::string_view label, std::string_view value,
                 std::string_view class_word);
// One entry of the equity chart's legend; both parts are escaped.
void legend_item(std::string& out, std::string_view label, std::string_view value);

}  // namespace velmora::checkpoints
