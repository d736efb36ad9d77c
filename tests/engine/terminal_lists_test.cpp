// What the engine puts into the terminal's tables, checked against byte images written by hand
// from the record tables (offsets, widths, little-endian): position items and the staged order,
// deal rows, display-list items and frames, calendar snapshots; and the change tests that decide
// when each is sent.
#include "engine/terminal_lists.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "link/bytes.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using link::testing::Bytes;
using link::testing::cat;
using link::testing::hex;
using link::testing::to_hex;
using link::testing::zeros;
namespace core = zelk::core;
namespace proto = velmora::protocol;

// Encodes a record into a zero-filled buffer of exactly N bytes and copies it out, so it can be
// compared byte for byte with a hand-written image. N has to be the record's size constant.
template <std::size_t N, class Record>
Bytes bytes_of(const Record& r) {
  std::array<std::uint8_t, N> out{};
  proto::encode(r, out);
  return Bytes(out.begin(), out.end());
}

// Pads text with zero bytes up to width and cuts it when it is longer. For example, the 200-byte
// calendar label at width 109 keeps only its 109 leading 'a' bytes.
Bytes text_field(std::string_view text, std::size_t width) {
  Bytes out(text.begin(), text.end());
  out.resize(width, 0);
  return out;
}

// A session with a bought lot (1.1001, stop 1.0976, target 1.1051), a pending sell limit and a
// staged buy limit whose stop-loss leg is pointed at 1.08.
class Book : public ::testing::Test {
 protected:
  // clocks_ is declared before parts_, and members are initialised in declaration order. That
  // order is what makes clocks_.clocks() usable while parts_ is being built.
  Book() : parts_(build_engine(start_at(kT0), clocks_.clocks())) {
    EngineState& s = state();
    s.bid = 1.1000;
    s.ask = 1.1001;
    // Dereferencing the results assumes both orders are accepted, and it yields their tickets;
    // labels below show the position as #1000001. The seconds and time_msc fields name the same
    // instant, since kT0 is in milliseconds.
    position_ = *core::broker_open_order(s.account, {.symbol = "EURUSD",
                                                     .side = core::VirtualOrderType::Buy,
                                                     .volume = 1.0,
                                                     .price = 1.1001,
                                                     .stop_loss = 1.0976,
                                                     .take_profit = 1.1051,
                                                     .seconds = kT0 / 1000,
                                                     .time_msc = kT0,
                                                     .bid = 1.1000,
                                                     .ask = 1.1001});
    pending_ = *core::broker_place_pending(s.account, {.symbol = "EURUSD",
                                                       .side = core::VirtualOrderType::Sell,
                                                       .kind = core::PendingKind::Limit,
                                                       .volume = 0.5,
                                                       .trigger = 1.1100,
                                                       .stop_loss = 1.1150,
                                                       .take_profit = 0,
                                                       .seconds = kT0 / 1000,
                                                       .time_msc = kT0,
                                                       .bid = 1.1000,
                                                       .ask = 1.1001});
  }
  EngineState& state() { return parts_.state; }
  // Stages a percent-sized buy limit at 1.0845 with its stop at 1.08 and the margin-capped flag
  // set. The staged order has no target ticket, so its stop-loss leg is keyed under ticket 0.
  void stage_buy_limit() {
    domain::CommittedStagingSnapshot staged;
    staged.intent_id = 9;
    staged.order_type = domain::VirtualOrderType::Buy;
    staged.sizing_mode = domain::SizingMode::Percent;
    staged.sizing_val = 1.0;
    staged.sl_price = 1.08;
    staged.calculated_lots = 0.47;
    staged.actual_risk_cash = 101.25;
    staged.actual_risk_pct = 0.1;
    staged.pending_kind = domain::PendingKind::Limit;
    staged.trigger_price = 1.0845;
    staged.is_margin_capped = true;
    state().staged_order = staged;
    state().pointer_legs[{0, true}] = 1.08;
  }

  ManualClocks clocks_;
  EngineParts parts_;
  std::uint64_t position_ = 0;
  std::uint64_t pending_ = 0;
};

