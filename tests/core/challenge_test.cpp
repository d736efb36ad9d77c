/*
 * Tests the challenge rules: the two built-in rule sets and their labels, percent text and lookup
 * by id and version, the reset clock in European, UTC and fixed-offset zones, the trading-window
 * check, and challenge_evaluate over sample paths. A state comes from challenge_state_new and is
 * then fed samples of time, balance, equity, open position count and deal count. Each call returns
 * an outcome (None, Passed or Failed here) and updates floors, rooms, ratios and day counters in
 * the state. Once a verdict exists the state stops changing, and times outside the years 1 to 9999
 * are clamped by the clock and state functions but ignored by evaluation.
 */
#include "zelk_core/challenge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/days.hpp"

namespace zelk::core {
namespace {

// Milliseconds at the given UTC time: the day number from days_from_civil times 86'400'000, plus
// hours and minutes; example: hour 6 adds 21'600'000.
std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return velmora::common::days_from_civil(y, mo, d) * 86'400'000 + h * 3'600'000LL + mi * 60'000LL;
}
// The bare day number, used as the expected day key.
std::int64_t day_of(int y, unsigned mo, unsigned d) {
  return velmora::common::days_from_civil(y, mo, d);
}

// Rule sets are read by position: index 0 is the 5% daily and 10% static set, index 1 the 3% daily
// and 8% trailing set, as the label checks below show.
const ChallengeRuleSet& first() {
  return challenge_rule_sets()[0];
}
const ChallengeRuleSet& second() {
  return challenge_rule_sets()[1];
}

// Every label is pinned word for word, so any change to the built-in texts must be made here too.
TEST(ChallengeRuleSets, BuiltInValuesAndLabels) {
  ASSERT_EQ(challenge_rule_sets().size(), 2u);
  const ChallengeRuleSet& a = first();
  EXPECT_EQ(a.id, "ftmo_style_2step_100k");
  EXPECT_EQ(a.name, "2-Step 100K (FTMO-style)");
  EXPECT_EQ(a.firm_label, "FTMO-style");
  EXPECT_EQ(a.verification,
            "Velmora rule model built from third-party summaries; not verified against the "
            "firm's own documentation.");
  EXPECT_EQ(a.daily_rule_label, "5% daily loss limit measured from the start-of-day balance");
  EXPECT_EQ(a.total_rule_label, "10% total loss limit (static)");
  EXPECT_EQ(a.day_reset_label,
            "Resets daily at 00:00 European time (UTC+01:00 winter, UTC+02:00 summer)");

  const ChallengeRuleSet& b = second();
  EXPECT_EQ(b.id, "velmora_trailing_training_100k");
  EXPECT_EQ(b.name, "Trailing Drawdown 100K (Velmora training)");
  EXPECT_EQ(b.firm_label, "Velmora training profile");
  EXPECT_EQ(b.verification, "Velmora training profile; not a clone of any firm's rules.");
  EXPECT_EQ(b.daily_rule_label,
            "3% daily loss limit measured from the higher of the start-of-day balance and "
            "equity");
  EXPECT_EQ(b.total_rule_label, "8% trailing end-of-day loss limit, locks at the initial balance");
  EXPECT_EQ(b.day_reset_label,
            "Resets daily at 00:00 European time (UTC+02:00 winter, UTC+03:00 summer)");
  for (const auto& r : challenge_rule_sets()) {
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.leverage, 100u);
    EXPECT_EQ(r.initial_balance, 100000.0);
  }
}

// Percent text drops trailing zeros; lookup matches the id exactly, case included, and an explicit
// version must equal the set's version, 1.
TEST(ChallengeRuleSets, PercentTextAndFind) {
  EXPECT_EQ(format_challenge_percent(5), "5");
  EXPECT_EQ(format_challenge_percent(2.5), "2.5");
  EXPECT_EQ(format_challenge_percent(0.25), "0.25");
  EXPECT_EQ(format_challenge_percent(10), "10");

  EXPECT_EQ(find_challenge_rule_set("ftmo_style_2step_100k"), &first());
  EXPECT_EQ(find_challenge_rule_set("velmora_trailing_training_100k", 1u), &second());
  EXPECT_EQ(find_challenge_rule_set("velmora_trailing_training_100k", 2u), nullptr);
  EXPECT_EQ(find_challenge_rule_set("FTMO_STYLE_2STEP_100K"), nullptr);
}

