// The wire records' rules beyond their layout: packing, text cuts, snapshot caps, the cut of a
// list into frames and the receiver's assembly, and where the pipe's socket lives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "protocol/assembly.hpp"
#include "protocol/pipe_path.hpp"
#include "protocol/records.hpp"
#include "support/temp_dir.hpp"

namespace velmora::protocol {
namespace {

TEST(AutoPoints, TakeProfitHighStopLossLowEachHalfSixteenBits) {
  const struct {
    std::optional<std::int64_t> sl, tp;
    std::uint32_t packed;
  } cases[] = {
      {40, 80, 80u * 65536u + 40u},
      {70000, std::nullopt, 70000u & 0xFFFFu},  // keeps the low 16 bits
      {-5, 80, 80u * 65536u},                   // not positive: 0 in its half
      {0, -1, 0},
      {std::nullopt, 65535, 65535u << 16},
  };
  for (const auto& c : cases) EXPECT_EQ(pack_auto_points(c.sl, c.tp), c.packed);
}

TEST(WireText, CutsNeverSplitACharacter) {
  // 110 ASCII bytes, then a 3-byte character over bytes 110..112: the cut at 111 moves back.
  const std::string label = std::string(110, 'a') + "\xE2\x82\xAC" + std::string(87, 'b');
  ASSERT_EQ(label.size(), 200u);
  CalendarItem item{1, 2, 3, label};
  std::array<std::uint8_t, kCalendarItemSize> image{};
  encode(item, image);
  const CalendarItem back = decode_calendar_item(image);
  EXPECT_EQ(back.label, std::string(110, 'a'));
  EXPECT_EQ(image[16 + 110], 0);

  // A symbol of exactly 32 bytes fills its field with no terminating zero; a longer one with
  // a two-byte character across byte 32 loses that character whole.
  DealRow row;
  row.symbol = std::string(32, 'S');
  std::array<std::uint8_t, kDealRowSize> deal{};
  encode(row, deal);
  EXPECT_EQ(decode_deal_row(deal).symbol, std::string(32, 'S'));
  row.symbol = std::string(31, 'S') + "\xC3\xA9" + "X";
  encode(row, deal);
  EXPECT_EQ(decode_deal_row(deal).symbol, std::string(31, 'S'));

  DisplayItem line;
  line.key = 1;
  line.label = "\xF0\x9F\x93\x88" + std::string(30, 'L');  // 4-byte character first: 34 bytes
  std::array<std::uint8_t, kDisplayItemSize> display{};
  encode(line, display);
  EXPECT_EQ(decode_display_item(display).label, "\xF0\x9F\x93\x88" + std::string(28, 'L'));
}

TEST(DealsSnapshot, KeepsTheNewest256RowsInOrder) {
  std::vector<DealRow> deals(300);
  for (std::size_t i = 0; i < deals.size(); ++i) deals[i].ticket = i + 1;
  std::vector<std::uint8_t> image(kDealsSnapshotSize, 0xEE);
  encode_deals_snapshot(7, 1, deals, std::span<std::uint8_t, kDealsSnapshotSize>(image));
  const DealsSnapshotHead head =
      decode_deals_head(std::span<const std::uint8_t, kDealsSnapshotSize>(image));
  EXPECT_EQ(head, (DealsSnapshotHead{7, 1, 256}));
  const auto row = [&](std::size_t i) {
    return decode_deal_row(
        std::span<const std::uint8_t, kDealRowSize>(image.data() + 16 + i * kDealRowSize, 112));
  };
  EXPECT_EQ(row(0).ticket, 45u);
  EXPECT_EQ(row(255).ticket, 300u);

  // No deals: count 0 and every slot zero, still the whole snapshot.
  encode_deals_snapshot(7, 2, {}, std::span<std::uint8_t, kDealsSnapshotSize>(image));
  EXPECT_EQ(decode_deals_head(std::span<const std::uint8_t, kDealsSnapshotSize>(image)).count, 0u);
  EXPECT_TRUE(std::all_of(image.begin() + 16, image.end(), [](auto b) { return b == 0; }));

  // A peer's count beyond the rows a snapshot holds reads as 256.
  image[12] = 0x2C;
  image[13] = 0x01;  // 300
  EXPECT_EQ(decode_deals_head(std::span<const std::uint8_t, kDealsSnapshotSize>(image)).count,
            256u);
}

TEST(CalendarSnapshot, PeerCountBeyond48ReadsAs48) {
  std::vector<std::uint8_t> image(kCalendarSnapshotSize, 0);
  image[16] = 60;
  const CalendarSnapshot s =
      decode_calendar_snapshot(std::span<const std::uint8_t, kCalendarSnapshotSize>(image));
  EXPECT_EQ(s.count, 48u);
  EXPECT_EQ(s.items.size(), 48u);
}

// ---- chunked lists ----

std::vector<PositionItem> positions(std::size_t n, std::uint64_t first_ticket = 1) {
  std::vector<PositionItem> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {first_ticket + i, 0, 1.1, 0, 1.0, 1.2, 0.1, 0};
  return items;
}

TEST(ListAssembly, SeventyItemsTravelAsBeginThreeChunksAndCommit) {
  const auto frames = build_positions_assembly(3, 8, positions(70), {}, 0);
  ASSERT_EQ(frames.size(), 5u);
  const FrameKind kinds[] = {FrameKind::PositionsBegin, FrameKind::PositionsChunk,
                             FrameKind::PositionsChunk, FrameKind::PositionsChunk,
                             FrameKind::PositionsCommit};
  const std::uint32_t index[] = {0, 0, 1, 2, 0};
  const std::uint32_t count[] = {0, 32, 32, 6, 0};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].kind, kinds[i]);
    const ListFrameHead head = read_list_head(frames[i].body);
    EXPECT_EQ(head.session_id, 3u);
    EXPECT_EQ(head.revision, 8u);
    EXPECT_EQ(head.total_count, 70u);
    EXPECT_EQ(head.chunk_index, index[i]);
    EXPECT_EQ(head.chunk_count, count[i]);
  }
  // The last chunk's unused slots stay zero.
  EXPECT_TRUE(std::all_of(frames[3].body.begin() + 112 + 6 * 64, frames[3].body.end(),
                          [](auto b) { return b == 0; }));
  EXPECT_EQ(build_display_list_assembly(3, 8, {}).size(), 2u);
}