// Expected display items, in the order the first test asserts: the staged entry and stop, then the
// position's entry, stop and target, then the pending order's entry and stop. Each image must be
// kDisplayItemSize bytes long.
const Bytes kStagedEntry =
    hex("00 00 00 00 00 00 00 41 | 27 31 08 AC 1C 5A F1 3F | 29 A0 E6 00 | 00 00 | 02 00 | 01 |"
        "00 00 00 00 00 00 00 | 5B 42 55 59 20 4C 49 4D 49 54 3A 20 31 2E 30 38 34 35 30 5D"
        "00 00 00 00 00 00 00 00 00 00 00 00");
const Bytes kStagedStop =
    hex("00 00 00 00 00 00 00 24 | 48 E1 7A 14 AE 47 F1 3F | DC 3C 3C 00 | 00 00 | 02 00 | 01 |"
        "00 00 00 00 00 00 00 | 5B 53 4C 3A 20 31 2E 30 38 30 30 30 5D"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
const Bytes kPositionEntry =
    hex("41 42 0F 00 00 00 00 12 | 0B 46 25 75 02 9A F1 3F | 22 8B 22 00 | 02 00 | 01 00 | 00 |"
        "00 00 00 00 00 00 00 | 23 31 30 30 30 30 30 31 20 62 75 79 20 31 2E 30 30"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
const Bytes kPositionStop =
    hex("41 42 0F 00 00 00 00 22 | 00 6F 81 04 C5 8F F1 3F | DC 3C 3C 00 | 03 00 | 01 00 | 00 |"
        "00 00 00 00 00 00 00 | 73 6C 20 31 2E 30 39 37 36 30 20 2D 24 32 35 30 2E 30 30 20 2D 32"
        "35 2E 30 70 00 00 00 00 00 00");
const Bytes kPositionTarget =
    hex("41 42 0F 00 00 00 00 32 | 1F F4 6C 56 7D AE F1 3F | 2E A0 64 00 | 03 00 | 01 00 | 00 |"
        "00 00 00 00 00 00 00 | 74 70 20 31 2E 31 30 35 31 30 20 2B 24 35 30 30 2E 30 30 20 2B 35"
        "30 2E 30 70 00 00 00 00 00 00");
const Bytes kPendingEntry =
    hex("42 42 0F 00 00 00 00 43 | C3 F5 28 5C 8F C2 F1 3F | DC 3C 3C 00 | 03 00 | 01 00 | 00 |"
        "00 00 00 00 00 00 00 | 23 31 30 30 30 30 30 32 20 53 45 4C 4C 20 4C 49 4D 49 54 20 30 2E"
        "35 30 00 00 00 00 00 00 00 00");
const Bytes kPendingStop =
    hex("42 42 0F 00 00 00 00 23 | D7 A3 70 3D 0A D7 F1 3F | DC 3C 3C 00 | 03 00 | 01 00 | 00 |"
        "00 00 00 00 00 00 00 | 73 6C 20 31 2E 31 31 35 30 30"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

TEST_F(Book, DisplayListItemsAndTheirOrder) {
  stage_buy_limit();
  const auto items = build_display_list(state());
  const std::vector<Bytes> expected = {kStagedEntry,  kStagedStop,     kPositionEntry,
                                       kPositionStop, kPositionTarget, kPendingEntry,
                                       kPendingStop};
  // The size is asserted first so the loop below never indexes past expected. Comparing hex
  // strings makes a mismatch show the differing bytes, and the streamed label names the item.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(to_hex(bytes_of<proto::kDisplayItemSize>(items[i])), to_hex(expected[i]))
        << "item " << i << " " << items[i].label;
  }
}

TEST_F(Book, DisplayListLeavesOutWhatIsNotThere) {
  // Without a staged order: no staged lines, and the position's proposed levels only from legs.
  state().pointer_legs[{position_, false}] = 1.1071;
  // A NaN leg counts as no leg. Only the 1.1071 take-profit leg adds a line, which gives the five
  // lines of the book plus one.
  state().pointer_legs[{position_, true}] = std::numeric_limits<double>::quiet_NaN();
  auto items = build_display_list(state());
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].label, "#1000001 buy 1.00");
  EXPECT_EQ(items[3].key, proto::display_key(proto::DisplayRole::TakeProfit,
                                             proto::DisplayLayer::Editing, position_));
  // 1.1071 lies 0.0070 above the 1.1001 entry, which reads as +70.0p and, for 1 lot, +$700.00. The
  // editing line comes right after the position's own three lines.
  EXPECT_EQ(items[3].label, "tp 1.10710 +$700.00 +70.0p");
  EXPECT_EQ(items[3].style, 0);
  EXPECT_EQ(items[3].width, 2);
  EXPECT_EQ(items[3].editable, 1);

  // A staged market order shows only its levels; the pending order it modifies is left out.
  state().pointer_legs.clear();
  domain::CommittedStagingSnapshot modify;
  modify.target_ticket = pending_;
  modify.order_type = domain::VirtualOrderType::Sell;
  state().staged_order = modify;
  state().pointer_legs[{pending_, false}] = 1.1000;
  // An empty stop and a take-profit of 0 both count as no level, so the position keeps only its
  // entry line.
  state().account.positions[0].sl.reset();
  state().account.positions[0].tp = 0.0;
  items = build_display_list(state());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "[TP: 1.10000]");
  EXPECT_EQ(items[0].key, proto::display_key(proto::DisplayRole::TakeProfit,
                                             proto::DisplayLayer::Editing, pending_));
  EXPECT_EQ(items[1].label, "#1000001 buy 1.00") << "a level of 0 adds no line";
}