// European zone with base offset 60: UTC+1 in winter, UTC+2 in summer; the pairs one minute apart
// pin both switch instants.
TEST(ChallengeClock, EuropeanOffsetsAndResets) {
  const auto E = ResetZone::European;
  // Summer time 2024: from 2024-03-31 01:00 UTC to 2024-10-27 01:00 UTC.
  EXPECT_EQ(utc_offset_minutes(E, 60, utc_ms(2024, 3, 31, 0, 59)), 60);
  EXPECT_EQ(utc_offset_minutes(E, 60, utc_ms(2024, 3, 31, 1, 0)), 120);
  EXPECT_EQ(utc_offset_minutes(E, 60, utc_ms(2024, 10, 27, 0, 59)), 120);
  EXPECT_EQ(utc_offset_minutes(E, 60, utc_ms(2024, 10, 27, 1, 0)), 60);
  EXPECT_EQ(utc_offset_minutes(ResetZone::Utc, 60, utc_ms(2024, 7, 1)), 0);
  EXPECT_EQ(utc_offset_minutes(ResetZone::FixedOffset, -300, utc_ms(2024, 7, 1)), -300);

  // Start at 2024-03-30 22:30 UTC (23:30 local, winter).
  const std::int64_t start = utc_ms(2024, 3, 30, 22, 30);
  // 22:30 UTC is 23:30 local in winter, so the day key is still the 30th and the next local
  // midnight falls at 23:00 UTC.
  EXPECT_EQ(reset_day_key(E, 60, 0, 0, start), day_of(2024, 3, 30));
  EXPECT_EQ(next_reset_instant(E, 60, 0, 0, start), utc_ms(2024, 3, 30, 23, 0));
  // After the switch the reset is at 22:00 UTC.
  EXPECT_EQ(next_reset_instant(E, 60, 0, 0, utc_ms(2024, 3, 30, 23, 0)),
            utc_ms(2024, 3, 31, 22, 0));
  EXPECT_EQ(reset_day_key(E, 60, 0, 0, utc_ms(2024, 3, 30, 23, 0)), day_of(2024, 3, 31));

  // A fixed offset of UTC-05:00 with a 17:00 reset.
  EXPECT_EQ(next_reset_instant(ResetZone::FixedOffset, -300, 17, 0, utc_ms(2024, 1, 10, 20)),
            utc_ms(2024, 1, 10, 22));
  EXPECT_EQ(next_reset_instant(ResetZone::FixedOffset, -300, 17, 0, utc_ms(2024, 1, 10, 22)),
            utc_ms(2024, 1, 11, 22));
  // At 21:59 UTC, 16:59 local, the 17:00 reset of the 10th has not come, so the key is still the
  // day that began on the 9th.
  EXPECT_EQ(reset_day_key(ResetZone::FixedOffset, -300, 17, 0, utc_ms(2024, 1, 10, 21, 59)),
            day_of(2024, 1, 9));
  EXPECT_EQ(next_reset_instant(ResetZone::Utc, 0, 0, 0, utc_ms(2024, 1, 10)), utc_ms(2024, 1, 11));
}

