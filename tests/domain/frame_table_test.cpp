// A frame-shaped record built from the shared records, to show that a large record with every
// kind of member (optional records, omitted-when-empty lists, shared lists, pointer legs) is
// one member table, and to pin the pretty layout of nested lists.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "domain/account_records.hpp"
#include "domain/enums.hpp"
#include "domain/frame_members.hpp"
#include "domain/order_records.hpp"
#include "domain/performance_records.hpp"
#include "domain/shared_list.hpp"
#include "domain/staging_records.hpp"
#include "test_support.hpp"

namespace velmora::domain {
namespace {

// Record shaped like a frame. Its member order matches the member table and fixes the order of the
// array form.
struct MiniFrame {
  std::uint64_t session_id = 0;
  std::uint64_t timeline_id = 0;
  PlaybackState playback_state = PlaybackState::Stopped;
  VirtualAccount account;
  std::vector<VirtualPosition> positions;
  // Copies of the frame share this list rather than duplicating it, as CopiesShareTheDealHistory
  // shows.
  SharedList<VirtualDeal> deals;
  std::optional<CommittedStagingSnapshot> committed_staging;
  std::vector<VirtualPendingOrder> pending_orders;
  std::vector<ProtectionProjection> position_metrics;
  std::vector<PointerLeg> pointer_legs;
  std::optional<ChallengeState> challenge;
  SharedList<double> deal_net_pnl;

  bool operator==(const MiniFrame&) const = default;
};

// Member table the json helpers read for MiniFrame. timeline_id has no flag, so it must be
// present. kOptional lets committed_staging be missing in object form but not in array form, and
// kDefault lets the trailing members be left out of an array. kOmitWhenEmpty keeps an empty
// position_metrics and an absent challenge out of the written text.
constexpr auto describe(std::type_identity<MiniFrame>) {
  using R = MiniFrame;
  using json::kDefault;
  using json::kOmitWhenEmpty;
  using json::kOptional;
  using json::member;
  return json::record<R>(
      "MiniFrame", member("session_id", &R::session_id, kDefault),
      member("timeline_id", &R::timeline_id), member("playback_state", &R::playback_state),
      member("account", &R::account), member("positions", &R::positions),
      member("deals", &R::deals), member("committed_staging", &R::committed_staging, kOptional),
      member("pending_orders", &R::pending_orders, kDefault),
      member("position_metrics", &R::position_metrics, kDefault, kOmitWhenEmpty),
      member("pointer_legs", &R::pointer_legs, kDefault),
      member("challenge", &R::challenge, kDefault, kOmitWhenEmpty),
      member("deal_net_pnl", &R::deal_net_pnl, kDefault));
}

MiniFrame sample_frame() {
  MiniFrame f;
  f.session_id = 1;
  f.timeline_id = 1;
  f.playback_state = PlaybackState::Paused;
  // Account values in member order, with leverage 100 in sixth place.
  f.account = {100000, 100000, 100000, 0, 100000, 100, 0, 0, 0, 0};
  f.positions = {{7, "EURUSD", VirtualOrderType::Buy, 0.1, 1.1, 1700000000, 1700000000000, 1.09,
                  std::nullopt, -1.5, 0, 19675}};
  // Profit 200, commission 1 and swap 0 give the net_pnl of 199.0 written in deal_net_pnl.
  const VirtualDeal deal{8,
                         6,
                         "EURUSD",
                         VirtualOrderType::Sell,
                         0.2,
                         1.2,
                         1.1,
                         1699990000,
                         1699999000,
                         1699990000000,
                         1699999000000,
                         200,
                         1,
                         0,
                         DealCloseReason::StopLoss};
  f.deals = SharedList<VirtualDeal>({deal});
  // A pointer leg is written as a three-value array, not as an object.
  f.pointer_legs = {{7, true, 1.095}};
  f.deal_net_pnl = SharedList<double>({deal.net_pnl()});
  return f;
}

// Pretty layout: two-space indent, one element per line even inside nested arrays, and an empty
// list as [] on one line. position_metrics and challenge do not appear because both are empty.
constexpr std::string_view kPretty = R"({
  "session_id": 1,
  "timeline_id": 1,
  "playback_state": 1,
  "account": {
    "initial_balance": 100000.0,
    "balance": 100000.0,
    "equity": 100000.0,
    "margin": 0.0,
    "free_margin": 100000.0,
    "leverage": 100,
    "floating_pnl": 0.0,
    "total_pnl": 0.0,
    "commission_paid": 0.0,
    "swap_paid": 0.0
  },
  "positions": [
    {
      "ticket": 7,
      "symbol": "EURUSD",
      "pos_type": 0,
      "volume": 0.1,
      "open_price": 1.1,
      "open_time": 1700000000,
      "open_time_msc": 1700000000000,
      "sl": 1.09,
      "tp": null,
      "current_profit": -1.5,
      "swap": 0.0,
      "last_swap_day": 19675
    }
  ],
  "deals": [
    {
      "ticket": 8,
      "position_ticket": 6,
      "symbol": "EURUSD",
      "deal_type": 1,
      "volume": 0.2,
      "open_price": 1.2,
      "close_price": 1.1,
      "open_time": 1699990000,
      "close_time": 1699999000,
      "open_time_msc": 1699990000000,
      "close_time_msc": 1699999000000,
      "profit": 200.0,
      "commission": 1.0,
      "swap": 0.0,
      "close_reason": "StopLoss"
    }
  ],
  "committed_staging": null,
  "pending_orders": [],
  "pointer_legs": [
    [
      7,
      true,
      1.095
    ]
  ],
  "deal_net_pnl": [
    199.0
  ]
})";

