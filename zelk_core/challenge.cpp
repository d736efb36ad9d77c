/*
 * Holds the built-in challenge rule sets and judges a challenge state against them one sample at a
 * time. The two rule sets are built once, labels included, and found by id and optional version.
 * challenge_state_new seeds a state at the clamped start time. challenge_evaluate then takes each
 * sample in time order: it rolls the trading day over at the next reset instant, moves the peaks,
 * floors, used ratios and risk level, and, on a breach or a met target, sets the status and
 * verdict once. Reset days are reckoned in UTC, a fixed offset or European local time, over times
 * clamped to the years 1 to 9999.
 */
#include "zelk_core/challenge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/days.hpp"
#include "common/numbers.hpp"

namespace zelk::core {
namespace {

using velmora::common::days_from_civil;
using velmora::common::floor_div;
using velmora::common::kMsPerDay;
using velmora::common::weekday_of_day;

constexpr std::int64_t kMsPerMinute = 60'000;
constexpr std::int64_t kMsPerHour = 3'600'000;

// Money compared in whole cents, half away from zero, saturating.
std::int64_t cents(double x) {
  // Example: 0.125 becomes 12.5 and rounds to 13; -0.125 becomes -13.
  return velmora::common::saturating_round_i64(x * 100.0);
}

// A maximum that keeps the stored value whenever the comparison involves NaN.
double keep_max(double stored, double candidate) {
  return candidate > stored ? candidate : stored;
}

// Example: -90 gives "-01:30", 60 gives "+01:00", and 0 takes the plus sign.
std::string offset_text(std::int32_t minutes) {
  const char sign = minutes < 0 ? '-' : '+';
  const std::int32_t m = std::abs(minutes);
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

// The initial text also stands for a reference value outside the three listed cases.
std::string daily_rule_label(const ChallengeRuleSet& r) {
  const char* reference = "the initial balance";
  switch (r.daily_loss_reference) {
    case DailyLossReference::InitialBalance:
      reference = "the initial balance";
      break;
    case DailyLossReference::StartOfDayBalance:
      reference = "the start-of-day balance";
      break;
    case DailyLossReference::HigherOfStartOfDayBalanceAndEquity:
      reference = "the higher of the start-of-day balance and equity";
      break;
  }
  return fmt::format("{}% daily loss limit measured from {}",
                     format_challenge_percent(r.daily_loss_pct), reference);
}

// The lock suffix is shown only for the two trailing kinds; a kind outside the switch yields an
// empty label.
std::string total_rule_label(const ChallengeRuleSet& r) {
  const std::string p = format_challenge_percent(r.total_loss_pct);
  const char* lock = r.locks_at_initial_balance ? ", locks at the initial balance" : "";
  switch (r.total_loss_kind) {
    case TotalLossKind::Static:
      return fmt::format("{}% total loss limit (static)", p);
    case TotalLossKind::TrailingEndOfDay:
      return fmt::format("{}% trailing end-of-day loss limit{}", p, lock);
    case TotalLossKind::TrailingIntraday:
      return fmt::format("{}% trailing intraday loss limit{}", p, lock);
  }
  return {};
}

// The summer offset is shown as base + 60, the same step offset_minutes adds in summer; base 60
// reads UTC+01:00 winter, UTC+02:00 summer.
std::string day_reset_label(const ChallengeRuleSet& r) {
  return fmt::format("Resets daily at {:02}:{:02} European time (UTC{} winter, UTC{} summer)",
                     r.reset_hour, r.reset_minute, offset_text(r.reset_base_offset_minutes),
                     offset_text(r.reset_base_offset_minutes + 60));
}

// The labels are read from the rule fields, so this runs after every field is set, as
// build_rule_sets does last.
ChallengeRuleSet with_labels(ChallengeRuleSet r) {
  r.daily_rule_label = daily_rule_label(r);
  r.total_rule_label = total_rule_label(r);
  r.day_reset_label = day_reset_label(r);
  return r;
}

// reset_hour and reset_minute are not set here, so both sets keep the struct's defaults for the
// reset time.
std::array<ChallengeRuleSet, 2> build_rule_sets() {
  ChallengeRuleSet first;
  first.id = "ftmo_style_2step_100k";
  first.version = 1;
  first.name = "2-Step 100K (FTMO-style)";
  first.firm_label = "FTMO-style";
  first.verification =
      "Velmora rule model built from third-party summaries; not verified against the firm's "
      "own documentation.";
  first.initial_balance = 100000.0;
  first.leverage = 100;
  first.profit_target_pct = 10.0;
  first.daily_loss_pct = 5.0;
  first.total_loss_pct = 10.0;
  first.min_trading_days = 4;
  first.pass_requires_flat = true;
  first.total_loss_kind = TotalLossKind::Static;
  first.locks_at_initial_balance = false;
  first.daily_loss_reference = DailyLossReference::StartOfDayBalance;
  first.reset_zone = ResetZone::European;
  first.reset_base_offset_minutes = 60;

  ChallengeRuleSet second;
  second.id = "velmora_trailing_training_100k";
  second.version = 1;
  second.name = "Trailing Drawdown 100K (Velmora training)";
  second.firm_label = "Velmora training profile";
  second.verification = "Velmora training profile; not a clone of any firm's rules.";
  second.initial_balance = 100000.0;
  second.leverage = 100;
  second.profit_target_pct = 8.0;
  second.daily_loss_pct = 3.0;
  second.total_loss_pct = 8.0;
  second.min_trading_days = 3;
  second.pass_requires_flat = true;
  second.total_loss_kind = TotalLossKind::TrailingEndOfDay;
  second.locks_at_initial_balance = true;
  second.daily_loss_reference = DailyLossReference::HigherOfStartOfDayBalanceAndEquity;
  second.reset_zone = ResetZone::European;
  second.reset_base_offset_minutes = 120;

  return {with_labels(std::move(first)), with_labels(std::move(second))};
}

// The years 1 to 9999: the local-time and reset arithmetic below stays far from overflow for
// every time in them, and no replayed tick lies outside.
constexpr std::int64_t kFirstMs = days_from_civil(1, 1, 1) * kMsPerDay;
// The last millisecond of the year 9999.
constexpr std::int64_t kLastMs = days_from_civil(10000, 1, 1) * kMsPerDay - 1;

std::int64_t clamp_time(std::int64_t time_msc) {
  return std::clamp(time_msc, kFirstMs, kLastMs);
}

// Summer time of the instant's UTC year: from 01:00 UTC on the last Sunday of March (included)
// to 01:00 UTC on the last Sunday of October (excluded).
bool in_european_summer_time(std::int64_t time_msc) {
  // March and October both have a 31st; subtracting its weekday, with 0 as Sunday (the reading
  // weekdays_between also uses), steps back to the last Sunday.
  const std::int64_t day = velmora::common::day_of_ms(time_msc);
  const std::int64_t year = velmora::common::civil_from_days(day).year;
  const auto last_sunday = [&](unsigned month) {
    const std::int64_t d = days_from_civil(year, month, 31);
    return d - weekday_of_day(d);
  };
  const std::int64_t start = last_sunday(3) * kMsPerDay + kMsPerHour;
  const std::int64_t end = last_sunday(10) * kMsPerDay + kMsPerHour;
  return time_msc >= start && time_msc < end;
}

// Monday-to-Friday days in [d0, d1]; closed form, so any window length is cheap.
std::int64_t weekdays_between(std::int64_t d0, std::int64_t d1) {
  if (d1 < d0) return 0;
  const std::int64_t n = d1 - d0 + 1;
  std::int64_t count = n / 7 * 5;
  for (std::int64_t i = 0; i < n % 7; ++i) {
    const int wd = weekday_of_day(d0 + (n / 7) * 7 + i);
    if (wd != 0 && wd != 6) ++count;
  }
  return count;
}

// Example: initial 100000, 8%, peak 110000 gives 102000; with the lock it is capped at 100000. The
// static floor ignores the peak.
double total_floor_of(const ChallengeRuleSet& r, double initial, double peak) {
  if (r.total_loss_kind == TotalLossKind::Static) {
    return (1.0 - r.total_loss_pct / 100.0) * initial;
  }
  double t = peak - initial * (r.total_loss_pct / 100.0);
  if (r.locks_at_initial_balance) t = std::min(t, initial);
  return t;
}

// The European summer test uses the UTC instant, and base is the winter offset.
std::int32_t offset_minutes(ResetZone zone, std::int16_t base, std::int64_t time_msc) {
  switch (zone) {
    case ResetZone::Utc:
      return 0;
    case ResetZone::FixedOffset:
      return base;
    case ResetZone::European:
      return in_european_summer_time(time_msc) ? base + 60 : base;
  }
  return 0;
}

// The reset is r milliseconds after local midnight. If the local time of day is already at or past
// it, the next one is tomorrow's, so a time exactly at the reset yields the following day's reset.
// Example, UTC, reset 22:00: 23:30 yields tomorrow 22:00.
std::int64_t next_reset(ResetZone zone, std::int16_t base, std::uint8_t hour, std::uint8_t minute,
                        std::int64_t time_msc) {
  const std::int64_t o = offset_minutes(zone, base, time_msc);
  const std::int64_t local = time_msc + o * kMsPerMinute;
  const std::int64_t k = floor_div(local, kMsPerDay);
  const std::int64_t r = hour * kMsPerHour + minute * kMsPerMinute;
  const std::int64_t next_local =
      local - k * kMsPerDay >= r ? (k + 1) * kMsPerDay + r : k * kMsPerDay + r;
  switch (zone) {
    case ResetZone::Utc:
      return next_local;
    case ResetZone::FixedOffset:
      return next_local - std::int64_t{base} * kMsPerMinute;
    // next_local is local time. Its offset is first guessed by reading it as UTC, then taken again
    // at the resulting UTC instant, so a reset near a summer-time switch uses the offset in force
    // at that instant.
    case ResetZone::European: {
      const std::int64_t o1 = offset_minutes(zone, base, next_local);
      const std::int64_t o2 = offset_minutes(zone, base, next_local - o1 * kMsPerMinute);
      return next_local - o2 * kMsPerMinute;
    }
  }
  return next_local;
}

// A time before the day's reset belongs to the previous key. Example, reset 22:00 UTC: 21:59 on
// day k gives k-1, and 22:00 gives k.
std::int64_t day_key_of(ResetZone zone, std::int16_t base, std::uint8_t hour, std::uint8_t minute,
                        std::int64_t time_msc) {
  const std::int64_t local =
      time_msc + std::int64_t{offset_minutes(zone, base, time_msc)} * kMsPerMinute;
  const std::int64_t k = floor_div(local, kMsPerDay);
  const std::int64_t r = hour * kMsPerHour + minute * kMsPerMinute;
  return local - k * kMsPerDay < r ? k - 1 : k;
}

}  // namespace

// Trailing zeros are stripped only after a decimal point: 5.00 gives "5", 2.50 gives "2.5", and a
// result without a point keeps its zeros.
std::string format_challenge_percent(double pct) {
  std::string s = velmora::common::format_fixed(pct, 2);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// The static local is built on first use and lives for the program, so the returned span stays
// valid.
std::span<const ChallengeRuleSet> challenge_rule_sets() {
  static const std::array<ChallengeRuleSet, 2> sets = build_rule_sets();
  return sets;
}

// Without a version, the first set with the id matches whatever its version.
const ChallengeRuleSet* find_challenge_rule_set(std::string_view id,
                                                std::optional<std::uint32_t> version) {
  for (const ChallengeRuleSet& r : challenge_rule_sets()) {
    if (r.id == id && (!version || *version == r.version)) return &r;
  }
  return nullptr;
}

// The public entry points clamp the time into the supported years before the arithmetic below
// runs.
std::int32_t utc_offset_minutes(ResetZone zone, std::int16_t base, std::int64_t time_msc) {
  return offset_minutes(zone, base, clamp_time(time_msc));
}

std::int64_t next_reset_instant(ResetZone zone, std::int16_t base, std::uint8_t hour,
                                std::uint8_t minute, std::int64_t time_msc) {
  return next_reset(zone, base, hour, minute, clamp_time(time_msc));
}

std::int64_t reset_day_key(ResetZone zone, std::int16_t base, std::uint8_t hour,
                           std::uint8_t minute, std::int64_t time_msc) {
  return day_key_of(zone, base, hour, minute, clamp_time(time_msc));
}

// "Unknown" covers a value outside the enum.
std::string_view challenge_window_issue_code(ChallengeWindowIssueKind kind) {
  switch (kind) {
    case ChallengeWindowIssueKind::WindowInvalid:
      return "WindowInvalid";
    case ChallengeWindowIssueKind::WindowTooShortForMinDays:
      return "WindowTooShortForMinDays";
  }
  return "Unknown";
}

// Both ends count as whole UTC days. A window from Monday 09:00 to Thursday 17:00 counts 4
// weekdays and passes a minimum of 4.
std::vector<ChallengeWindowIssue> check_challenge_window(const ChallengeRuleSet& rule_set,
                                                         std::int64_t start_msc,
                                                         std::int64_t end_msc) {
  if (start_msc >= end_msc) {
    return {{ChallengeWindowIssueKind::WindowInvalid,
             "The challenge window is invalid: the end must be after the start."}};
  }
  const std::int64_t count =
      weekdays_between(floor_div(start_msc, kMsPerDay), floor_div(end_msc, kMsPerDay));
  if (count >= rule_set.min_trading_days) return {};
  return {{ChallengeWindowIssueKind::WindowTooShortForMinDays,
           fmt::format("The selected window contains only {} weekday(s) (Monday to Friday, UTC), "
                       "fewer than the minimum of {} trading day(s) this rule set requires. This "
                       "is a lower-bound sanity check only; it does not promise the minimum "
                       "number of trading days is achievable in the window.",
                       count, rule_set.min_trading_days)}};
}

// Every figure starts from the initial balance. For the first set this gives a daily floor of
// 95000 and a total floor of 90000. A trailing total floor starts as if the peak were the initial
// balance.
ChallengeState challenge_state_new(const ChallengeRuleSet& r, std::int64_t start_msc) {
  start_msc = clamp_time(start_msc);
  const double initial = r.initial_balance;
  ChallengeState s;
  s.rule_set_id = r.id;
  s.rule_set_version = r.version;
  s.rule_set_name = r.name;
  s.provenance = r.verification;
  s.limits = ChallengeLimits{r.profit_target_pct, r.daily_loss_pct, r.total_loss_pct,
                             r.min_trading_days, r.pass_requires_flat};
  s.status = ChallengeStatus::Active;
  s.practice = false;
  s.initial_balance = initial;
  s.start_msc = start_msc;
  s.day_key = day_key_of(r.reset_zone, r.reset_base_offset_minutes, r.reset_hour, r.reset_minute,
                         start_msc);
  s.day_number = 1;
  s.next_boundary_msc = next_reset(r.reset_zone, r.reset_base_offset_minutes, r.reset_hour,
                                   r.reset_minute, start_msc);
  s.day_start_balance = s.day_start_equity = s.peak_equity = s.peak_eod_equity = initial;
  s.prev_balance = s.prev_equity = initial;
  s.daily_floor = (r.daily_loss_pct / -100.0) * initial + initial;
  if (r.total_loss_kind == TotalLossKind::Static) {
    s.total_floor = (1.0 - r.total_loss_pct / 100.0) * initial;
  } else {
    s.total_floor = initial - (r.total_loss_pct / 100.0) * initial;
    if (r.locks_at_initial_balance) s.total_floor = std::min(s.total_floor, initial);
  }
  s.daily_room = initial - s.daily_floor;
  s.total_room = initial - s.total_floor;
  s.profit_pct = 0.0;
  // A zero target counts as already reached.
  s.profit_progress_ratio = r.profit_target_pct == 0.0 ? 1.0 : 0.0;
  s.daily_used_ratio = s.total_used_ratio = 0.0;
  s.closest_daily_loss_pct = s.closest_total_loss_pct = 0.0;
  s.event_seq = 0;
  s.prev_open_positions = s.prev_deals = s.trading_days = 0;
  s.last_trading_day_key.reset();
  s.binding_rule = BindingRule::DailyLoss;
  s.level = RiskLevel::Safe;
  s.verdict.reset();
  return s;
}

ChallengeEvaluation challenge_evaluate(ChallengeState& s, const ChallengeRuleSet& r,
                                       const ChallengeSample& sample) {
  // Once a verdict has left the status not Active, later samples change nothing, so a verdict is
  // set at most once.
  if (s.status != ChallengeStatus::Active || s.practice) return ChallengeEvaluation::None;
  if (!std::isfinite(sample.balance) || !std::isfinite(sample.equity)) {
    return ChallengeEvaluation::None;
  }
  // Like unusable figures, a time outside the years 1 to 9999 is no sample.
  if (sample.time_msc != clamp_time(sample.time_msc)) return ChallengeEvaluation::None;
  const double initial = s.initial_balance;
  const double equity = sample.equity;

  // One rollover per sample, however many resets lie behind it.
  if (sample.time_msc >= s.next_boundary_msc) {
    s.day_key = day_key_of(r.reset_zone, r.reset_base_offset_minutes, r.reset_hour, r.reset_minute,
                           sample.time_msc);
    s.day_number += 1;
    s.day_start_balance = s.prev_balance;
    s.day_start_equity = s.prev_equity;
    s.peak_eod_equity = keep_max(s.peak_eod_equity, s.prev_equity);
    s.next_boundary_msc = next_reset(r.reset_zone, r.reset_base_offset_minutes, r.reset_hour,
                                     r.reset_minute, sample.time_msc);
  }

  // The intraday peak includes the current sample's equity.
  s.peak_equity = keep_max(s.peak_equity, equity);

  // A day counts as a trading day when the position or deal count changed since the last sample,
  // and only once per day key, however many trades it holds.
  if ((sample.open_positions != s.prev_open_positions || sample.deals != s.prev_deals) &&
      (!s.last_trading_day_key || *s.last_trading_day_key != s.day_key)) {
    s.trading_days += 1;
    s.last_trading_day_key = s.day_key;
  }

  double m = initial;
  switch (r.daily_loss_reference) {
    case DailyLossReference::InitialBalance:
      m = initial;
      break;
    case DailyLossReference::StartOfDayBalance:
      m = s.day_start_balance;
      break;
    case DailyLossReference::HigherOfStartOfDayBalanceAndEquity:
      m = std::fmax(s.day_start_balance, s.day_start_equity);
      break;
  }

  double g = initial;
  switch (r.total_loss_kind) {
    case TotalLossKind::Static:
      g = initial;
      break;
    case TotalLossKind::TrailingIntraday:
      g = s.peak_equity;
      break;
    case TotalLossKind::TrailingEndOfDay:
      g = s.peak_eod_equity;
      break;
  }
  const double t = total_floor_of(r, initial, g);
  // Example for the second set: a start-of-day balance of 101000 and equity of 102000 give a
  // reference of 102000 and a floor of 102000 - 3000 = 99000.
  const double u = m - initial * (r.daily_loss_pct / 100.0);
  s.daily_floor = u;
  s.total_floor = t;

  // The profit is taken from the balance, so floating results do not count toward the target.
  const double a = initial == 0.0 ? 0.0 : (sample.balance - initial) / initial * 100.0;
  s.profit_pct = a;
  s.profit_progress_ratio =
      r.profit_target_pct == 0.0 ? 1.0 : std::clamp(a / r.profit_target_pct, 0.0, 1.0);

  // The share of the room between reference and floor that equity has used. It can exceed 1 and is
  // never below 0. Example: 100000 and 95000 with equity 97000 give 0.6. A zero room gives 1 only
  // when equity is below the floor in cents.
  const auto used_ratio = [&](double reference, double floor) {
    if (reference - floor != 0.0) {
      return std::fmax((reference - equity) / (reference - floor), 0.0);
    }
    return cents(equity) < cents(floor) ? 1.0 : 0.0;
  };
  const double c = used_ratio(m, u);
  const double d = used_ratio(g, t);
  s.daily_used_ratio = c;
  s.total_used_ratio = d;
  s.daily_room = equity - u;
  s.total_room = equity - t;
  // Ties name the daily rule, and a NaN ratio names the total rule.
  s.binding_rule =
      (c < d || std::isnan(c) || std::isnan(d)) ? BindingRule::TotalLoss : BindingRule::DailyLoss;

  // Running maxima of how far equity has stood below each reference, in percent of the initial
  // balance and never negative.
  if (initial != 0.0) {
    const double daily_candidate = (m - equity) / initial * 100.0;
    if (!std::isnan(daily_candidate)) {
      s.closest_daily_loss_pct =
          keep_max(s.closest_daily_loss_pct, std::fmax(daily_candidate, 0.0));
    }
    const double total_candidate = (g - equity) / initial * 100.0;
    if (!std::isnan(total_candidate)) {
      s.closest_total_loss_pct =
          keep_max(s.closest_total_loss_pct, std::fmax(total_candidate, 0.0));
    }
  }

  // The larger used ratio; a NaN operand yields the other one.
  const double h = std::fmax(c, d);
  // At 0.6 or more the level is Caution, and at 0.85 or more it is Danger.
  s.level = h >= 0.85 ? RiskLevel::Danger : (h >= 0.6 ? RiskLevel::Caution : RiskLevel::Safe);

  // Stored only after the figures above, so the next rollover takes this sample as the day's end.
  s.prev_balance = sample.balance;
  s.prev_equity = equity;
  s.prev_open_positions = sample.open_positions;
  s.prev_deals = sample.deals;

  std::optional<BindingRule> rule;
  double floor = 0.0;
  ChallengeStatus status;
  // Comparisons are in whole cents, and the daily floor is tested first, so a sample below both
  // floors fails on the daily rule. The profit is compared in hundredths of a percent: 9.996%
  // rounds to 10.00 and meets a 10% target.
  if (cents(equity) < cents(u)) {
    status = ChallengeStatus::Failed;
    rule = BindingRule::DailyLoss;
    floor = u;
  } else if (cents(equity) < cents(t)) {
    status = ChallengeStatus::Failed;
    rule = BindingRule::TotalLoss;
    floor = t;
  } else if (cents(a) >= cents(r.profit_target_pct) && s.trading_days >= r.min_trading_days &&
             (!r.pass_requires_flat || sample.open_positions == 0)) {
    status = ChallengeStatus::Passed;
  } else {
    // No verdict: the figures are updated, but the status stays Active.
    return ChallengeEvaluation::None;
  }
  // A failure carries the breached rule and its floor; a pass leaves the rule empty and the floor
  // 0. event_seq moves only when a verdict is set.
  s.status = status;
  ChallengeVerdict verdict;
  verdict.rule = rule;
  verdict.sim_time_msc = sample.time_msc;
  verdict.equity = equity;
  verdict.floor = floor;
  s.verdict = verdict;
  s.event_seq += 1;
  return status == ChallengeStatus::Passed ? ChallengeEvaluation::Passed
                                           : ChallengeEvaluation::Failed;
}

// The lookup is by id alone, so the error tells an unknown id, reported with version 0, from a
// known id with another version.
std::expected<AttachedChallenge, ChallengeRuleSetError> challenge_rule_set_of(
    ChallengeState state) {
  const ChallengeRuleSet* found = find_challenge_rule_set(state.rule_set_id);
  if (found == nullptr) {
    return std::unexpected(
        ChallengeRuleSetError{ChallengeRuleSetErrorKind::UnknownRuleSet, state.rule_set_id, 0});
  }
  if (state.rule_set_version != found->version) {
    return std::unexpected(ChallengeRuleSetError{ChallengeRuleSetErrorKind::UnknownVersion,
                                                 state.rule_set_id, state.rule_set_version});
  }
  return AttachedChallenge{std::move(state), found};
}

ChallengeSummary challenge_summary_of_state(const ChallengeState& s) {
  ChallengeSummary out;
  out.rule_set_id = s.rule_set_id;
  out.rule_set_name = s.rule_set_name;
  out.provenance = s.provenance;
  out.limits = s.limits;
  out.status = s.status;
  out.practice = s.practice;
  out.trading_days = s.trading_days;
  out.profit_pct = s.profit_pct;
  out.closest_daily_loss_pct = s.closest_daily_loss_pct;
  out.closest_total_loss_pct = s.closest_total_loss_pct;
  // The verdict fields are copied only when there is a verdict; otherwise they keep the summary's
  // defaults.
  if (s.verdict) {
    out.has_verdict = true;
    out.verdict_rule = s.verdict->rule;
    out.verdict_sim_time_msc = s.verdict->sim_time_msc;
  }
  return out;
}

}  // namespace zelk::core