// Saturday 08:00 to Sunday 20:00 contains no weekday, so the short-window issue is the only one.
TEST(ChallengeWindow, Checks) {
  // 2024-03-30 is a Saturday.
  auto issues = check_challenge_window(first(), utc_ms(2024, 3, 30, 8), utc_ms(2024, 3, 31, 20));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, ChallengeWindowIssueKind::WindowTooShortForMinDays);
  EXPECT_EQ(challenge_window_issue_code(issues[0].kind), "WindowTooShortForMinDays");
  EXPECT_EQ(issues[0].message,
            "The selected window contains only 0 weekday(s) (Monday to Friday, UTC), fewer than "
            "the minimum of 4 trading day(s) this rule set requires. This is a lower-bound "
            "sanity check only; it does not promise the minimum number of trading days is "
            "achievable in the window.");

  // A window whose end equals its start is reported as invalid, and alone.
  issues = check_challenge_window(first(), utc_ms(2024, 4, 1), utc_ms(2024, 4, 1));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, ChallengeWindowIssueKind::WindowInvalid);
  EXPECT_EQ(challenge_window_issue_code(issues[0].kind), "WindowInvalid");
  EXPECT_EQ(issues[0].message, "The challenge window is invalid: the end must be after the start.");

  // Monday to Thursday: four weekdays, enough for both; Monday to Wednesday is short for the
  // first only. The end day counts even at 00:00.
  EXPECT_TRUE(check_challenge_window(first(), utc_ms(2024, 4, 1, 9), utc_ms(2024, 4, 4)).empty());
  EXPECT_EQ(check_challenge_window(first(), utc_ms(2024, 4, 1), utc_ms(2024, 4, 3, 23)).size(), 1u);
  EXPECT_TRUE(check_challenge_window(second(), utc_ms(2024, 4, 1), utc_ms(2024, 4, 3)).empty());
  // A very long window is counted without walking it.
  EXPECT_TRUE(check_challenge_window(first(), 0, std::numeric_limits<std::int64_t>::max()).empty());
}

// For the first set the floors 95,000 and 90,000 lie 5% and 10% below 100,000, each room is the
// distance from 100,000 to its floor, and the first boundary is local midnight, 23:00 UTC in
// winter; the second set gives 3% and 8% floors and a 22:00 UTC boundary from its UTC+2 winter
// offset.
TEST(ChallengeState, NewStateFigures) {
  const std::int64_t start = utc_ms(2024, 1, 8, 8);
  ChallengeState a = challenge_state_new(first(), start);
  EXPECT_EQ(a.rule_set_id, "ftmo_style_2step_100k");
  EXPECT_EQ(a.rule_set_version, 1u);
  EXPECT_EQ(a.provenance, first().verification);
  EXPECT_EQ(a.limits, (ChallengeLimits{10, 5, 10, 4, true}));
  EXPECT_EQ(a.status, ChallengeStatus::Active);
  EXPECT_EQ(a.day_key, day_of(2024, 1, 8));
  EXPECT_EQ(a.day_number, 1u);
  EXPECT_EQ(a.next_boundary_msc, utc_ms(2024, 1, 8, 23));
  EXPECT_EQ(a.daily_floor, 95000.0);
  EXPECT_EQ(a.total_floor, 90000.0);
  EXPECT_EQ(a.daily_room, 5000.0);
  EXPECT_EQ(a.total_room, 10000.0);
  EXPECT_EQ(a.peak_eod_equity, 100000.0);
  EXPECT_FALSE(a.last_trading_day_key.has_value());
  EXPECT_FALSE(a.verdict.has_value());
  EXPECT_EQ(a.level, RiskLevel::Safe);
  EXPECT_EQ(a.binding_rule, BindingRule::DailyLoss);

  ChallengeState b = challenge_state_new(second(), start);
  EXPECT_EQ(b.daily_floor, 97000.0);
  EXPECT_EQ(b.total_floor, 92000.0);
  EXPECT_EQ(b.next_boundary_msc, utc_ms(2024, 1, 8, 22));
}

// One sample and its expected outcome: time, balance, equity, open position count and deal count.
struct Step {
  std::int64_t t;
  double balance;
  double equity;
  std::uint32_t open;
  std::uint32_t deals;
  ChallengeEvaluation expect;
};

// Feeds the steps in order into one state; the assert stops at the first wrong outcome and names
// its step index.
void run_path(ChallengeState& s, const ChallengeRuleSet& r, std::span<const Step> steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    ASSERT_EQ(challenge_evaluate(s, r, {st.t, st.balance, st.equity, st.open, st.deals}), st.expect)
        << "step " << i;
  }
}

