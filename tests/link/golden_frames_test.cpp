// Every frame kind of the link against a byte image written by hand from the record tables
// (offsets, widths, little-endian), in both directions: what the program writes, and what it
// reads from the terminal (and the bridge library writes).
#include <gtest/gtest.h>

#include <cmath>

#include "bytes.hpp"
#include "link/intake.hpp"
#include "link/link_cells.hpp"
#include "link/outbound.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"

namespace velmora::link {
namespace {

using namespace velmora::link::testing;
namespace proto = velmora::protocol;

// Expects the frame to be exactly the header plus an N-byte record, and returns a fixed-extent
// view of that record, which is the form the decoders take.
template <std::size_t N>
std::span<const std::uint8_t, N> payload_of(const Bytes& frame) {
  EXPECT_EQ(frame.size(), proto::kHeaderSize + N);
  return std::span<const std::uint8_t, N>(frame.data() + proto::kHeaderSize, N);
}

// ---- program to terminal ----

TEST(GoldenFrames, PipeCommand) {
  const proto::PipeCommand cmd{
      0x0102030405060708, 7, proto::pack_auto_points(40, 80), 0x1122, 2.0, -1.5};
  const Bytes expected =
      hex("53 5A 01 00 | 08 07 06 05 04 03 02 01 | 07 00 00 00 | 28 00 50 00 |"
          "22 11 00 00 00 00 00 00 | 00 00 00 00 00 00 00 40 | 00 00 00 00 00 00 F8 BF");
  // Comparing hex text rather than vectors prints both images as dumps on failure. Decoding the
  // same image back then checks the reverse direction.
  EXPECT_EQ(to_hex(proto::encode_frame(cmd)), to_hex(expected));
  EXPECT_EQ(proto::decode_pipe_command(payload_of<proto::kPipeCommandSize>(expected)), cmd);
}

TEST(GoldenFrames, LaunchRequestCarriesTheConstantOne) {
  const proto::LaunchRequest request{0x0123456789ABCDEF, 1000, -1, 10000.0, 30, 100, 4, "EURUSD"};
  // The zeros pad the image to the record's fixed size after the symbol text.
  const Bytes expected =
      cat({hex("53 5A 05 00 | EF CD AB 89 67 45 23 01 | E8 03 00 00 00 00 00 00 |"
               "FF FF FF FF FF FF FF FF | 00 00 00 00 00 88 C3 40 | 01 00 00 00 |"
               "1E 00 00 00 | 64 00 00 00 | 04 00 00 00 | 45 55 52 55 53 44"),
           zeros(26)});
  EXPECT_EQ(to_hex(proto::encode_frame(request)), to_hex(expected));
  EXPECT_EQ(proto::decode_launch_request(payload_of<proto::kLaunchRequestSize>(expected)), request);
}

TEST(GoldenFrames, SymbolSpecMessage) {
  const proto::SymbolSpecMessage spec{5,    1e-5,  1e-5, 1.0,  100000.0, 0.01,
                                      0.01, 100.0, 20.0, 10.0, 5};
  const Bytes expected = hex(
      "53 5A 2C 00 | 05 00 00 00 00 00 00 00 | F1 68 E3 88 B5 F8 E4 3E | F1 68 E3 88 B5 F8 E4 3E |"
      "00 00 00 00 00 00 F0 3F | 00 00 00 00 00 6A F8 40 | 7B 14 AE 47 E1 7A 84 3F |"
      "7B 14 AE 47 E1 7A 84 3F | 00 00 00 00 00 00 59 40 | 00 00 00 00 00 00 34 40 |"
      "00 00 00 00 00 00 24 40 | 05 00 00 00 | 00 00 00 00");
  EXPECT_EQ(to_hex(proto::encode_frame(spec)), to_hex(expected));
  EXPECT_EQ(proto::decode_symbol_spec(payload_of<proto::kSymbolSpecSize>(expected)), spec);
}

TEST(GoldenFrames, ExportRequestPassesThroughUnchanged) {
  proto::ExportRequest request;
  // Each byte holds its own index, so a dropped, moved or changed byte shows in the image. Only
  // encoding is checked; nothing is decoded.
  for (std::size_t i = 0; i < request.bytes.size(); ++i) request.bytes[i] = std::uint8_t(i);
  const Bytes expected =
      hex("53 5A 06 00 | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17"
          "18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34"
          "35 36 37");
  EXPECT_EQ(to_hex(proto::encode_frame(request)), to_hex(expected));
}

TEST(GoldenFrames, DirectivePurge) {
  const proto::DirectivePurge purge{1'700'000'000'000};
  const Bytes expected = hex("53 5A 20 00 | 00 68 E5 CF 8B 01 00 00 | 00 00 00 00 00 00 00 00");
  EXPECT_EQ(to_hex(proto::encode_frame(purge)), to_hex(expected));
  EXPECT_EQ(proto::decode_directive_purge(payload_of<proto::kDirectivePurgeSize>(expected)), purge);
}

// Shared row image: the snapshot test places it first in the frame and also decodes it alone. Its
// size is asserted against kDealRowSize before use.
const Bytes kDealRowImage =
    cat({hex("E9 03 00 00 00 00 00 00 | F4 01 00 00 00 00 00 00 | E8 03 00 00 00 00 00 00 |"
             "D0 07 00 00 00 00 00 00 | 00 00 00 00 00 00 F8 3F | 00 00 00 00 00 00 00 40 |"
             "9A 99 99 99 99 99 B9 3F | 00 00 00 00 00 00 0A C0 | 01 00 00 00 | 03 00 00 00 |"
             "00 00 00 00 00 00 00 00 | 58 41 55 55 53 44"),
         zeros(26)});

TEST(GoldenFrames, DealsSnapshotIsAlwaysWholeAndCarriesTheLinkSession) {
  // A challenge breach (engine code 5) travels as a stop out.
  const proto::DealRow row{
      1001, 500, 1000, 2000, 1.5, 2.0, 0.1, -3.25, 1, proto::wire_close_reason(5), "XAUUSD"};
  ASSERT_EQ(kDealRowImage.size(), proto::kDealRowSize);
  // build_deals_frame reads its session and revision from these process-wide cells, so the test
  // sets them first and stores 0 back at the end. No ASSERT comes between, so the reset runs even
  // when a check fails.
  current_session_id().store(9);
  deals_snapshot_revision().store(2);
  // The frame keeps its full set of row slots whatever the row count: one row given, 255 zeroed
  // rows after it.
  const Bytes expected =
      cat({hex("53 5A 22 00 | 09 00 00 00 00 00 00 00 | 03 00 00 00 | 01 00 00 00"), kDealRowImage,
           zeros(255 * proto::kDealRowSize)});
  const proto::DealRow rows[] = {row};
  EXPECT_EQ(to_hex(build_deals_frame(rows)), to_hex(expected));
  EXPECT_EQ(proto::decode_deal_row(std::span<const std::uint8_t, proto::kDealRowSize>(
                kDealRowImage.data(), proto::kDealRowSize)),
            row);
  current_session_id().store(0);
  deals_snapshot_revision().store(0);
}

TEST(GoldenFrames, CalendarSnapshotCountIsCappedAtTheItemsItHolds) {
  // All 48 items count although only the first has content. The 47 empty ones are written as zeros
  // and come back as items, so count equals the items held.
  proto::CalendarSnapshot snapshot{1, 2, 60, std::vector<proto::CalendarItem>(48)};
  snapshot.items[0] = {1000, 3, 0xFF0000FF, "NFP"};
  const Bytes expected =
      cat({hex("53 5A 25 00 | 01 00 00 00 00 00 00 00 | 02 00 00 00 00 00 00 00 | 30 00 00 00 |"
               "00 00 00 00 | E8 03 00 00 00 00 00 00 | 03 00 00 00 | FF 00 00 FF | 4E 46 50"),
           zeros(109 + 47 * proto::kCalendarItemSize)});
  EXPECT_EQ(to_hex(proto::encode_frame(snapshot)), to_hex(expected));
  const auto back =
      proto::decode_calendar_snapshot(payload_of<proto::kCalendarSnapshotSize>(expected));
  EXPECT_EQ(back.count, 48u);
  ASSERT_EQ(back.items.size(), 48u);
  EXPECT_EQ(back.items[0], snapshot.items[0]);
}

TEST(GoldenFrames, KeepAliveIsAHeaderAlone) {
  // The keep-alive frame has its own container type, so it is copied into Bytes for to_hex.
  const auto frame = proto::keep_alive_frame();
  EXPECT_EQ(to_hex(Bytes(frame.begin(), frame.end())), to_hex(hex("53 5A 03 00")));
}

// These staging and position records appear inside the assembled frames and are also decoded
// alone. Their lengths are asserted as 80 and 64 bytes.
const Bytes kStagingImage =
    hex("09 00 00 00 00 00 00 00 | 00 00 00 00 00 00 F0 3F | 9A 99 99 99 99 99 B9 3F |"
        "00 00 00 00 00 00 34 40 | 00 00 00 00 00 00 E0 3F | 00 00 00 00 00 00 00 00 |"
        "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 E0 3F | 01 00 00 00 | 01 00 00 00 |"
        "02 00 00 00 | 01 00 00 00");
const Bytes kPositionImage =
    hex("4D 00 00 00 00 00 00 00 | E8 03 00 00 00 00 00 00 | 00 00 00 00 00 00 F8 3F |"
        "00 00 00 00 00 00 0A C0 | 00 00 00 00 00 00 F0 3F | 00 00 00 00 00 00 00 40 |"
        "9A 99 99 99 99 99 B9 3F | 01 00 00 00 | 00 00 00 00");

TEST(GoldenFrames, PositionsTransferOfOneItem) {
  const proto::StagingState staging{9, 1.0, 0.1, 20.0, 0.5, 0, 0, 0.5, 1, 1, 2, 1};
  const proto::PositionItem item{77, 1000, 1.5, -3.25, 1.0, 2.0, 0.1, 1};
  ASSERT_EQ(kStagingImage.size(), proto::kStagingStateSize);
  ASSERT_EQ(kPositionImage.size(), proto::kPositionItemSize);
  const proto::PositionItem items[] = {item};
  // One item yields a begin, a chunk and a commit frame, laid end to end. Each frame's unused
  // 64-byte item slots read as zeros: 32 in begin and commit, and 31 after the single item.
  const auto frames = proto::build_positions_assembly(5, 6, items, staging, 4);
  const Bytes expected =
      cat({// begin: refusal code and staged order, no items
           hex("53 5A 26 00 | 05 00 00 00 00 00 00 00 | 06 00 00 00 00 00 00 00 | 01 00 00 00 |"
               "00 00 00 00 | 00 00 00 00 | 04 00 00 00"),
           kStagingImage, zeros(32 * 64),
           // chunk 0 of 1 item; the staging slot is zero
           hex("53 5A 27 00 | 05 00 00 00 00 00 00 00 | 06 00 00 00 00 00 00 00 | 01 00 00 00 |"
               "00 00 00 00 | 01 00 00 00 | 00 00 00 00"),
           zeros(80), kPositionImage, zeros(31 * 64),
           // commit: session, revision and total only
           hex("53 5A 28 00 | 05 00 00 00 00 00 00 00 | 06 00 00 00 00 00 00 00 | 01 00 00 00"),
           zeros(12 + 80 + 32 * 64)});
  EXPECT_EQ(to_hex(join_list_frames<proto::kPositionsFrameSize>(frames)), to_hex(expected));
  // Each record decodes back to the value it was built from.
  EXPECT_EQ(
      proto::decode_position_item(std::span<const std::uint8_t, 64>(kPositionImage.data(), 64)),
      item);
  EXPECT_EQ(
      proto::decode_staging_state(std::span<const std::uint8_t, 80>(kStagingImage.data(), 80)),
      staging);
}

TEST(GoldenFrames, DisplayListTransferOfOneItem) {
  const proto::DisplayItem line{
      proto::display_key(proto::DisplayRole::StopLoss, proto::DisplayLayer::Position, 77),
      1.0,
      proto::kColourStopLoss,
      proto::kStyleDashDot,
      1,
      0,
      "SL"};
  // The key comes from display_key for role, layer and ticket 77, so this hand-written image
  // checks the key's packing as well as the record layout.
  const Bytes item_image = cat({hex("4D 00 00 00 00 00 00 22 | 00 00 00 00 00 00 F0 3F |"
                                    "DC 3C 3C 00 | 03 00 | 01 00 | 00 | 00 00 00 00 00 00 00 |"
                                    "53 4C"),
                                zeros(30)});
  const proto::DisplayItem items[] = {line};
  const auto frames = proto::build_display_list_assembly(5, 6, items);
  // All three frames share the session, revision and total. The begin and commit frames hold only
  // zeros after them.
  const Bytes head = hex("05 00 00 00 00 00 00 00 | 06 00 00 00 00 00 00 00 | 01 00 00 00");
  const Bytes expected =
      cat({hex("53 5A 29 00"), head, zeros(12 + 32 * 64),  //
           hex("53 5A 2A 00"), head, hex("00 00 00 00 | 01 00 00 00 | 00 00 00 00"), item_image,
           zeros(31 * 64),  //
           hex("53 5A 2B 00"), head, zeros(12 + 32 * 64)});
  EXPECT_EQ(to_hex(join_list_frames<proto::kDisplayListFrameSize>(frames)), to_hex(expected));
  EXPECT_EQ(proto::decode_display_item(std::span<const std::uint8_t, 64>(item_image.data(), 64)),
            line);
}

// ---- terminal to program ----

TEST(GoldenFrames, SimWireState) {
  // For inbound frames the image is decoded first, and encoding the decoded value must then give
  // the same bytes.
  const Bytes image =
      hex("53 5A 04 00 | 2A 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 |"
          "00 00 00 00 00 00 F0 3F | 00 00 00 00 00 00 00 40 | 00 00 00 00 00 00 E0 3F |"
          "00 00 00 00 00 00 00 C0 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 |"
          "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 |"
          "02 00 00 00 | 3C 00 00 00 | 05 00 00 00 | 01 00 00 00 | 03 00 00 00 | 0E 00 00 00 |"
          "05 00 00 00 | 09 00 00 00 | 02 00 00 00 | 03 00 00 00");
  // Fields not set here keep their defaults, and the decoded record must match those too.
  proto::SimWireState state;
  state.session_id = 42;
  state.sim_time_msc = 1;
  state.bid = 1.0;
  state.ask = 2.0;
  state.balance = 0.5;
  state.equity = -2.0;
  state.playback_state = 2;
  state.speed = 60;
  state.digits = 5;
  state.open_positions = 1;
  state.day_of_week = 3;
  state.hour = 14;
  state.minute = 5;
  state.second = 9;
  state.staging_status = 2;
  state.wire_version = 3;
  EXPECT_EQ(proto::decode_sim_wire_state(payload_of<proto::kSimWireStateSize>(image)), state);
  EXPECT_EQ(to_hex(proto::encode_frame(state)), to_hex(image));
}

TEST(GoldenFrames, LaunchAckMessageEndsAtTheFirstZero) {
  const Bytes image = cat({hex("53 5A 07 00 | EF CD AB 89 67 45 23 01 | 4D 00 00 00 00 00 00 00 |"
                               "02 00 00 00 | AA BB CC DD | 62 75 73 79"),
                           zeros(124)});
  const proto::LaunchAck ack{0x0123456789ABCDEF, 77, 2, {0xAA, 0xBB, 0xCC, 0xDD}, "busy"};
  EXPECT_EQ(proto::decode_launch_ack(payload_of<proto::kLaunchAckSize>(image)), ack);
  EXPECT_EQ(to_hex(proto::encode_frame(ack)), to_hex(image));

  // A message that fills its 128 bytes has no terminating zero and is read whole.
  Bytes full = image;
  // Offset 28 is where the message starts in the frame image, so the fill covers all 128 message
  // bytes to the end.
  std::fill(full.begin() + 28, full.end(), std::uint8_t{'x'});
  EXPECT_EQ(proto::decode_launch_ack(payload_of<proto::kLaunchAckSize>(full)).message,
            std::string(128, 'x'));
}

TEST(GoldenFrames, ExportAckIsKeptWhole) {
  Bytes image = hex("53 5A 08 00");
  // Payload bytes run from 0xFF down to 0xFF - 151. A shift or truncation shows in the two end
  // checks and in the re-encoded image.
  for (int i = 0; i < 152; ++i) image.push_back(static_cast<std::uint8_t>(0xFF - i));
  const auto ack = proto::decode_export_ack(payload_of<proto::kExportAckSize>(image));
  EXPECT_EQ(ack.bytes[0], 0xFF);
  EXPECT_EQ(ack.bytes[151], 0xFF - 151);
  EXPECT_EQ(to_hex(proto::encode_frame(ack)), to_hex(image));
}

// The first case's time field holds the display key of the edited stop line. The second holds no
// key but a key code, 66, the ASCII code of 'B'.
TEST(GoldenFrames, TerminalInput) {
  struct Case {
    const char* what;
    Bytes image;
    std::int64_t key;
    double value;
    std::int32_t kind, flag;
    std::uint32_t code;
  } cases[] = {
      {"a pointer on the edited stop line",
       hex("53 5A 21 00 | 34 12 00 00 00 00 00 24 | 00 00 00 00 00 00 F8 3F | 01 00 00 00 |"
           "01 00 00 00 | 00 00 00 00 | 00 00 00 00"),
       static_cast<std::int64_t>(
           proto::display_key(proto::DisplayRole::StopLoss, proto::DisplayLayer::Editing, 0x1234)),
       1.5, 1, 1, 0},
      {"the B key",
       hex("53 5A 21 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 03 00 00 00 |"
           "00 00 00 00 | 42 00 00 00 | 00 00 00 00"),
       0, 0.0, 3, 0, 66},
  };
  for (const Case& c : cases) {
    // Tags each failure with the case it came from.
    SCOPED_TRACE(c.what);
    const auto input = proto::decode_terminal_input(payload_of<proto::kTerminalInputSize>(c.image));
    EXPECT_EQ(input.time, c.key);
    EXPECT_EQ(input.value, c.value);
    EXPECT_EQ(input.kind, c.kind);
    EXPECT_EQ(input.flag, c.flag);
    EXPECT_EQ(input.code, c.code);
    // Re-encoding the decoded input must reproduce the image exactly.
    EXPECT_EQ(to_hex(proto::encode_frame(input)), to_hex(c.image));
  }
}

TEST(GoldenFrames, TelemetryCarriesItsLengthAndIsNeverEmpty) {
  // The frame holds the text's length, then its bytes, with no terminating zero. Empty text yields
  // no frame at all.
  const auto frame = proto::encode_telemetry_frame("hi");
  ASSERT_TRUE(frame);
  EXPECT_EQ(to_hex(*frame), to_hex(hex("53 5A 02 00 | 02 00 00 00 | 68 69")));
  EXPECT_FALSE(proto::encode_telemetry_frame(""));
}

// The intake takes each inbound kind by the size its table gives, and only those kinds.
TEST(GoldenFrames, IntakeFrameSizes) {
  // Each kind the intake takes has one fixed frame size. Kinds not in its table, such as 99, give
  // no size and are not taken in.
  const std::pair<std::uint16_t, std::optional<std::size_t>> table[] = {
      {4, 132},          {7, 156},          {8, 156},          {33, 36},
      {32, 20},          {34, 28'692},      {37, 6'172},       {38, 2'164},
      {40, 2'164},       {41, 2'084},       {43, 2'084},       {1, std::nullopt},
      {2, std::nullopt}, {3, std::nullopt}, {5, std::nullopt}, {44, std::nullopt},
      {99, std::nullopt}};
  for (const auto& [kind, size] : table) {
    EXPECT_EQ(intake_frame_size(kind), size) << "kind " << kind;
  }
}

}  // namespace
}  // namespace velmora::link