// A transfer's frames as the receiver sees them, with faults made to order.
struct Transfer {
  std::vector<PositionsFrame> frames;
  Transfer(std::uint64_t session, std::uint64_t revision, std::size_t n,
           StagingState staging = {}) {
    frames = build_positions_assembly(session, revision, positions(n), staging, 0);
  }
  PositionsFrame& at(std::size_t i) { return frames[i]; }
};

void set_u32(PositionsFrame& frame, std::size_t offset, std::uint32_t v) {
  le::put_u32(frame.body.data() + offset, v);
}

std::vector<ListApply> apply_all(ListReceiver& r, const std::vector<PositionsFrame>& frames) {
  std::vector<ListApply> out;
  for (const auto& f : frames) out.push_back(r.apply(f.kind, f.body));
  return out;
}

TEST(ListAssembly, ReceiverCommitsWholeTransfersOnly) {
  using A = ListApply;
  ListReceiver r(ListReceiver::List::Positions);
  EXPECT_FALSE(r.has_committed());
  StagingState staged{};
  staged.intent_id = 5;
  staged.is_armed = 1;
  Transfer first(1, 10, 40, staged);
  EXPECT_EQ(r.apply(first.at(0).kind, first.at(0).body), A::Started);
  EXPECT_TRUE(r.active());
  EXPECT_EQ(r.apply(first.at(1).kind, first.at(1).body), A::Appended);
  EXPECT_EQ(r.apply(first.at(2).kind, first.at(2).body), A::Appended);
  EXPECT_TRUE(r.active());
  EXPECT_EQ(r.apply(first.at(3).kind, first.at(3).body), A::Committed);
  EXPECT_FALSE(r.active());
  EXPECT_EQ(r.committed_items().size(), 40u);
  EXPECT_EQ(r.committed_revision(), 10u);
  EXPECT_EQ(decode_staging_state(r.committed_staging()), staged);

  struct Case {
    const char* what;
    std::vector<PositionsFrame> frames;
    std::vector<ListApply> outcome;
    std::size_t committed;  // items in force afterwards
    std::uint64_t revision;
  };
  std::vector<Case> cases;
  {
    Transfer t(1, 10, 3);  // the same pair again replaces the list
    cases.push_back({"equal pair", t.frames, {A::Started, A::Appended, A::Committed}, 3, 10});
  }
  {
    Transfer lower(1, 9, 5);
    cases.push_back({"lower revision", lower.frames, {A::Ignored, A::Ignored, A::Ignored}, 3, 10});
  }
  {
    Transfer t(1, 11, 70);
    std::vector<PositionsFrame> skip = {t.at(0), t.at(1), t.at(3), t.at(4)};  // chunk 2 after 0
    cases.push_back(
        {"missing chunk", skip, {A::Started, A::Appended, A::Abandoned, A::Ignored}, 3, 10});
  }
  {
    Transfer t(1, 11, 2);
    le::put_u64(t.at(1).body.data() + 112 + 64, 0);  // second item's ticket
    cases.push_back({"ticket 0", t.frames, {A::Started, A::Abandoned, A::Ignored}, 3, 10});
  }
  {
    Transfer t(1, 11, 2);
    le::put_u64(t.at(1).body.data() + 112 + 32, std::bit_cast<std::uint64_t>(std::nan("")));
    cases.push_back({"NaN stop loss", t.frames, {A::Started, A::Abandoned, A::Ignored}, 3, 10});
  }
  {
    // Chunks of 32 and 7 against a total of 40: the commit finds 39 staged.
    Transfer t(1, 12, 39);
    for (auto& f : t.frames) set_u32(f, 16, 40);
    cases.push_back(
        {"short of total", t.frames, {A::Started, A::Appended, A::Appended, A::Abandoned}, 3, 10});
  }
  {
    Transfer t(1, 12, 40);  // chunks of 32 and 8
    cases.push_back(
        {"whole total", t.frames, {A::Started, A::Appended, A::Appended, A::Committed}, 40, 12});
  }
  {
    Transfer t(1, 13, 0);  // an empty list commits too
    cases.push_back({"empty list", t.frames, {A::Started, A::Committed}, 0, 13});
  }
  {
    Transfer t(2, 1, 1);  // a higher session wins over a higher revision of a lower one
    cases.push_back({"higher session", t.frames, {A::Started, A::Appended, A::Committed}, 1, 1});
  }
  {
    Transfer t(2, 2, 33);
    set_u32(t.at(1), 24, 33);  // a chunk that claims 33 items is dropped, so the next is early
    cases.push_back(
        {"33 items", t.frames, {A::Started, A::Dropped, A::Abandoned, A::Ignored}, 1, 1});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply_all(r, c.frames), c.outcome);
    EXPECT_FALSE(r.active());
    EXPECT_EQ(r.committed_items().size(), c.committed);
    EXPECT_EQ(r.committed_revision(), c.revision);
  }
}