// Equity is rounded to cents before it meets the floor: 94,999.995 becomes 9,500,000 cents and
// holds, while 94,999.994 becomes 9,499,999 cents and fails. A failure records the daily rule, its
// floor, the unrounded equity and one event.
TEST(ChallengeEvaluate, EquityInCentsAgainstTheDailyFloor) {
  struct Case {
    double equity;
    ChallengeEvaluation expect;
  } cases[] = {
      {95000.0, ChallengeEvaluation::None},
      {94999.995, ChallengeEvaluation::None},  // 9500000 cents, half away from zero
      {94999.994, ChallengeEvaluation::Failed},
  };
  for (const Case& c : cases) {
    ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
    EXPECT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 8, 9), 100000.0, c.equity, 1, 0}),
              c.expect)
        << c.equity;
    if (c.expect == ChallengeEvaluation::Failed) {
      EXPECT_EQ(s.status, ChallengeStatus::Failed);
      ASSERT_TRUE(s.verdict.has_value());
      EXPECT_EQ(s.verdict->rule, BindingRule::DailyLoss);
      EXPECT_EQ(s.verdict->floor, 95000.0);
      EXPECT_EQ(s.verdict->equity, c.equity);
      EXPECT_EQ(s.event_seq, 1u);
    }
  }
}

TEST(ChallengeEvaluate, PassNeedsTargetDaysAndFlat) {
  ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
  // Trading days here are 8, 9, 10 and 11 January, each with a change; passing takes the 110,000
  // target, at least four such days and no open position, so the last step passes only once the
  // account is flat.
  const Step steps[] = {
      {utc_ms(2024, 1, 8, 10), 100000, 100000, 1, 0, ChallengeEvaluation::None},
      // Same day, another change: still one trading day.
      {utc_ms(2024, 1, 8, 11), 101000, 101000, 0, 1, ChallengeEvaluation::None},
      // New day without any change: no trading day.
      {utc_ms(2024, 1, 9, 10), 101000, 101000, 0, 1, ChallengeEvaluation::None},
      {utc_ms(2024, 1, 9, 11), 101000, 101000, 1, 1, ChallengeEvaluation::None},
      {utc_ms(2024, 1, 10, 11), 105000, 105000, 0, 2, ChallengeEvaluation::None},
      {utc_ms(2024, 1, 11, 11), 105000, 106000, 1, 2, ChallengeEvaluation::None},
      // Target reached with four days, but a position is open.
      {utc_ms(2024, 1, 11, 12), 110000, 110500, 1, 3, ChallengeEvaluation::None},
      {utc_ms(2024, 1, 11, 13), 110000, 110000, 0, 3, ChallengeEvaluation::Passed},
  };
  run_path(s, first(), steps);
  EXPECT_EQ(s.trading_days, 4u);
  EXPECT_EQ(s.last_trading_day_key, day_of(2024, 1, 11));
  EXPECT_EQ(s.day_number, 4u);
  EXPECT_EQ(s.status, ChallengeStatus::Passed);
  ASSERT_TRUE(s.verdict.has_value());
  EXPECT_EQ(s.verdict->rule, std::nullopt);
  EXPECT_EQ(s.verdict->floor, 0.0);
  EXPECT_EQ(s.verdict->sim_time_msc, utc_ms(2024, 1, 11, 13));
  EXPECT_EQ(s.profit_progress_ratio, 1.0);

  // After a verdict nothing changes any more.
  const ChallengeState before = s;
  EXPECT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 12, 9), 50000, 50000, 0, 3}),
            ChallengeEvaluation::None);
  EXPECT_EQ(s, before);
}

// 12% profit over only two trading days stays active; the progress ratio is held at 1.0 rather
// than 1.2.
TEST(ChallengeEvaluate, TooFewTradingDaysDoNotPass) {
  ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
  const Step steps[] = {
      {utc_ms(2024, 1, 8, 10), 100000, 100000, 1, 0, ChallengeEvaluation::None},
      {utc_ms(2024, 1, 9, 10), 112000, 112000, 0, 1, ChallengeEvaluation::None},
      {utc_ms(2024, 1, 10, 10), 112000, 112000, 0, 1, ChallengeEvaluation::None},
  };
  run_path(s, first(), steps);
  EXPECT_EQ(s.trading_days, 2u);
  EXPECT_EQ(s.status, ChallengeStatus::Active);
  EXPECT_NEAR(s.profit_pct, 12.0, 1e-9);
  EXPECT_EQ(s.profit_progress_ratio, 1.0);
}