TEST_F(Book, PositionLabelsFallBackToTheShortFormAndValueAtTheClosingSide) {
  const core::ConversionContext& instrument = instrument_of(state());
  // Returns the label of the first appended item, or "(none)" when format_position_label appends
  // nothing.
  const auto label_of = [&](PositionLevelLine line) {
    std::vector<proto::DisplayItem> out;
    format_position_label(out, instrument, line);
    return out.empty() ? std::string("(none)") : out[0].label;
  };
  PositionLevelLine line{.ticket = 5,
                         .role = proto::DisplayRole::StopLoss,
                         .owner = proto::DisplayLayer::Position,
                         .level = 1.0,
                         .provisional = false,
                         .colour = proto::kColourStopLoss,
                         .name = "sl",
                         .digits = 5,
                         .side = domain::VirtualOrderType::Buy,
                         .open_price = 1.1,
                         .volume = 1.0,
                         .close_price = 1.1};
  // Prices are rounded to five digits, but money and pips come from the unrounded level: 1.1 -
  // 0.0999999 prints as 1.00000 yet costs -$9999.99. Amounts from 10000 on use k, then M and B;
  // for example, 1234.5678 lots at 0.01 away read -$1.23M. Large pip counts use kp, so 12345.6
  // pips read -12.3kp.
  const struct {
    double level, volume;
    std::string label;
  } cases[] = {
      {1.0, 1.0, "sl 1.00000 -$10.0k -1000.0p"},
      {0.9876544, 1.0, "sl 0.98765 -$11.2k -1123.5p"},
      {1.1 - 0.0025, 1.0, "sl 1.09750 -$250.00 -25.0p"},
      {1.1 - 0.0999999, 1.0, "sl 1.00000 -$9999.99 -1000.0p"},
      {0.0, 1.0, "(none)"},
      {-1.0, 1.0, "(none)"},
      {1.09, 1234.5678, "sl 1.09000 -$1.23M -100.0p"},
      {1.09, 2.5e6, "sl 1.09000 -$2.50B -100.0p"},
      {1.1 + 1.23456, 1.0, "sl 2.33456 -$123.5k -12.3kp"},
      // A label of 32 bytes or more: the short form.
      {123456.1, 1e6, "sl 123456.10000"},
  };
  for (const auto& c : cases) {
    line.level = c.level;
    line.volume = c.volume;
    EXPECT_EQ(label_of(line), c.label) << c.level;
  }
  // A sell's stop lies above its entry; money of a failed valuation is $0.00.
  line.side = domain::VirtualOrderType::Sell;
  line.level = 1.1025;
  line.volume = 1.0;
  EXPECT_EQ(label_of(line), "sl 1.10250 -$250.00 -25.0p");
  line.volume = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(label_of(line), "sl 1.10250 -$0.00 -25.0p");
}