TEST(ListAssembly, LowerBeginAbandonsTheAssemblyInProgress) {
  ListReceiver r(ListReceiver::List::DisplayList);
  const DisplayItem line{1, 1.5, 0, 0, 1, 0, "x"};
  std::vector<DisplayItem> lines(3, line);
  for (const auto& f : build_display_list_assembly(4, 4, lines)) r.apply(f.kind, f.body);
  ASSERT_EQ(r.committed_items().size(), 3u);
  const auto next = build_display_list_assembly(4, 5, lines);
  EXPECT_EQ(r.apply(next[0].kind, next[0].body), ListApply::Started);
  const auto lower = build_display_list_assembly(4, 3, lines);
  EXPECT_EQ(r.apply(lower[0].kind, lower[0].body), ListApply::Ignored);
  EXPECT_FALSE(r.active());
  EXPECT_EQ(r.apply(next[1].kind, next[1].body), ListApply::Ignored);
  EXPECT_EQ(r.committed_revision(), 4u);
}

// The count is the peer's word: a begin claiming four billion items reserves room for one
// chunk, not for the claim.
TEST(ListAssembly, AHugeClaimedTotalReservesOnlyOneChunk) {
  ListReceiver r(ListReceiver::List::Positions);
  Transfer t(1, 1, 1);
  set_u32(t.at(0), 16, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(r.apply(t.at(0).kind, t.at(0).body), ListApply::Started);
  EXPECT_LE(r.staged_capacity(), kListChunkItems);
  // Frames of the other list or of the wrong size are not applied.
  EXPECT_EQ(r.apply(FrameKind::DisplayListBegin, t.at(0).body), ListApply::Ignored);
  EXPECT_EQ(r.apply(FrameKind::PositionsChunk, std::span(t.at(1).body).first(100)),
            ListApply::Ignored);
}

// ---- the socket's place ----

TEST(PipePath, NamesMapIntoThePrivateRuntimeFolder) {
  velmora::testing::TempDir dir("pipe");  // 0700, ours
  velmora::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().string());
  auto path = pipe_socket_path("\\\\.\\pipe\\ZelkSimController");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.path() / "ZelkSimController.sock");
  EXPECT_EQ(pipe_lock_path(*path), dir.path() / "ZelkSimController.lock");
  EXPECT_EQ(pipe_socket_path("Other").value(), dir.path() / "Other.sock");
  EXPECT_EQ(pipe_socket_path("/run/x/given.sock").value(), "/run/x/given.sock");
  for (const char* bad : {"", "\\\\.\\pipe\\", "..", "a/b", "\\\\.\\pipe\\a\\b"}) {
    EXPECT_FALSE(pipe_socket_path(bad)) << bad;
  }
  EXPECT_FALSE(pipe_socket_path("/" + std::string(120, 'x')));

  // A runtime folder others may enter is not used: the private folder under the temporary
  // folder stands in.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  path = pipe_socket_path("\\\\.\\pipe\\ZelkSimController");
  ASSERT_TRUE(path) << path.error();
  EXPECT_NE(path->parent_path(), dir.path());
  EXPECT_EQ(path->parent_path().filename(), "velmora-" + std::to_string(::geteuid()));
  EXPECT_TRUE(check_private_dir(path->parent_path()));
}

}  // namespace
}  // namespace velmora::protocol
