/*
 * Tests the JSON forms of performance statistics, challenge state and its verdict and limits, and
 * the written-only Monte Carlo summary. The tests check exact text, round trips through both
 * writers, which trailing or optional members may be left out, the lower-case names used for
 * challenge enums, and the fixed element counts of the array forms. Non-finite numbers are checked
 * to be written as null.
 */
#include "domain/performance_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support.hpp"

namespace velmora::domain {
namespace {

using testing::expect_round_trip;
using testing::read_message;
using testing::replaced;

PerformanceStats sample_stats() {
  // Sixteen statistics in declaration order, from total_trades to floating_pnl_percent. The last
  // three are the percentage members that StatisticsDefaults shows default to 0.
  return {4,     3,   1,     75.0,  900.0, 300.0, 600.0, 3.0,
          300.0, 0.3, 300.0, 300.0, 150.0, 0.6,   0.6,   -0.05};
}

ChallengeState sample_challenge() {
  // Negative start time, day keys and profit, a Failed status with a verdict, and a provenance
  // holding escaped quotes make the round trip cover signed values, nested members, optional
  // members and string escaping.
  ChallengeState s;
  s.rule_set_id = "ftmo_2step";
  s.rule_set_version = 2;
  s.provenance = "published rules, \"phase 1\"";
  s.rule_set_name = "Two-step";
  s.limits = {10.0, 5.0, 10.0, 4, true};
  s.status = ChallengeStatus::Failed;
  s.initial_balance = 100000;
  s.start_msc = -1000;
  s.day_key = -3;
  s.day_number = 5;
  s.next_boundary_msc = 86400000;
  s.day_start_balance = 99000;
  s.day_start_equity = 98900;
  s.daily_floor = 93900;
  s.total_floor = 90000;
  s.peak_equity = 101000;
  s.peak_eod_equity = 100500;
  s.prev_balance = 95000;
  s.prev_equity = 93800;
  s.prev_open_positions = 1;
  s.prev_deals = 7;
  s.trading_days = 3;
  s.last_trading_day_key = -4;
  s.profit_pct = -5;
  s.daily_room = -100;
  s.total_room = 3800;
  s.daily_used_ratio = 1.02;
  s.total_used_ratio = 0.62;
  s.binding_rule = BindingRule::DailyLoss;
  s.closest_daily_loss_pct = 5.1;
  s.closest_total_loss_pct = 6.2;
  s.level = RiskLevel::Danger;
  s.event_seq = 1;
  s.verdict = ChallengeVerdict{BindingRule::DailyLoss, 123456, 93800, 93900};
  return s;
}

TEST(PerformanceRecords, StatisticsText) {
  EXPECT_EQ(write_performance_stats(sample_stats()),
            R"({"total_trades":4,"winning_trades":3,"losing_trades":1,"win_rate_percent":75.0,)"
            R"("gross_profit":900.0,"gross_loss":300.0,"net_profit":600.0,"profit_factor":3.0,)"
            R"("max_drawdown_cash":300.0,"max_drawdown_percent":0.3,"avg_win":300.0,)"
            R"("avg_loss":300.0,"expectancy":150.0,"total_pnl_percent":0.6,)"
            R"("net_profit_percent":0.6,"floating_pnl_percent":-0.05})");
  PerformanceStats odd = sample_stats();
  // An infinite profit factor, as when there are no losses, cannot be written as a JSON number and
  // is expected as null.
  odd.profit_factor = std::numeric_limits<double>::infinity();
  EXPECT_NE(write_performance_stats(odd).find(R"("profit_factor":null)"), std::string::npos);
}

TEST(PerformanceRecords, RoundTripsThroughBothWriters) {
  expect_round_trip(sample_stats());
  expect_round_trip(sample_challenge());
  ChallengeState active = sample_challenge();
  // A second state with no verdict and no last trading day tests the empty forms of both optional
  // members, alongside other enum values.
  active.verdict.reset();
  active.last_trading_day_key.reset();
  active.status = ChallengeStatus::Active;
  active.binding_rule = BindingRule::TotalLoss;
  active.level = RiskLevel::Caution;
  expect_round_trip(active);
  // A verdict with no rule, which is how a pass is written, must also round-trip.
  expect_round_trip(ChallengeVerdict{std::nullopt, 5, 110000, 0});
}

TEST(PerformanceRecords, StatisticsDefaults) {
  const std::string full = json::to_compact(sample_stats());
  // Cuts the text just before total_pnl_percent, which drops the last three members; these read as
  // 0.0 while expectancy, written before the cut, keeps 150.
  const std::string lean = full.substr(0, full.find(R"(,"total_pnl_percent")")) + "}";
  const auto r = json::from_text<PerformanceStats>(lean);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_pnl_percent, 0.0);
  EXPECT_EQ(r->net_profit_percent, 0.0);
  EXPECT_EQ(r->floating_pnl_percent, 0.0);
  EXPECT_EQ(r->expectancy, 150.0);