TEST_F(Book, PositionItemsAndTheStagedOrder) {
  stage_buy_limit();
  // This is set before the capture because position_items reads the captured frame, not the live
  // state.
  state().account.positions[0].current_profit = -10.0;
  capture_engine_frame(state());
  const EngineFrame& frame = state().frames.newest();
  const auto items = position_items(frame);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(
      to_hex(bytes_of<proto::kPositionItemSize>(items[0])),
      to_hex(hex("41 42 0F 00 00 00 00 00 | 00 25 AA ED 8C 01 00 00 | 0B 46 25 75 02 9A F1 3F |"
                 "00 00 00 00 00 00 24 C0 | 00 6F 81 04 C5 8F F1 3F | 1F F4 6C 56 7D AE F1 3F |"
                 "00 00 00 00 00 00 F0 3F | 00 00 00 00 | 00 00 00 00")));
  EXPECT_EQ(
      to_hex(bytes_of<proto::kStagingStateSize>(staging_state_of(frame))),
      to_hex(hex("09 00 00 00 00 00 00 00 | 48 E1 7A 14 AE 47 F1 3F | 14 AE 47 E1 7A 14 DE 3F |"
                 "00 00 00 00 00 50 59 40 | 9A 99 99 99 99 99 B9 3F | 00 00 00 00 00 00 00 00 |"
                 "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 F0 3F | 00 00 00 00 | 01 00 00 00 |"
                 "01 00 00 00 | 01 00 00 00")));
  // The sizing flag: below the minimum lot wins over capped by margin.
  state().staged_order->is_min_lot_violation = true;
  capture_engine_frame(state());
  EXPECT_EQ(staging_state_of(state().frames.newest()).status, 2u);
  state().staged_order.reset();
  capture_engine_frame(state());
  EXPECT_EQ(staging_state_of(state().frames.newest()), proto::StagingState{});

  // The begin frame's head carries session 42, the frame's revision and a count of one position.
  // Only the first of the three frames is inspected.
  const auto transfer = positions_assembly(state().frames.newest(), 42);
  ASSERT_EQ(transfer.size(), 3u);
  EXPECT_EQ(transfer[0].kind, proto::FrameKind::PositionsBegin);
  const auto head = proto::read_list_head(transfer[0].body);
  EXPECT_EQ(head.session_id, 42u);
  EXPECT_EQ(head.revision, state().frames.newest().domain_revision);
  EXPECT_EQ(head.total_count, 1u);
}

