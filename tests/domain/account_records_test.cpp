/*
 * Checks how the account, position and protection-projection records map to and from JSON text. It
 * covers the exact compact text, round trips, object and array reading with defaults for later
 * members, refusal messages, and the rules for protection levels and non-finite money figures. The
 * sample builders fix every value, so the expected texts can be spelled out member by member.
 * kPositionText is edited one member at a time to make the bad inputs. read_error yields a message
 * with its line and column, and read_message yields the same message without them.
 */
#include "domain/account_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support.hpp"

namespace velmora::domain {
namespace {

using testing::expect_round_trip;
using testing::read_error;
using testing::read_message;

VirtualAccount sample_account() {
  // Values go in the member order of the expected text below. leverage is the only integer member,
  // so it is the only one written without a fraction.
  return {100000.0, 100250.5, 100180.25, 350.0, 99830.25, 100, -70.25, 180.25, 14.0, -2.5};
}

VirtualPosition sample_position() {
  // Sell is written as pos_type 1 and the empty take-profit as null. Every value here appears
  // verbatim in kPositionText.
  return {7,
          "EURUSD",
          VirtualOrderType::Sell,
          0.5,
          1.0845,
          1700000000,
          1700000000123,
          1.09,
          std::nullopt,
          -12.5,
          -0.75,
          19676};
}

ProtectionProjection sample_projection() {
  // All ten members are set, so the optional sl_pips and tp_pips are written;
  // ProjectionOptionalMembers shows them left out when absent.
  return {7, 1.0845, 1.09, 1.07, -275.0, 0.275, 687.5, 2.5, -55.0, 145.0};
}

// Exact compact text of sample_position, used both as an expected output and as the base text that
// the level tests edit.
constexpr std::string_view kPositionText =
    R"({"ticket":7,"symbol":"EURUSD","pos_type":1,"volume":0.5,"open_price":1.0845,)"
    R"("open_time":1700000000,"open_time_msc":1700000000123,"sl":1.09,"tp":null,)"
    R"("current_profit":-12.5,"swap":-0.75,"last_swap_day":19676})";

TEST(AccountRecords, CompactForms) {
  // Whole-number doubles keep a trailing .0 (100000.0, 350.0), while the integer leverage does
  // not.
  EXPECT_EQ(json::to_compact(sample_account()),
            R"({"initial_balance":100000.0,"balance":100250.5,"equity":100180.25,"margin":350.0,)"
            R"("free_margin":99830.25,"leverage":100,"floating_pnl":-70.25,"total_pnl":180.25,)"
            R"("commission_paid":14.0,"swap_paid":-2.5})");
  EXPECT_EQ(json::to_compact(sample_position()), kPositionText);
  EXPECT_EQ(
      json::to_compact(sample_projection()),
      R"({"ticket":7,"entry_price":1.0845,"sl_price":1.09,"tp_price":1.07,"risk_cash":-275.0,)"
      R"("risk_pct":0.275,"reward_cash":687.5,"rr_ratio":2.5,"sl_pips":-55.0,)"
      R"("tp_pips":145.0})");
}

TEST(AccountRecords, RoundTripsThroughBothWriters) {
  expect_round_trip(sample_account());
  expect_round_trip(sample_position());
  expect_round_trip(sample_projection());
  // Default-constructed records are round-tripped too, so absent levels and zero values must also
  // survive both writers.
  expect_round_trip(VirtualPosition{});
  expect_round_trip(ProtectionProjection{});
}

TEST(AccountRecords, AccountDefaultsAndRefusals) {
  // Members may come in any order, an unknown member with a nested value is skipped, and the four
  // money members left out read as 0.
  const auto r = json::from_text<VirtualAccount>(
      R"({"leverage":30,"free_margin":5,"margin":0,"equity":5,"balance":5,"initial_balance":5,)"
      R"("added_later":{"x":1}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (VirtualAccount{5, 5, 5, 0, 5, 30, 0, 0, 0, 0}));
  // Unlike the trailing money members, leverage has no default and must be present.
  EXPECT_EQ(read_message<VirtualAccount>(
                R"({"initial_balance":1,"balance":1,"equity":1,"margin":0,"free_margin":1})"),
            "missing field `leverage`");
  // leverage is read as an unsigned 32-bit integer, so a fractional number is refused rather than
  // rounded.
  EXPECT_EQ(read_message<VirtualAccount>(R"({"leverage":100.5})"),
            "invalid type: floating point `100.5`, expected u32");
  // In array form the first six values are enough, and the four that follow default to 0 as in the
  // object form.
  EXPECT_EQ(json::from_text<VirtualAccount>("[1,2,3,4,5,100]").value(),
            (VirtualAccount{1, 2, 3, 4, 5, 100, 0, 0, 0, 0}));
  // Five values are refused; column 11 is the closing bracket, where the list ended early.
  EXPECT_EQ(
      read_error<VirtualAccount>("[1,2,3,4,5]"),
      "invalid length 5, expected struct VirtualAccount with 10 elements at line 1 column 11");
  EXPECT_EQ(read_error<VirtualAccount>("true"),
            "invalid type: boolean `true`, expected struct VirtualAccount at line 1 column 4");
}

// Derives a variant of a record text by swapping the text of one member for another through
// testing::replaced.
std::string with_member(std::string_view text, std::string_view from, std::string_view to) {
  return testing::replaced(std::string(text), from, to);
}

TEST(AccountRecords, ProtectionLevels) {
  // Zero (of either sign) and null mean no level; a missing member too.
  const auto zero = json::from_text<VirtualPosition>(with_member(
      with_member(kPositionText, R"("sl":1.09)", R"("sl":0)"), R"("tp":null)", R"("tp":-0.0)"));
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_FALSE(zero->sl);
  EXPECT_FALSE(zero->tp);
  // Levels read as absent are written back as null, not as 0.
  EXPECT_NE(json::to_compact(*zero).find(R"("sl":null,"tp":null)"), std::string::npos);

  const auto tiny = json::from_text<VirtualPosition>(
      with_member(kPositionText, R"("sl":1.09)", R"("sl":5e-324)"));
  ASSERT_TRUE(tiny) << tiny.error();
  // The smallest positive double still counts as a price and is kept exactly.
  EXPECT_EQ(tiny->sl, 5e-324);

  // A refused level is reported after its number (the member that follows is not read).
  const std::string negative = with_member(kPositionText, R"("sl":1.09)", R"("sl":-1.5)");
  // The expected column is the 0-based start of -1.5 plus its four bytes, which is the 1-based
  // column of its last digit. So the check runs once the whole number has been read.
  EXPECT_EQ(read_error<VirtualPosition>(negative),
            "a protection level must be a positive finite price or null, got -1.5 at line 1 "
            "column " +
                std::to_string(negative.find("-1.5") + 4));
  EXPECT_EQ(read_message<VirtualPosition>(with_member(kPositionText, R"("tp":null)", R"("tp":-2)")),
            "a protection level must be a positive finite price or null, got -2");
  // A price given as a string is a type error; it is not converted.
  EXPECT_EQ(
      read_message<VirtualPosition>(with_member(kPositionText, R"("sl":1.09)", R"("sl":"1")")),
      "invalid type: string \"1\", expected f64");

  // A level that is not a positive price never reaches the text, so the text always reads back.
  VirtualPosition odd = sample_position();
  // Levels set straight on the struct skip the reader's check. The writer emits them as null, so
  // the pretty text reads back with both levels absent.
  odd.sl = -3.0;
  odd.tp = std::nan("");
  const auto back = json::from_text<VirtualPosition>(json::to_pretty(odd));
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->sl);
  EXPECT_FALSE(back->tp);
}

TEST(AccountRecords, PositionMembers) {
  // pos_type accepts the name SELL. sl, tp, swap and last_swap_day are left out and read as absent
  // or 0.
  const auto lean = json::from_text<VirtualPosition>(
      R"({"ticket":1,"symbol":"X","pos_type":"SELL","volume":1,"open_price":2,"open_time":3,)"
      R"("open_time_msc":3000,"current_profit":4})");
  ASSERT_TRUE(lean) << lean.error();
  EXPECT_EQ(*lean, (VirtualPosition{1, "X", VirtualOrderType::Sell, 1, 2, 3, 3000, std::nullopt,
                                    std::nullopt, 4, 0, 0}));
  // Whatever form pos_type was read from, the writer emits the integer code.
  EXPECT_NE(json::to_compact(*lean).find(R"("pos_type":1)"), std::string::npos);

  // The second and millisecond times are separate members; neither stands in for the other.
  EXPECT_EQ(read_message<VirtualPosition>(
                R"({"ticket":1,"symbol":"X","pos_type":0,"volume":1,"open_price":2,)"
                R"("open_time_msc":3000,"current_profit":4})"),
            "missing field `open_time`");

  // Array form: ten to twelve values; the levels must be given (null allowed).
  EXPECT_EQ(json::from_text<VirtualPosition>(R"([1,"X",0,1,2,3,3000,null,null,4])").value(),
            (VirtualPosition{1, "X", VirtualOrderType::Buy, 1, 2, 3, 3000, std::nullopt,
                             std::nullopt, 4, 0, 0}));
  // Ten values, ending at current_profit, are accepted with swap and last_swap_day at 0; eight
  // values stop short and are refused.
  EXPECT_EQ(read_message<VirtualPosition>(R"([1,"X",0,1,2,3,3000,null])"),
            "invalid length 8, expected struct VirtualPosition with 12 elements");
}

TEST(AccountRecords, ProjectionOptionalMembers) {
  // sl_price and sl_pips are given as null, while tp_price, rr_ratio and tp_pips are left out;
  // both ways read as absent.
  const auto r = json::from_text<ProtectionProjection>(
      R"({"ticket":3,"entry_price":1.5,"sl_price":null,"risk_cash":0,"risk_pct":0,)"
      R"("reward_cash":0,"sl_pips":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ProtectionProjection{3, 1.5, std::nullopt, std::nullopt, 0, 0, 0, std::nullopt,
                                      std::nullopt, std::nullopt}));
  // sl_pips and tp_pips are left out while absent; the other optional members are null.
  EXPECT_EQ(json::to_compact(*r),
            R"({"ticket":3,"entry_price":1.5,"sl_price":null,"tp_price":null,"risk_cash":0.0,)"
            R"("risk_pct":0.0,"reward_cash":0.0,"rr_ratio":null})");
  // Seven values, ending at reward_cash, give the same record as the object form above.
  EXPECT_EQ(json::from_text<ProtectionProjection>("[3,1.5,null,null,0,0,0]").value(), *r);
  EXPECT_EQ(read_message<ProtectionProjection>("[3,1.5]"),
            "invalid length 4, expected struct ProtectionProjection with 10 elements");
}

// A money figure that is not finite is written as null and reads back as NaN.
TEST(AccountRecords, NonFiniteFiguresReadBack) {
  VirtualPosition p = sample_position();
  p.current_profit = -std::numeric_limits<double>::infinity();
  const std::string text = json::to_compact(p);
  EXPECT_NE(text.find(R"("current_profit":null)"), std::string::npos);
  const auto back = json::from_text<VirtualPosition>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(std::isnan(back->current_profit));
  // Only the non-finite member changes; the other members, checked through ticket, read back as
  // written.
  EXPECT_EQ(back->ticket, p.ticket);
}

}  // namespace
}  // namespace velmora::domain
