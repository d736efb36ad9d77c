/*
 * Tests the JSON forms of committed staging snapshots, pending fill rejections and causality
 * tuples. Each type is checked for its exact text and for round trips through both writers. The
 * snapshot tests cover which members are required and what the rest default to, in both object and
 * array form. The reason and causality tests fix which spellings and shapes are refused, with
 * their exact messages.
 */
#include "domain/staging_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace velmora::domain {
namespace {

using testing::expect_round_trip;
using testing::read_message;

CommittedStagingSnapshot sample_snapshot() {
  // A pending Stop sell sized by percent, with margin capping set, so that every optional member
  // holds a value.
  return {5,
          VirtualOrderType::Sell,
          SizingMode::Percent,
          1.0,
          1.0900,
          0.37,
          185.0,
          0.185,
          12,
          1.0700,
          370.0,
          2.0,
          PendingKind::Stop,
          1.0850,
          true,
          false};
}

TEST(StagingRecords, CompactForms) {
  // order_type is written as 1, and sizing_mode as "PERCENT" even though a title-case "Percent" is
  // also read; 1.0900 is written as 1.09.
  EXPECT_EQ(json::to_compact(sample_snapshot()),
            R"({"intent_id":5,"order_type":1,"sizing_mode":"PERCENT","sizing_val":1.0,)"
            R"("sl_price":1.09,"calculated_lots":0.37,"actual_risk_cash":185.0,)"
            R"("actual_risk_pct":0.185,"target_ticket":12,"tp_price":1.07,"reward_cash":370.0,)"
            R"("rr_ratio":2.0,"pending_kind":"Stop","trigger_price":1.085,"is_margin_capped":true,)"
            R"("is_min_lot_violation":false})");
  EXPECT_EQ(json::to_compact(
                PendingFillRejection{9, FillRejectionReason::MarginUnavailable, 1.25, UINT64_MAX}),
            R"({"ticket":9,"reason":"MarginUnavailable","trigger_price":1.25,)"
            R"("seq":18446744073709551615})");
  // intent_sim_time_msc is signed; -86400000 must survive unchanged.
  EXPECT_EQ(json::to_compact(CausalityTuple{2, -86400000, 7, 8}),
            R"({"timeline_id":2,"intent_sim_time_msc":-86400000,)"
            R"("market_event_seq_at_admission":7,"engine_intent_seq":8})");
}

TEST(StagingRecords, RoundTripsThroughBothWriters) {
  expect_round_trip(sample_snapshot());
  CommittedStagingSnapshot market = sample_snapshot();
  // A market snapshot has no pending kind and uses cash sizing; the empty optional snapshot is
  // round-tripped too.
  market.pending_kind.reset();
  market.sizing_mode = SizingMode::Cash;
  expect_round_trip(market);
  expect_round_trip(std::optional<CommittedStagingSnapshot>{});
  expect_round_trip(
      PendingFillRejection{9, FillRejectionReason::InsufficientMargin, 1.25, UINT64_MAX});
  expect_round_trip(CausalityTuple{2, -86400000, 7, 8});
}

TEST(StagingRecords, SnapshotDefaults) {
  const auto r = json::from_text<CommittedStagingSnapshot>(
      R"({"intent_id":5,"order_type":"Sell","sizing_mode":"Percent","sizing_val":1,)"
      R"("sl_price":0,"calculated_lots":0.37,"actual_risk_cash":185,"actual_risk_pct":0.185})");
  ASSERT_TRUE(r) << r.error();
  const CommittedStagingSnapshot expected{5,
                                          VirtualOrderType::Sell,
                                          SizingMode::Percent,
                                          1,
                                          0,
                                          0.37,
                                          185,
                                          0.185,
                                          0,
                                          0,
                                          0,
                                          0,
                                          std::nullopt,
                                          0,
                                          false,
                                          false};
  EXPECT_EQ(*r, expected);
  EXPECT_NE(json::to_compact(*r).find(R"("order_type":1,"sizing_mode":"PERCENT")"),
            std::string::npos);
  EXPECT_NE(json::to_compact(*r).find(R"("pending_kind":null)"), std::string::npos);
  EXPECT_EQ(
      json::from_text<CommittedStagingSnapshot>(R"([5,1,"PERCENT",1,0,0.37,185,0.185])").value(),
      expected);
  EXPECT_EQ(read_message<CommittedStagingSnapshot>(R"([5,1,"PERCENT",1,0,0.37,185])"),
            "invalid length 7, expected struct CommittedStagingSnapshot with 16 elements");
  EXPECT_EQ(read_message<CommittedStagingSnapshot>(
                R"({"intent_id":5,"order_type":0,"sizing_mode":"percent"})"),
            "unknown variant `percent`, expected one of `LOTS`, `Lots`, `PERCENT`, `Percent`, "
            "`CASH`, `Cash`");
}

TEST(StagingRecords, RejectionReasonIsANameOnly) {
  auto reason_of = [](std::string_view reason) {
    // Builds a rejection whose reason member is the given raw JSON text, while every other member
    // stays valid.
    return json::from_text<PendingFillRejection>(R"({"ticket":1,"reason":)" + std::string(reason) +
                                                 R"(,"trigger_price":1,"seq":1})");
  };
  EXPECT_EQ(reason_of(R"("MarginUnavailable")").value().reason,
            FillRejectionReason::MarginUnavailable);
  EXPECT_EQ(reason_of(R"({"InsufficientMargin":null})").value().reason,
            FillRejectionReason::InsufficientMargin);
  // A reason is read by name or as a single-key map; an integer code is refused, as is a name that
  // is not one of the two listed.
  EXPECT_EQ(testing::message_of(reason_of("1").error()),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(testing::message_of(reason_of(R"("Insufficient")").error()),
            "unknown variant `Insufficient`, expected `InsufficientMargin` or `MarginUnavailable`");
}

TEST(StagingRecords, CausalityIsRequired) {
  EXPECT_EQ(read_message<CausalityTuple>(
                R"({"timeline_id":1,"intent_sim_time_msc":0,"market_event_seq_at_admission":0})"),
            "missing field `engine_intent_seq`");
  EXPECT_EQ(read_message<CausalityTuple>("null"),
            "invalid type: null, expected struct CausalityTuple");
  EXPECT_EQ(read_message<CausalityTuple>("[1,2,3]"),
            "invalid length 3, expected struct CausalityTuple with 4 elements");
  // The rejection array needs all four values; a single ticket is refused.
  EXPECT_EQ(read_message<PendingFillRejection>("[1]"),
            "invalid length 1, expected struct PendingFillRejection with 4 elements");
}

}  // namespace
}  // namespace velmora::domain