TEST_F(Book, DealRowsCarryGrossProfitAndABreachAsAStopOut) {
  domain::VirtualDeal breach;
  breach.ticket = 1'000'003;
  breach.position_ticket = 1'000'001;
  breach.symbol = "EURUSD";
  breach.open_time_msc = kT0;
  breach.close_time_msc = kT0 + 60'000;
  breach.open_price = 1.1001;
  breach.close_price = 1.0976;
  breach.volume = 1.0;
  breach.profit = -250.0;
  breach.commission = 7.0;
  breach.swap = -1.0;
  breach.close_reason = domain::DealCloseReason::ChallengeBreach;
  // other differs from breach in its ticket, a later close time, an ordinary close reason and a
  // 40-byte symbol. These differences show both the symbol cut to 32 bytes and which deal the
  // deals key follows.
  domain::VirtualDeal other = breach;
  other.ticket = 1'000'004;
  other.close_time_msc = kT0 + 90'000;
  other.close_reason = domain::DealCloseReason::Other;
  other.symbol = std::string(40, 'X');
  EngineFrame frame;
  frame.deals = domain::SharedList<domain::VirtualDeal>({breach, other});
  const auto rows = deal_rows(frame);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(to_hex(bytes_of<proto::kDealRowSize>(rows[0])),
            to_hex(cat({hex("43 42 0F 00 00 00 00 00 | 41 42 0F 00 00 00 00 00 |"
                            "00 25 AA ED 8C 01 00 00 | 60 0F AB ED 8C 01 00 00 |"
                            "0B 46 25 75 02 9A F1 3F | 00 6F 81 04 C5 8F F1 3F |"
                            "00 00 00 00 00 00 F0 3F | 00 00 00 00 00 40 6F C0 |"
                            "00 00 00 00 | 03 00 00 00 | 00 00 00 00 00 00 00 00"),
                        text_field("EURUSD", 32)})));
  EXPECT_EQ(rows[1].close_reason, 99u) << "codes above the breach pass unchanged";
  const Bytes other_image = bytes_of<proto::kDealRowSize>(rows[1]);
  // A deal row has 80 bytes of fixed fields before the symbol.
  EXPECT_EQ(Bytes(other_image.begin() + 80, other_image.end()), Bytes(32, 'X'))
      << "the symbol travels as its first 32 bytes";

  // The key is the deal count, followed by the ticket and close time of other, which is both the
  // last deal in the list and the latest to close.
  EXPECT_EQ(deals_key(frame), (DealsKey{2, 1'000'004, kT0 + 90'000}));
  EXPECT_EQ(deals_key(EngineFrame{}), (DealsKey{0, 0, 0}));
  EXPECT_NE(deals_key(EngineFrame{}), kDealsResend);
  // 300 deals: every row is handed over; the link frames the newest 256.
  std::vector<domain::VirtualDeal> many(300, breach);
  // Each deal gets a distinct ticket, so every row is a separate deal.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].ticket = 2'000'000 + i;
  frame.deals = domain::SharedList<domain::VirtualDeal>(std::move(many));
  EXPECT_EQ(deal_rows(frame).size(), 300u);
}

TEST_F(Book, DisplayListFramesComeInChunksOf32) {
  const auto item = [](std::uint64_t ticket) {
    return proto::DisplayItem{.key = proto::display_key(proto::DisplayRole::PositionEntry,
                                                        proto::DisplayLayer::Position, ticket),
                              .price = 1.0,
                              .label = "x"};
  };
  const struct {
    std::size_t items;
    std::vector<std::uint32_t> chunk_sizes;
  } cases[] = {{0, {}}, {1, {1}}, {32, {32}}, {33, {32, 1}}, {65, {32, 32, 1}}};
  for (const auto& c : cases) {
    std::vector<proto::DisplayItem> items;
    for (std::size_t i = 0; i < c.items; ++i) items.push_back(item(i + 1));
    // Session 11 and revision 12 travel in every chunk head, along with the total item count, the
    // chunk index and the number of items in that chunk. For example, 65 items give chunks of 32,
    // 32 and 1, and 0 items give only the begin and commit frames.
    const auto frames = display_list_frames(items, 11, 12);
    ASSERT_EQ(frames.size(), c.chunk_sizes.size() + 2) << c.items;
    EXPECT_EQ(frames.front().kind, proto::FrameKind::DisplayListBegin);
    EXPECT_EQ(frames.back().kind, proto::FrameKind::DisplayListCommit);
    for (std::size_t k = 0; k < c.chunk_sizes.size(); ++k) {
      const auto head = proto::read_list_head(frames[1 + k].body);
      EXPECT_EQ(frames[1 + k].kind, proto::FrameKind::DisplayListChunk);
      EXPECT_EQ(head, (proto::ListFrameHead{11, 12, static_cast<std::uint32_t>(c.items),
                                            static_cast<std::uint32_t>(k), c.chunk_sizes[k]}));
    }
  }
  // The begin record of an empty list: session, revision, count 0, the rest zero.
  const auto empty = display_list_frames({}, 11, 12);
  // The begin body is 16 header bytes followed by 2064 zero bytes.
  EXPECT_EQ(to_hex(Bytes(empty[0].body.begin(), empty[0].body.end())),
            to_hex(cat({hex("0B 00 00 00 00 00 00 00 | 0C 00 00 00 00 00 00 00"), zeros(2'064)})));
}

TEST_F(Book, FingerprintsChangeWithWhatTheTerminalShowsOnly) {
  capture_engine_frame(state());
  const std::uint64_t first = positions_fingerprint(state().frames.newest());
  // Profit is left out of the hash, while the stop, the refusal code and the staged sizing are all
  // hashed. Each step captures a new frame because the fingerprint reads only the newest one.
  state().account.positions[0].current_profit += 12.5;
  capture_engine_frame(state());
  EXPECT_EQ(positions_fingerprint(state().frames.newest()), first) << "profit alone";
  state().account.positions[0].sl = 1.0980;
  capture_engine_frame(state());
  const std::uint64_t moved = positions_fingerprint(state().frames.newest());
  EXPECT_NE(moved, first) << "a moved stop";
  state().modification_refusal_code = 2;
  capture_engine_frame(state());
  EXPECT_NE(positions_fingerprint(state().frames.newest()), moved) << "a refusal code";
  stage_buy_limit();
  capture_engine_frame(state());
  const std::uint64_t staged = positions_fingerprint(state().frames.newest());
  state().staged_order->sizing_val = 2.0;
  capture_engine_frame(state());
  EXPECT_NE(positions_fingerprint(state().frames.newest()), staged) << "the staged order";
  // Pinned: FNV-1a over the count 0, no staged order and refusal code 0 (24 zero bytes).
  EXPECT_EQ(positions_fingerprint(EngineFrame{}), 0x81d23fd7003c2305ull);

  const auto items = build_display_list(state());
  const std::uint64_t display = display_list_fingerprint(items);
  auto relabelled = items;
  relabelled.back().label += "!";
  EXPECT_NE(display_list_fingerprint(relabelled), display);
  auto repriced = items;
  // A 1e-5 change in one price is enough to change the fingerprint, and so is one added character
  // in one label.
  repriced.front().price += 1e-5;
  EXPECT_NE(display_list_fingerprint(repriced), display);
  EXPECT_EQ(display_list_fingerprint({}), 0xa8c7f832281a39c5ull);  // the count 0 alone
}

domain::ChartCalendarEvent calendar_row(std::int64_t time_msc, std::string label = "L") {
  // Builds a high-impact row at the given time; tests override the impact and colour where they
  // need to.
  domain::ChartCalendarEvent r;
  r.time_msc = time_msc;
  r.impact = 3;
  r.color_rgba = domain::kColorHighImpact;
  r.label = std::move(label);
  return r;
}

TEST(CalendarSnapshot, RecordImageAndLabelCutAtACharacter) {
  // 109 ASCII bytes, then a three-byte character across byte 111: cut before it.
  const std::string label = std::string(109, 'a') + "\xE2\x82\xAC" + std::string(88, 'b');
  std::vector<domain::ChartCalendarEvent> rows = {calendar_row(kT0, label),
                                                  calendar_row(kT0 + 1, "Two")};
  rows[1].impact = 1;
  rows[1].color_rgba = domain::kColorLowImpact;
  const proto::CalendarSnapshot snapshot = calendar_snapshot(rows, kT0, 7'000, 3);
  EXPECT_EQ(snapshot.count, 2u);
  EXPECT_EQ(snapshot.items[0].label, std::string(109, 'a'));
  std::array<std::uint8_t, proto::kCalendarSnapshotSize> out{};
  proto::encode(snapshot, out);
  // The label field is 112 bytes wide, yet the expected image stops at byte 109 and pads with
  // zeros. So a character that reaches the field's last byte is dropped whole rather than split.
  // The 46 unused slots of the 48 stay zero.
  const Bytes expected =
      cat({hex("58 1B 00 00 00 00 00 00 | 03 00 00 00 00 00 00 00 | 02 00 00 00 | 00 00 00 00"),
           hex("00 25 AA ED 8C 01 00 00 | 03 00 00 00 | DC 14 3C 00"), text_field(label, 109),
           zeros(3),  //
           hex("01 25 AA ED 8C 01 00 00 | 01 00 00 00 | 80 80 80 00"), text_field("Two", 112),
           zeros(46 * proto::kCalendarItemSize)});
  EXPECT_EQ(to_hex(Bytes(out.begin(), out.end())), to_hex(expected));
}

TEST(CalendarSnapshot, FortyEightSlotsFilledOutwardFromTheClock) {
  constexpr std::int64_t kHour = 3'600'000;
  // `past` rows before the clock, optionally one exactly at it (released: the past side), and
  // `future` rows after it.
  const auto window_of = [](std::size_t past, bool at_clock, std::size_t future,
                            std::int64_t past_step, std::int64_t future_step) {
    std::vector<domain::ChartCalendarEvent> rows;
    for (std::size_t i = past; i > 0; --i) {
      rows.push_back(calendar_row(kT0 - static_cast<std::int64_t>(i) * past_step));
    }
    if (at_clock) rows.push_back(calendar_row(kT0));
    for (std::size_t i = 1; i <= future; ++i) {
      rows.push_back(calendar_row(kT0 + static_cast<std::int64_t>(i) * future_step));
    }
    return rows;
  };
  // CalendarSelection is a half-open index range [first, last). With 200 past rows, one row at the
  // clock and 60 upcoming rows, indices 177 to 200 give 24 rows on the past side, the clock row at
  // index 200 included. Indices 201 to 224 then give 24 upcoming rows, hence {177, 225}. With only
  // 10 upcoming rows, all of them are taken and the past fills 38 slots: 211 - 48 = 163.
  const struct {
    const char* what;
    std::size_t past;
    bool at_clock;
    std::size_t future;
    std::int64_t past_step, future_step;
    CalendarSelection expected;
  } cases[] = {
      {"48 rows go whole", 30, true, 17, kHour, kHour, {0, 48}},
      {"49 past rows: the oldest is left out", 48, true, 0, kHour, kHour, {1, 49}},
      // 24 on each side; the row at the clock counts to the past side.
      {"a busy past and upcoming events", 200, true, 60, kHour, kHour, {177, 225}},
      {"a busy past, sparse upcoming days", 100, false, 100, 10 * 60'000, 6 * kHour, {76, 124}},
      {"few upcoming: the past fills the rest", 200, true, 10, kHour, kHour, {163, 211}},
      {"one upcoming row", 60, false, 1, kHour, kHour, {13, 61}},
      {"nothing upcoming yet, 49 rows", 49, false, 0, kHour, kHour, {1, 49}},
      {"all upcoming: the latest are left out", 0, false, 60, kHour, kHour, {0, 48}},
  };
  for (const auto& c : cases) {
    const auto rows = window_of(c.past, c.at_clock, c.future, c.past_step, c.future_step);
    // The split goes by row count, not by time span. Past rows 10 minutes apart and upcoming rows
    // 6 hours apart still give 24 on each side, so the result is {76, 124}.
    const CalendarSelection chosen = select_calendar_items(rows, kT0);
    EXPECT_EQ(chosen, c.expected) << c.what << ": [" << chosen.first << ", " << chosen.last << ")";
  }
  // The items go in time order and hold every upcoming row the slots allow.
  const auto rows = window_of(200, true, 10, kHour, kHour);
  // The 48 items are indices 163 to 210, so the last one is the tenth upcoming row, at kT0 + 10
  // hours.
  const proto::CalendarSnapshot snapshot = calendar_snapshot(rows, kT0, 1, 1);
  ASSERT_EQ(snapshot.count, 48u);
  for (std::size_t i = 1; i < snapshot.items.size(); ++i) {
    EXPECT_LT(snapshot.items[i - 1].time_msc, snapshot.items[i].time_msc);
  }
  EXPECT_EQ(snapshot.items.back().time_msc, kT0 + 10 * kHour);
}

}  // namespace
}  // namespace velmora::engine