  // expectancy has no default, so removing it from the lean text fails. In array form, the 13
  // values up to expectancy are enough, while 12 report the full count of 16.
  EXPECT_EQ(read_message<PerformanceStats>(replaced(lean, R"(,"expectancy":150.0)", "")),
            "missing field `expectancy`");
  EXPECT_TRUE(json::from_text<PerformanceStats>("[4,3,1,75,900,300,600,3,300,0.3,300,300,150]"));
  EXPECT_EQ(read_message<PerformanceStats>("[4,3,1,75,900,300,600,3,300,0.3,300,300]"),
            "invalid length 12, expected struct PerformanceStats with 16 elements");
}

TEST(PerformanceRecords, ChallengeMembers) {
  const std::string full = json::to_compact(sample_challenge());
  // verdict and last_trading_day_key may be left out; they read as null.
  const std::string lean = replaced(full.substr(0, full.find(R"(,"verdict":)")) + "}",
                                    R"("last_trading_day_key":-4,)", "");
  const auto r = json::from_text<ChallengeState>(lean);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->verdict);
  EXPECT_FALSE(r->last_trading_day_key);
  // The sample never sets practice, yet the written text holds "practice":false; removing it shows
  // the member is required on read.
  EXPECT_EQ(read_message<ChallengeState>(replaced(full, R"("practice":false,)", "")),
            "missing field `practice`");
  // The status, nearer rule and level are names of fixed case; null is refused for them.
  EXPECT_EQ(read_message<ChallengeState>(replaced(full, R"("failed")", R"("Passed")")),
            "unknown variant `Passed`, expected one of `active`, `passed`, `failed`");
  EXPECT_EQ(read_message<ChallengeState>(
                replaced(full, R"("binding_rule":"daily_loss")", R"("binding_rule":null)")),
            "invalid type: null, expected variant identifier");
  // The original limits object is moved under the unknown key "x" so the text stays valid JSON;
  // only the null limits is refused.
  EXPECT_EQ(read_message<ChallengeState>(replaced(full, R"("limits":{)", R"("limits":null,"x":{)")),
            "invalid type: null, expected struct ChallengeLimits");
  EXPECT_EQ(json::from_text<BindingRule>(R"("total_loss")").value(), BindingRule::TotalLoss);
  // RiskLevel accepts the single-key map form with a null value, but an integer is refused.
  EXPECT_EQ(json::from_text<RiskLevel>(R"({"caution":null})").value(), RiskLevel::Caution);
  EXPECT_EQ(read_message<RiskLevel>("2"), "invalid type: integer `2`, expected variant identifier");
}

