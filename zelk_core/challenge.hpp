#pragma once
// Prop-challenge rule sets and their evaluator: the two built-in rule sets, the check of a
// challenge window, the creation of a challenge state and its evaluation with every equity
// sample (daily reset at a zoned local time, trading days, static and trailing floors, risk
// levels, verdicts compared in whole cents), and the re-attachment of a stored state.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_core/records.hpp"

namespace zelk::core {

enum class TotalLossKind : std::uint8_t { Static, TrailingEndOfDay, TrailingIntraday };
enum class DailyLossReference : std::uint8_t {
  InitialBalance,
  StartOfDayBalance,
  HigherOfStartOfDayBalanceAndEquity,
};
enum class ResetZone : std::uint8_t { Utc, FixedOffset, European };

struct ChallengeRuleSet {
  std::string id;
  std::uint32_t version = 1;
  std::string name;
  std::string firm_label;
  std::string verification;  // copied into the state as its provenance
  double initial_balance = 0.0;
  std::uint32_t leverage = 100;
  double profit_target_pct = 0.0;
  double daily_loss_pct = 0.0;
  double total_loss_pct = 0.0;
  std::uint32_t min_trading_days = 0;
  bool pass_requires_flat = false;
  TotalLossKind total_loss_kind = TotalLossKind::Static;
  bool locks_at_initial_balance = false;
  DailyLossReference daily_loss_reference = DailyLossReference::InitialBalance;
  ResetZone reset_zone = ResetZone::Utc;
  std::int16_t reset_base_offset_minutes = 0;
  std::uint8_t reset_hour = 0;
  std::uint8_t reset_minute = 0;
  std::string daily_rule_label;
  std::string total_rule_label;
  std::string day_reset_label;
};

// One evaluation input, built by the engine.
struct ChallengeSample {
  std::int64_t time_msc = 0;
  double balance = 0.0;
  double equity = 0.0;
  std::uint32_t open_positions = 0;
  std::uint32_t deals = 0;
};

// The enumerator names are the issue codes that answers carry.
enum class ChallengeWindowIssueKind : std::uint8_t { WindowInvalid, WindowTooShortForMinDays };

// "WindowInvalid", "WindowTooShortForMinDays".
std::string_view challenge_window_issue_code(ChallengeWindowIssueKind kind);

struct ChallengeWindowIssue {
  ChallengeWindowIssueKind kind = ChallengeWindowIssueKind::WindowInvalid;
  std::string message;
  friend bool operator==(const ChallengeWindowIssue&, const ChallengeWindowIssue&) = default;
};

// The two built-in rule sets, labels filled, in their fixed order. The storage is static, so
// references into it stay valid for the life of the process.
std::span<const ChallengeRuleSet> challenge_rule_sets();

// The rule set with exactly this id (and this version, when one is given).
const ChallengeRuleSet* find_challenge_rule_set(std::string_view id,
                                                std::optional<std::uint32_t> version = {});

std::vector<ChallengeWindowIssue> check_challenge_window(const ChallengeRuleSet& rule_set,
                                                         std::int64_t start_msc,
                                                         std::int64_t end_msc);

// Times here are taken within the years 1 to 9999: a start outside is clamped to them.
ChallengeState challenge_state_new(const ChallengeRuleSet& rule_set, std::int64_t start_msc);

enum class ChallengeEvaluation : std::uint8_t { None = 0, Passed = 1, Failed = 2 };

// Advances the state by one sample; the result tells whether this sample decided it. A sample
// with a non-finite balance or equity, or a time outside the years 1 to 9999, is ignored.
ChallengeEvaluation challenge_evaluate(ChallengeState& state, const ChallengeRuleSet& rule_set,
                                       const ChallengeSample& sample);

// A state joined to its rule set (the rule set is not part of the stored record).
struct AttachedChallenge {
  ChallengeState state;
  const ChallengeRuleSet* rule_set = nullptr;

  ChallengeEvaluation evaluate(const ChallengeSample& sample) {
    return challenge_evaluate(state, *rule_set, sample);
  }
};

enum class ChallengeRuleSetErrorKind : std::uint8_t { UnknownRuleSet, UnknownVersion };
struct ChallengeRuleSetError {
  ChallengeRuleSetErrorKind kind;
  std::string id;
  std::uint32_t version = 0;  // the stored version, for UnknownVersion
  friend bool operator==(const ChallengeRuleSetError&, const ChallengeRuleSetError&) = default;
};

[[nodiscard]] std::expected<AttachedChallenge, ChallengeRuleSetError> challenge_rule_set_of(
    ChallengeState state);

// What the checkpoint list shows of a challenge.
struct ChallengeSummary {
  std::string rule_set_id;
  std::string rule_set_name;
  std::string provenance;
  ChallengeLimits limits;
  ChallengeStatus status = ChallengeStatus::Active;
  bool practice = false;
  std::uint32_t trading_days = 0;
  double profit_pct = 0.0;
  double closest_daily_loss_pct = 0.0;
  double closest_total_loss_pct = 0.0;
  bool has_verdict = false;
  std::optional<BindingRule> verdict_rule;  // none for a pass
  std::optional<std::int64_t> verdict_sim_time_msc;
  friend bool operator==(const ChallengeSummary&, const ChallengeSummary&) = default;
};

ChallengeSummary challenge_summary_of_state(const ChallengeState& state);

// The clock functions clamp the instant to the years 1 to 9999.
// Offset of local time from UTC, in minutes, at an instant.
std::int32_t utc_offset_minutes(ResetZone zone, std::int16_t base_offset_minutes,
                                std::int64_t time_msc);

// The first daily reset strictly after time_msc.
std::int64_t next_reset_instant(ResetZone zone, std::int16_t base_offset_minutes, std::uint8_t hour,
                                std::uint8_t minute, std::int64_t time_msc);

// The challenge day an instant falls on, named by the local date on which it began.
std::int64_t reset_day_key(ResetZone zone, std::int16_t base_offset_minutes, std::uint8_t hour,
                           std::uint8_t minute, std::int64_t time_msc);

// A percentage with two decimals and the trailing zeros (and point) removed: 5, 2.5, 0.25.
std::string format_challenge_percent(double pct);

}  // namespace zelk::core