// Day 2 floor: 96,000 - 5,000 = 91,000, the 5,000 being 5% of the initial 100,000 rather than of
// 96,000. At equity 92,000 the daily use is 4,000 of 5,000 = 0.8 and the total use 8,000 of 10,000
// = 0.8, giving a Caution level.
TEST(ChallengeEvaluate, DailyLossResetsWithTheDay) {
  ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
  const Step steps[] = {
      {utc_ms(2024, 1, 8, 10), 96000, 96000, 0, 1, ChallengeEvaluation::None},
      // Day 2: the floor is measured from the 96,000 start-of-day balance.
      {utc_ms(2024, 1, 9, 10), 96000, 92000, 1, 1, ChallengeEvaluation::None},
  };
  run_path(s, first(), steps);
  EXPECT_EQ(s.day_number, 2u);
  EXPECT_EQ(s.day_start_balance, 96000.0);
  EXPECT_EQ(s.daily_floor, 91000.0);
  EXPECT_EQ(s.total_floor, 90000.0);
  EXPECT_EQ(s.daily_room, 1000.0);
  EXPECT_DOUBLE_EQ(s.daily_used_ratio, 0.8);
  EXPECT_DOUBLE_EQ(s.total_used_ratio, 0.8);
  EXPECT_EQ(s.binding_rule, BindingRule::DailyLoss);  // equal ratios keep the daily rule
  EXPECT_EQ(s.level, RiskLevel::Caution);
  EXPECT_DOUBLE_EQ(s.closest_daily_loss_pct, 4.0);
  EXPECT_DOUBLE_EQ(s.closest_total_loss_pct, 8.0);

  // 90,500 is below the 91,000 daily floor but above the 90,000 total floor, so the daily rule
  // fails.
  EXPECT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 9, 11), 96000, 90500, 1, 1}),
            ChallengeEvaluation::Failed);
  EXPECT_EQ(s.verdict->rule, BindingRule::DailyLoss);
  EXPECT_EQ(s.verdict->floor, 91000.0);
}

// Day 3 daily floor 91,000 - 5,000 = 86,000 is below the static 90,000, so the total rule binds
// and 89,999.99 breaches it.
TEST(ChallengeEvaluate, StaticTotalFloorBreach) {
  ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
  const Step steps[] = {
      {utc_ms(2024, 1, 8, 10), 95500, 95500, 0, 1, ChallengeEvaluation::None},
      {utc_ms(2024, 1, 9, 10), 91000, 91000, 0, 2, ChallengeEvaluation::None},
      // Day 3 daily floor 86,000 lies below the static 90,000.
      {utc_ms(2024, 1, 10, 10), 91000, 89999.99, 1, 2, ChallengeEvaluation::Failed},
  };
  run_path(s, first(), steps);
  EXPECT_EQ(s.daily_floor, 86000.0);
  EXPECT_EQ(s.binding_rule, BindingRule::TotalLoss);
  EXPECT_EQ(s.level, RiskLevel::Danger);
  ASSERT_TRUE(s.verdict.has_value());
  EXPECT_EQ(s.verdict->rule, BindingRule::TotalLoss);
  EXPECT_EQ(s.verdict->floor, 90000.0);
}

