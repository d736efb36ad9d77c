/*
 * Tests the JSON forms of pending orders and closed deals. Each type is checked for its exact
 * compact text and for a round trip through both writers via the shared test helpers. The tests
 * also cover enum names for close reasons and pending kinds, which members may be left out and
 * what they default to, and the array form, which lists the members by position.
 */
#include "domain/order_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace velmora::domain {
namespace {

using testing::expect_round_trip;
using testing::read_message;
using testing::replaced;

VirtualPendingOrder sample_order() {
  // Members in order: ticket, symbol, order type, kind, volume, trigger price, sl, tp, created
  // time in seconds and in milliseconds. The whole sl 1940 is expected back as 1940.0.
  return {11,      "XAUUSD",   VirtualOrderType::Buy, PendingKind::Limit, 0.25, 1950.5, 1940,
          1975.25, 1700000100, 1700000100456};
}

VirtualDeal sample_deal() {
  return {21,
          17,
          "EURUSD",
          VirtualOrderType::Sell,
          0.5,
          1.0845,
          1.0802,
          1700000000,
          1700003600,
          1700000000123,
          1700003600999,
          215.0,
          3.5,
          -1.25,
          DealCloseReason::TakeProfit};
}

// The deal type Sell is written as the integer 1, while close_reason is written by name.
constexpr std::string_view kDealText =
    R"({"ticket":21,"position_ticket":17,"symbol":"EURUSD","deal_type":1,"volume":0.5,)"
    R"("open_price":1.0845,"close_price":1.0802,"open_time":1700000000,"close_time":1700003600,)"
    R"("open_time_msc":1700000000123,"close_time_msc":1700003600999,"profit":215.0,)"
    R"("commission":3.5,"swap":-1.25,"close_reason":"TakeProfit"})";

TEST(OrderRecords, CompactForms) {
  EXPECT_EQ(json::to_compact(sample_order()),
            R"({"ticket":11,"symbol":"XAUUSD","order_type":0,"kind":"Limit","volume":0.25,)"
            R"("trigger_price":1950.5,"sl":1940.0,"tp":1975.25,"created_time":1700000100,)"
            R"("created_time_msc":1700000100456})");
  EXPECT_EQ(json::to_compact(sample_deal()), kDealText);
  // net_pnl adds the swap and subtracts the commission: 215.0 + (-1.25) - 3.5 = 210.25.
  EXPECT_EQ(sample_deal().net_pnl(), 215.0 - 1.25 - 3.5);
}

TEST(OrderRecords, RoundTripsThroughBothWriters) {
  expect_round_trip(sample_order());
  expect_round_trip(sample_deal());
  // Every close reason except TakeProfit, which the sample already carries, is round-tripped on a
  // copy of the sample.
  for (const auto reason :
       {DealCloseReason::Manual, DealCloseReason::StopLoss, DealCloseReason::StopOut,
        DealCloseReason::Partial, DealCloseReason::ChallengeBreach, DealCloseReason::Other}) {
    VirtualDeal d = sample_deal();
    d.close_reason = reason;
    expect_round_trip(d);
  }
}

TEST(OrderRecords, EnumNames) {
  EXPECT_EQ(json::from_text<DealCloseReason>(R"("Other")").value(), DealCloseReason::Other);
  // Other has the numeric value 99, not the value after ChallengeBreach. The cases below show that
  // an unlisted value such as 6 is written as "Other", that integers are refused on read, and that
  // names are case-sensitive.
  EXPECT_EQ(static_cast<int>(DealCloseReason::Other), 99);
  EXPECT_EQ(json::from_text<DealCloseReason>(R"("StopOut")").value(), DealCloseReason::StopOut);
  EXPECT_EQ(json::from_text<DealCloseReason>(R"({"Partial":null})").value(),
            DealCloseReason::Partial);
  EXPECT_EQ(json::to_compact(DealCloseReason::Other), R"("Other")");
  EXPECT_EQ(json::to_compact(static_cast<DealCloseReason>(6)), R"("Other")");
  EXPECT_EQ(read_message<DealCloseReason>(R"("stopout")"),
            "unknown variant `stopout`, expected one of `Manual`, `StopLoss`, `TakeProfit`, "
            "`StopOut`, `Partial`, `ChallengeBreach`, `Other`");
  EXPECT_EQ(read_message<DealCloseReason>("3"),
            "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(json::from_text<PendingKind>(R"("Limit")").value(), PendingKind::Limit);
  EXPECT_EQ(read_message<PendingKind>(R"("limit")"),
            "unknown variant `limit`, expected `Stop` or `Limit`");
  EXPECT_EQ(read_message<PendingKind>(R"("Market")"),
            "unknown variant `Market`, expected `Stop` or `Limit`");
}

TEST(OrderRecords, PendingOrderMembers) {
  const auto lean = json::from_text<VirtualPendingOrder>(
      R"({"ticket":1,"symbol":"X","order_type":"Sell","kind":"Stop","volume":1,"trigger_price":2,)"
      R"("created_time":3,"created_time_msc":3000})");
  ASSERT_TRUE(lean) << lean.error();
  EXPECT_FALSE(lean->sl);
  EXPECT_FALSE(lean->tp);
  EXPECT_EQ(json::to_compact(*lean),
            R"({"ticket":1,"symbol":"X","order_type":1,"kind":"Stop","volume":1.0,)"
            R"("trigger_price":2.0,"sl":null,"tp":null,"created_time":3,"created_time_msc":3000})");
  // A tp of -3 is refused by the protection-level check, which allows only a positive finite price
  // or null.
  EXPECT_EQ(read_message<VirtualPendingOrder>(
                R"({"ticket":1,"symbol":"X","order_type":0,"kind":"Stop","volume":1,)"
                R"("trigger_price":2,"tp":-3,"created_time":3,"created_time_msc":3000})"),
            "a protection level must be a positive finite price or null, got -3");
  EXPECT_EQ(read_message<VirtualPendingOrder>(
                R"({"ticket":1,"symbol":"X","order_type":0,"kind":"Stop","volume":1,)"
                R"("trigger_price":2,"created_time_msc":3000})"),
            "missing field `created_time`");
  // The array form needs all ten values; the levels may be null.
  EXPECT_EQ(json::from_text<VirtualPendingOrder>(R"([1,"X",0,"Limit",1,2,null,null,3,3000])")
                .value()
                .kind,
            PendingKind::Limit);
  EXPECT_EQ(read_message<VirtualPendingOrder>(R"([1,"X",0,"Limit",1,2,null,null,3])"),
            "invalid length 9, expected struct VirtualPendingOrder with 10 elements");
}

TEST(OrderRecords, DealMembers) {
  const auto r = json::from_text<VirtualDeal>(
      replaced(std::string(kDealText), R"("commission":3.5,"swap":-1.25,)", ""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->commission, 0.0);
  EXPECT_EQ(r->swap, 0.0);

  EXPECT_EQ(read_message<VirtualDeal>(
                replaced(std::string(kDealText), R"(,"close_reason":"TakeProfit")", "")),
            "missing field `close_reason`");

  const auto buy =
      json::from_text<VirtualDeal>(R"([1,2,"X","Buy",1,2,3,4,5,4000,5000,6,0.5,0.25,"Manual"])");
  ASSERT_TRUE(buy) << buy.error();
  EXPECT_EQ(buy->deal_type, VirtualOrderType::Buy);
  EXPECT_NE(json::to_compact(*buy).find(R"("deal_type":0)"), std::string::npos);
  // commission and swap could default, but close_reason after them cannot: the first value
  // without a default is the one reported.
  EXPECT_EQ(read_message<VirtualDeal>(R"([1,2,"X","Buy",1,2,3,4,5,4000,5000,6])"),
            "invalid length 14, expected struct VirtualDeal with 15 elements");
}

TEST(OrderRecords, NetResultLists) {
  // Net result lists are plain arrays of doubles: empty is allowed, every element must be a
  // number, and an object is refused.
  EXPECT_EQ(json::from_text<std::vector<double>>("[]").value(), std::vector<double>{});
  EXPECT_EQ(json::from_text<std::vector<double>>("[1, -2.5, 3]").value(),
            (std::vector<double>{1, -2.5, 3}));
  EXPECT_EQ(read_message<std::vector<double>>("[1,\"2\"]"),
            "invalid type: string \"2\", expected f64");
  EXPECT_EQ(read_message<std::vector<double>>("{}"), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace velmora::domain