TEST(FrameTable, PrettyLayoutOfNestedLists) {
  EXPECT_EQ(json::to_pretty(sample_frame()), kPretty);
  // The compact text has the same tokens without any white space.
  std::string squeezed;
  bool in_string = false;
  // Each quote toggles string mode. No string in kPretty holds an escaped quote or a space, so
  // dropping spaces and newlines outside strings yields the compact text.
  for (const char c : kPretty) {
    if (c == '"') in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) squeezed += c;
  }
  EXPECT_EQ(json::to_compact(sample_frame()), squeezed);
}

TEST(FrameTable, RoundTripsThroughBothWriters) {
  // The frame is tried first with its optional members empty, then with all of them set, including
  // a verdict nested inside the challenge.
  testing::expect_round_trip(sample_frame());
  MiniFrame full = sample_frame();
  full.committed_staging = CommittedStagingSnapshot{3,
                                                    VirtualOrderType::Sell,
                                                    SizingMode::Cash,
                                                    100,
                                                    1.2,
                                                    0.5,
                                                    100,
                                                    0.1,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    PendingKind::Limit,
                                                    1.25,
                                                    false,
                                                    true};
  full.position_metrics = {
      {7, 1.1, 1.09, std::nullopt, -10, 0.01, 0, std::nullopt, -10.0, std::nullopt}};
  full.challenge = ChallengeState{};
  // The verdict is set so that the nested optional record is written and read as well.
  full.challenge->verdict = ChallengeVerdict{BindingRule::TotalLoss, 1, 2, 3};
  testing::expect_round_trip(full);
}

TEST(FrameTable, OmittedAndOptionalMembers) {
  const std::string text = json::to_compact(sample_frame());
  // Both omitted-when-empty members are absent from the text.
  EXPECT_EQ(text.find("position_metrics"), std::string::npos);
  EXPECT_EQ(text.find("challenge"), std::string::npos);
  // A text without the optional record reads as "none", like an explicit null.
  const auto r =
      json::from_text<MiniFrame>(testing::replaced(text, R"("committed_staging":null,)", ""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, sample_frame());
  // An explicit null challenge reads back as none, the same as the omitted member.
  EXPECT_EQ(
      json::from_text<MiniFrame>(testing::replaced(text, "}", R"(},"challenge":null)")).value(),
      sample_frame());
  // timeline_id has no flag, so leaving it out is refused.
  EXPECT_EQ(testing::read_message<MiniFrame>(testing::replaced(text, R"("timeline_id":1,)", "")),
            "missing field `timeline_id`");
}

TEST(FrameTable, ArrayFormDefaults) {
  // Six values: the two ids, playback code 2, the account in its six-value array form, and empty
  // positions and deals.
  const std::string head = R"([1,1,2,[1,1,1,0,1,100],[],[])";
  // The optional record has no default in the array form: it must be given, null allowed.
  EXPECT_EQ(testing::read_message<MiniFrame>(head + "]"),
            "invalid length 6, expected struct MiniFrame with 12 elements");
  const auto r = json::from_text<MiniFrame>(head + ",null]");
  ASSERT_TRUE(r) << r.error();
  // Code 2 reads as Playing, and the defaulted trailing members come out empty.
  EXPECT_EQ(r->playback_state, PlaybackState::Playing);
  EXPECT_TRUE(r->pointer_legs.empty());
  EXPECT_FALSE(r->challenge);
  // A thirteenth value is reported at its first byte.
  const std::string too_long = head + ",null,[],[],[],null,[],1]";
  EXPECT_EQ(testing::read_error<MiniFrame>(too_long),
            "trailing characters at line 1 column " + std::to_string(too_long.rfind('1') + 1));
}

TEST(FrameTable, PointerLegs) {
  using Legs = std::vector<PointerLeg>;
  // Legs are read from arrays, with white space allowed.
  EXPECT_EQ(json::from_text<Legs>("[[42, true, 1.2345]]").value(), (Legs{{42, true, 1.2345}}));
  EXPECT_EQ(testing::read_message<Legs>(R"([{"ticket":42}])"),
            "invalid type: map, expected a tuple of size 3");
  // Column 11 is the inner closing bracket, where the third value was missing.
  EXPECT_EQ(testing::read_error<Legs>("[[42, true]]"),
            "invalid length 2, expected a tuple of size 3 at line 1 column 11");
  // A fourth value in a leg is refused.
  EXPECT_EQ(testing::read_message<Legs>("[[42, true, 1, 2]]"), "trailing characters");
  EXPECT_EQ(testing::read_message<Legs>("[[42, 1, 1]]"),
            "invalid type: integer `1`, expected a boolean");
  // A price that is not finite is written as null and reads back as NaN.
  const auto back = json::from_text<Legs>(json::to_compact(Legs{{1, false, std::nan("")}}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(std::isnan((*back)[0].price));
}

TEST(FrameTable, CopiesShareTheDealHistory) {
  // The first frame is on the heap so that it can be deleted while the copy lives on.
  auto* first = new MiniFrame(sample_frame());
  const MiniFrame second = *first;
  EXPECT_TRUE(second.deals.shares_with(first->deals));
  // The copy holds a second reference to the same deal storage.
  EXPECT_EQ(second.deals.use_count(), 2);
  delete first;
  ASSERT_EQ(second.deals.size(), 1u);
  EXPECT_EQ(second.deals[0].ticket, 8u);
  // Once the first frame is gone, the copy is the only owner and still reads the deal.
  EXPECT_EQ(second.deals.use_count(), 1);
}

}  // namespace
}  // namespace velmora::domain