// The total floor trails the highest end-of-day equity by 8,000 and rises only from equity held at
// a day's end. Example: day 3 ends at 104,000, under the 106,000 peak, so the floor stays 98,000;
// day 4 ends at 111,000, and 103,000 is held at the 100,000 lock.
TEST(ChallengeEvaluate, TrailingEndOfDayFloorRisesAndLocks) {
  const ChallengeRuleSet& r = second();
  ChallengeState s = challenge_state_new(r, utc_ms(2024, 1, 8, 8));
  struct Day {
    std::int64_t t;
    double equity;
    double total_floor;
  } days[] = {
      {utc_ms(2024, 1, 8, 12), 103000, 92000},    // peak of day 1 not yet end-of-day
      {utc_ms(2024, 1, 9, 12), 106000, 95000},    // day 1 ended at 103,000
      {utc_ms(2024, 1, 10, 12), 104000, 98000},   // day 2 ended at 106,000
      {utc_ms(2024, 1, 11, 12), 111000, 98000},   // day 3 ended lower: no rise
      {utc_ms(2024, 1, 12, 12), 111000, 100000},  // 111,000 - 8,000 locks at 100,000
  };
  for (const Day& d : days) {
    // A position stays open, so the profit never passes the challenge.
    ASSERT_EQ(challenge_evaluate(s, r, {d.t, 100000, d.equity, 1, 0}), ChallengeEvaluation::None);
    EXPECT_EQ(s.total_floor, d.total_floor) << d.t;
  }
  // Daily reference is the higher of the start-of-day balance and equity: 111,000 - 3,000.
  EXPECT_EQ(s.daily_floor, 108000.0);
  EXPECT_EQ(s.peak_equity, 111000.0);
  // 107,999 is one below the 108,000 daily floor while the total floor is 100,000, so the daily
  // rule fails.
  EXPECT_EQ(challenge_evaluate(s, r, {utc_ms(2024, 1, 12, 13), 100000, 107999, 1, 0}),
            ChallengeEvaluation::Failed);
  EXPECT_EQ(s.verdict->rule, BindingRule::DailyLoss);
}

// A sample exactly at the 23:00 UTC boundary already rolls the day; a sample after several passed
// boundaries rolls once, so day_number counts rollovers seen, not calendar days.
TEST(ChallengeEvaluate, RolloverAtTheBoundaryAndOnlyOnce) {
  ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
  ASSERT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 8, 23), 100000, 100000, 0, 0}),
            ChallengeEvaluation::None);
  EXPECT_EQ(s.day_number, 2u);
  EXPECT_EQ(s.day_key, day_of(2024, 1, 9));
  EXPECT_EQ(s.next_boundary_msc, utc_ms(2024, 1, 9, 23));
  // Five resets later, one sample: one more day.
  ASSERT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 15, 12), 100000, 100000, 0, 0}),
            ChallengeEvaluation::None);
  EXPECT_EQ(s.day_number, 3u);
  EXPECT_EQ(s.day_key, day_of(2024, 1, 15));
  EXPECT_EQ(s.next_boundary_msc, utc_ms(2024, 1, 15, 23));
}

// A NaN balance or an infinite equity makes the whole sample ignored, as does any sample while
// practice is set; none of them changes the state.
TEST(ChallengeEvaluate, IgnoredSamples) {
  ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
  const ChallengeState fresh = s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 9), nan, 1, 1, 1}),
            ChallengeEvaluation::None);
  EXPECT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 9), 1, -inf, 1, 1}),
            ChallengeEvaluation::None);
  EXPECT_EQ(s, fresh);
  s.practice = true;
  EXPECT_EQ(challenge_evaluate(s, first(), {utc_ms(2024, 1, 9), 1, 1, 1, 1}),
            ChallengeEvaluation::None);
  s.practice = false;
  EXPECT_EQ(s, fresh);
}