TEST(PerformanceRecords, VerdictAndChallengeArrays) {
  // A pass has no rule and a floor of 0; a verdict without `rule` reads as a pass.
  EXPECT_EQ(json::to_compact(ChallengeVerdict{std::nullopt, 5, 110000, 0}),
            R"({"rule":null,"sim_time_msc":5,"equity":110000.0,"floor":0.0})");
  EXPECT_EQ(
      json::from_text<ChallengeVerdict>(R"({"sim_time_msc":5,"equity":1,"floor":0})").value().rule,
      std::nullopt);
  // The verdict array needs all four values even though the rule may be null; the limits array
  // needs all five.
  EXPECT_EQ(read_message<ChallengeVerdict>("[null,1,0]"),
            "invalid length 3, expected struct ChallengeVerdict with 4 elements");
  EXPECT_EQ(read_message<ChallengeLimits>("[10,5,10,4]"),
            "invalid length 4, expected struct ChallengeLimits with 5 elements");

  // The array form of a challenge needs all 36 values, the two optional ones included.
  ChallengeState s = sample_challenge();
  s.verdict.reset();
  s.last_trading_day_key.reset();
  nlohmann::json values = nlohmann::json::array();
  // Reads back the written object so that each member's value can be copied into the array by
  // name; at() throws if a listed name is missing from the written text.
  const auto as_value = nlohmann::json::parse(json::to_compact(s));
  for (const std::string_view name : {"rule_set_id",
                                      "rule_set_version",
                                      "provenance",
                                      "rule_set_name",
                                      "limits",
                                      "status",
                                      "practice",
                                      "initial_balance",
                                      "start_msc",
                                      "day_key",
                                      "day_number",
                                      "next_boundary_msc",
                                      "day_start_balance",
                                      "day_start_equity",
                                      "daily_floor",
                                      "total_floor",
                                      "peak_equity",
                                      "peak_eod_equity",
                                      "prev_balance",
                                      "prev_equity",
                                      "prev_open_positions",
                                      "prev_deals",
                                      "trading_days",
                                      "last_trading_day_key",
                                      "profit_pct",
                                      "profit_progress_ratio",
                                      "daily_room",
                                      "total_room",
                                      "daily_used_ratio",
                                      "total_used_ratio",
                                      "binding_rule",
                                      "closest_daily_loss_pct",
                                      "closest_total_loss_pct",
                                      "level",
                                      "event_seq",
                                      "verdict"}) {
    values.push_back(as_value.at(std::string(name)));
  }
  const auto r = json::from_text<ChallengeState>(json::to_compact_text(values));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, s);
  // nlohmann::json::erase with an index removes the last array element, leaving 35 values.
  values.erase(values.size() - 1);
  EXPECT_EQ(read_message<ChallengeState>(json::to_compact_text(values)),
            "invalid length 35, expected struct ChallengeState with 36 elements");
}

TEST(PerformanceRecords, MonteCarloSummaryIsWrittenOnly) {
  // The summary has no reader, so it is only checked as written text; the empty points list is
  // written as [].
  MonteCarloSummary summary{1000, "00000000000000ff", {}, 62.5, 101250.0, 97000.0, 106500.5, 4.25};
  EXPECT_EQ(json::to_compact(summary),
            R"({"runs":1000,"seed_hex":"00000000000000ff","points":[],"prob_profit_percent":62.5,)"
            R"("median_end":101250.0,"end_p5":97000.0,"end_p95":106500.5,)"
            R"("drawdown_p95_percent":4.25})");
  // A point's actual value of NaN is expected as null, matching how other non-finite numbers are
  // written.
  summary.points.push_back({0, 1, 2, 3, 4, 5, std::nan("")});
  json::Writer w;
  w.begin_object();
  // write_member writes a present optional as the nested object and an empty one as null.
  // ChallengeStatus is written in lower case, as "passed".
  json::write_member(w, "monte_carlo", std::optional<MonteCarloSummary>(summary));
  json::write_member(w, "verdict_rule", std::optional<BindingRule>());
  json::write_member(w, "status", ChallengeStatus::Passed);
  w.end_object();
  EXPECT_EQ(
      w.text(),
      R"({"monte_carlo":{"runs":1000,"seed_hex":"00000000000000ff","points":[{"deal_index":0,)"
      R"("p5":1.0,"p25":2.0,"p50":3.0,"p75":4.0,"p95":5.0,"actual":null}],)"
      R"("prob_profit_percent":62.5,"median_end":101250.0,"end_p5":97000.0,)"
      R"("end_p95":106500.5,"drawdown_p95_percent":4.25},"verdict_rule":null,)"
      R"("status":"passed"})");
}

}  // namespace
}  // namespace velmora::domain