// Times outside the years 1 to 9999 are clamped to them (a new state, the clock functions) or
// ignored (a sample); near +-2^63 ms the local-time and reset arithmetic would overflow.
TEST(ChallengeClock, TimesOutsideTheCalendarRange) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The first and last millisecond of the years 1 and 9999; each case lists the time it must clamp
  // to.
  const std::int64_t first_ms = utc_ms(1, 1, 1);
  const std::int64_t last_ms = utc_ms(10000, 1, 1) - 1;
  struct Case {
    std::int64_t t, clamped;
  } cases[] = {
      {kMin, first_ms},   {kMin + 1, first_ms},   {first_ms - 1, first_ms}, {first_ms, first_ms},
      {last_ms, last_ms}, {last_ms + 1, last_ms}, {kMax - 1, last_ms},      {kMax, last_ms},
  };
  for (const ChallengeRuleSet& r : challenge_rule_sets()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.t);
      const ChallengeState s = challenge_state_new(r, c.t);
      EXPECT_EQ(s.start_msc, c.clamped);
      EXPECT_EQ(s, challenge_state_new(r, c.clamped));
      EXPECT_GT(s.next_boundary_msc, s.start_msc);
      EXPECT_EQ(utc_offset_minutes(r.reset_zone, r.reset_base_offset_minutes, c.t),
                utc_offset_minutes(r.reset_zone, r.reset_base_offset_minutes, c.clamped));
      EXPECT_EQ(next_reset_instant(r.reset_zone, r.reset_base_offset_minutes, 0, 0, c.t),
                next_reset_instant(r.reset_zone, r.reset_base_offset_minutes, 0, 0, c.clamped));
      EXPECT_EQ(reset_day_key(r.reset_zone, r.reset_base_offset_minutes, 0, 0, c.t),
                reset_day_key(r.reset_zone, r.reset_base_offset_minutes, 0, 0, c.clamped));

      // Half the initial balance is below every floor, so an in-range sample fails a live state;
      // an out-of-range sample is ignored and leaves the state equal to its copy.
      ChallengeState live = challenge_state_new(r, utc_ms(2024, 1, 8, 8));
      const ChallengeState before = live;
      const auto result = challenge_evaluate(live, r, {c.t, 50'000, 50'000, 1, 1});
      if (c.t == c.clamped) {
        EXPECT_EQ(result, ChallengeEvaluation::Failed);
      } else {
        EXPECT_EQ(result, ChallengeEvaluation::None);
        EXPECT_EQ(live, before);
      }
    }
  }
}

TEST(ChallengeState, ReattachAndSummary) {
  ChallengeState s = challenge_state_new(first(), utc_ms(2024, 1, 8, 8));
  // The built-in set is found from the id and version stored in the state; a changed version or an
  // unknown id yields an error carrying the kind, the id and the version.
  auto ok = challenge_rule_set_of(s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->rule_set, &first());

  ChallengeState v2 = s;
  v2.rule_set_version = 2;
  auto bad_version = challenge_rule_set_of(v2);
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(bad_version.error(), (ChallengeRuleSetError{ChallengeRuleSetErrorKind::UnknownVersion,
                                                        "ftmo_style_2step_100k", 2}));
  ChallengeState other = s;
  other.rule_set_id = "nope";
  auto unknown = challenge_rule_set_of(other);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ChallengeRuleSetErrorKind::UnknownRuleSet);
  EXPECT_EQ(unknown.error().id, "nope");

  AttachedChallenge attached = *ok;
  // The attached value evaluates without a rule-set argument: 94,000 is under the 95,000 daily
  // floor, and the summary shows a 6% closest daily loss, 6,000 of 100,000.
  EXPECT_EQ(attached.evaluate({utc_ms(2024, 1, 8, 9), 100000, 94000, 1, 0}),
            ChallengeEvaluation::Failed);
  ChallengeSummary summary = challenge_summary_of_state(attached.state);
  EXPECT_EQ(summary.rule_set_id, "ftmo_style_2step_100k");
  EXPECT_EQ(summary.status, ChallengeStatus::Failed);
  EXPECT_TRUE(summary.has_verdict);
  EXPECT_EQ(summary.verdict_rule, BindingRule::DailyLoss);
  EXPECT_EQ(summary.verdict_sim_time_msc, utc_ms(2024, 1, 8, 9));
  EXPECT_DOUBLE_EQ(summary.closest_daily_loss_pct, 6.0);

  // A state with no verdict yields a summary with no verdict time.
  ChallengeSummary fresh = challenge_summary_of_state(s);
  EXPECT_FALSE(fresh.has_verdict);
  EXPECT_EQ(fresh.verdict_sim_time_msc, std::nullopt);
}

}  // namespace
}  // namespace zelk::core
