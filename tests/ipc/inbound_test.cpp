// Filing what the program sends, without a connection: the reader's 4-byte framing, the update
// rules of the snapshot tables, the bounds on what a peer can make the library hold, and the
// text conversion of the exports.
#include "inbound.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "raw_server.hpp"
#include "utf16.hpp"

namespace velmora::ipc {
namespace {

using namespace velmora::ipc::testing;
namespace proto = velmora::protocol;
using proto::FrameKind;
using List = proto::ListReceiver::List;

// Runs the reader's framing over `stream` until it is used up.
std::vector<FrameStep> read_all(const Bytes& stream, Inbound& inbound) {
  // Stands in for the socket read. It refuses, consuming nothing, when fewer bytes remain than
  // asked. The framing reports that as ReadFailed, which ends the loop, so every recorded sequence
  // ends with ReadFailed.
  std::size_t at = 0;
  const auto read_exact = [&](std::span<std::uint8_t> dest) {
    if (stream.size() - at < dest.size()) return false;
    std::copy_n(stream.begin() + static_cast<long>(at), dest.size(), dest.begin());
    at += dest.size();
    return true;
  };
  // A payload buffer of the largest size the reader accepts.
  std::vector<std::uint8_t> buffer(kMaxInboundPayload);
  std::vector<FrameStep> steps;
  for (;;) {
    const FrameStep step = read_next_frame(read_exact, buffer, inbound);
    steps.push_back(step);
    if (step == FrameStep::ReadFailed) return steps;
  }
}

// The same command frame the hostile-server tests send; session is its only varying field.
Bytes command(std::uint64_t session) {
  return frame(FrameKind::PipeCommand, record_bytes(proto::PipeCommand{session, 1, 0, 0, 0, 0}));
}

TEST(InboundFraming, EachHeaderCostsFourBytesAndTakenKindsTheirPayload) {
  using S = FrameStep;
  // A stream, the exact framing steps expected from it, and how many commands must end up queued.
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<FrameStep> steps;
    std::size_t commands;
  };
  // In the terminal-kind case the payload of 32 zero bytes is read as 8 headers with a wrong
  // magic. Together with the frame's own header that makes 9 Skipped before the command is filed.
  // The cut frame yields a single ReadFailed, because a header whose payload cannot be read whole
  // is not counted as skipped.
  const std::vector<Case> cases = {
      {"a command", command(1), {S::Filed, S::ReadFailed}, 1},
      {"a wrong magic, then a command",
       cat({Bytes{1, 2, 3, 4}, command(1)}),
       {S::Skipped, S::Filed, S::ReadFailed},
       1},
      {"a keep-alive and an unknown kind cost their headers",
       cat({frame(FrameKind::KeepAlive), frame(static_cast<FrameKind>(200)), command(1)}),
       {S::Skipped, S::Skipped, S::Filed, S::ReadFailed},
       1},
      {"a terminal kind's payload is read as headers",
       cat({frame(FrameKind::TerminalInput, Bytes(32, 0)), command(1)}),
       {S::Skipped, S::Skipped, S::Skipped, S::Skipped, S::Skipped, S::Skipped, S::Skipped,
        S::Skipped, S::Skipped, S::Filed, S::ReadFailed},
       1},
      {"a frame cut short",
       [] {
         Bytes cut = command(1);
         cut.resize(30);
         return cut;
       }(),
       {S::ReadFailed},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Inbound per case, so queued counts do not carry over.
    Inbound inbound;
    EXPECT_EQ(read_all(c.stream, inbound), c.steps);
    EXPECT_EQ(inbound.queued(FrameKind::PipeCommand), c.commands);
  }
}

// Row i of 112 bytes starts at offset 16, and its first byte is set to i % 200 + 1, so each row
// can be recognised. Row 255 starts with 56.
Bytes deals_payload(std::uint64_t session, std::uint32_t revision, std::uint32_t count) {
  Bytes payload(proto::kDealsSnapshotSize, 0);
  proto::le::put_u64(payload.data(), session);
  proto::le::put_u32(payload.data() + 8, revision);
  proto::le::put_u32(payload.data() + 12, count);
  for (std::size_t i = 0; i < 256; ++i)
    payload[16 + i * 112] = static_cast<std::uint8_t>(i % 200 + 1);
  return payload;
}

// Only a strictly newer (session, revision) pair replaces a snapshot, both compared unsigned.
TEST(InboundTables, SnapshotsGiveWayOnlyToAStrictlyNewerPair) {
  struct Step {
    std::uint64_t session;
    std::uint64_t revision;
    std::uint64_t table_session;  // what the table holds afterwards
    std::uint64_t table_revision;
  };
  // The last step shows that session 7 is lower than the highest 64-bit session, so even revision
  // 99 does not replace it.
  const std::vector<Step> steps = {
      {5, 3, 5, 3},                                          // the first snapshot
      {5, 3, 5, 3},                                          // an equal pair: discarded
      {5, 2, 5, 3},                                          // older
      {5, 4, 5, 4},                                          // newer revision
      {6, 1, 6, 1},                                          // a newer session, lower revision
      {0xFFFF'FFFF'FFFF'FFFF, 0, 0xFFFF'FFFF'FFFF'FFFF, 0},  // unsigned: the highest session
      {7, 99, 0xFFFF'FFFF'FFFF'FFFF, 0},
  };
  Inbound inbound;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.session) + "/" + std::to_string(s.revision));
    // The deals revision is a 32-bit field, so the step's revision is narrowed; every revision in
    // the table fits.
    inbound.file(FrameKind::DealsSnapshot,
                 deals_payload(s.session, static_cast<std::uint32_t>(s.revision), 1));
    EXPECT_EQ(inbound.deals_session_id(), s.table_session);
    EXPECT_EQ(inbound.deals_revision(), s.table_revision);

    // The calendar gets the same pair with a zero count and must follow the same rule, checked by
    // its revision alone.
    Bytes calendar(proto::kCalendarSnapshotSize, 0);
    proto::le::put_u64(calendar.data(), s.session);
    proto::le::put_u64(calendar.data() + 8, s.revision);
    inbound.file(FrameKind::CalendarSnapshot, calendar);
    EXPECT_EQ(inbound.calendar_revision(), s.table_revision);
  }
}

TEST(InboundTables, CountsNeverExceedWhatAFrameHolds) {
  Inbound inbound;
  // The count of 300 is clamped to the 256 rows a snapshot holds.
  inbound.file(FrameKind::DealsSnapshot, deals_payload(1, 1, 300));
  EXPECT_EQ(inbound.deals_count(), 256u);
  std::array<std::uint8_t, proto::kDealRowSize> row{};
  ASSERT_TRUE(inbound.deal_item(255, row));
  EXPECT_EQ(row[0], 255 % 200 + 1);  // the 256th row as it came
  EXPECT_FALSE(inbound.deal_item(256, row));

  // A calendar snapshot with session 1, revision 1 and a count of 60, above the 48 items a frame
  // holds.
  Bytes calendar(proto::kCalendarSnapshotSize, 0);
  proto::le::put_u64(calendar.data(), 1);
  proto::le::put_u64(calendar.data() + 8, 1);
  proto::le::put_u64(calendar.data() + 16, 60);
  inbound.file(FrameKind::CalendarSnapshot, calendar);
  EXPECT_EQ(inbound.calendar_count(), 48u);
  std::array<std::uint8_t, proto::kCalendarItemSize> item{};
  EXPECT_TRUE(inbound.calendar_item(47, item));
  EXPECT_FALSE(inbound.calendar_item(48, item));

  // A payload of the wrong size is no snapshot.
  EXPECT_FALSE(decode_deals_snapshot(Bytes(100, 0)));
}

// The list receivers never reserve by the peer's word, and refuse a transfer that announces
// more items than any list the engine sends.
TEST(InboundTables, ListAnnouncementsNeverSizeMemory) {
  struct Case {
    const char* what;
    std::uint32_t total;
    bool assembling;
  };
  // The limit itself is accepted and anything above it is refused, up to the largest 32-bit value.
  const std::vector<Case> cases = {
      {"the largest list taken", Inbound::kMaxListItems, true},
      {"one more", Inbound::kMaxListItems + 1, false},
      {"4,294,967,295", 0xFFFF'FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inbound inbound;
    for (const List list : {List::Positions, List::DisplayList}) {
      const bool positions = list == List::Positions;
      // A begin frame holding session 1 at offset 0 and the announced total at offset 16, the rest
      // zeros.
      Bytes begin(positions ? proto::kPositionsFrameSize : proto::kDisplayListFrameSize, 0);
      proto::le::put_u64(begin.data(), 1);
      proto::le::put_u32(begin.data() + 16, c.total);
      inbound.file(positions ? FrameKind::PositionsBegin : FrameKind::DisplayListBegin, begin);
      EXPECT_EQ(
          positions ? inbound.positions_assembly_active() : inbound.display_list_assembly_active(),
          c.assembling);
      // Even an accepted total reserves no more than one chunk's worth of items.
      EXPECT_LE(inbound.staged_capacity(list), proto::kListChunkItems);
    }
  }
}

TEST(InboundQueues, AFullQueueDropsItsOldestRecord) {
  Inbound inbound;
  // Ten more commands than the queue holds; sessions 0 to 9 are the ones dropped, so the first
  // polled is 10.
  for (std::uint64_t i = 0; i < Inbound::kCommandQueueCapacity + 10; ++i) {
    inbound.file(FrameKind::PipeCommand, record_bytes(proto::PipeCommand{i, 1, 0, 0, 0, 0}));
  }
  EXPECT_EQ(inbound.queued(FrameKind::PipeCommand), Inbound::kCommandQueueCapacity);
  std::array<std::uint8_t, proto::kPipeCommandSize> record{};
  ASSERT_TRUE(inbound.poll_command(record));
  EXPECT_EQ(proto::le::get_u64(record.data()), 10u);

  // One more spec than the request queue holds.
  for (std::uint64_t i = 0; i < Inbound::kRequestQueueCapacity + 1; ++i) {
    proto::SymbolSpecMessage spec;
    spec.request_id = i;
    inbound.file(FrameKind::SymbolSpecMessage, record_bytes(spec));
  }
  EXPECT_EQ(inbound.queued(FrameKind::SymbolSpecMessage), Inbound::kRequestQueueCapacity);

  // clear_queues empties the command and request queues alike.
  inbound.clear_queues();
  EXPECT_EQ(inbound.queued(FrameKind::PipeCommand), 0u);
  EXPECT_EQ(inbound.queued(FrameKind::SymbolSpecMessage), 0u);
}

// A structure whose update failed half way reads as empty from then on and takes no updates.
TEST(InboundQueues, AStructureBrokenByAFailedUpdateStaysEmpty) {
  // with() returns the callback's result when it succeeds; after a throw it returns an empty
  // result and the structure is marked broken.
  Guarded<std::vector<int>> guarded;
  EXPECT_EQ(guarded.with([](std::vector<int>& v) {
    v.push_back(1);
    return v.size();
  }),
            1u);
  EXPECT_FALSE(guarded.with([](std::vector<int>& v) -> std::size_t {
    v.push_back(2);
    throw std::bad_alloc();
  }));
  EXPECT_TRUE(guarded.broken());
  // A callback that would succeed is refused once the structure is broken, so the half-done push
  // of 2 is never seen.
  EXPECT_FALSE(guarded.with([](std::vector<int>& v) { return v.size(); }));
}

TEST(CallerText, Utf16BecomesUtf8WithReplacementForLoneSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  // A lone high or low surrogate becomes U+FFFD, encoded EF BF BD. In the last case the first high
  // surrogate is lone and the valid pair after it still encodes as one 4-byte character.
  const std::vector<Case> cases = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string{0xD83D}, "\xEF\xBF\xBD"},
      {std::u16string{0xDE00, u'a'},
       "\xEF\xBF\xBD"
       "a"},
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    // caller_text reads up to a terminating zero unit, so one is appended.
    std::u16string terminated = c.in;
    terminated.push_back(0);
    EXPECT_EQ(caller_text(terminated.c_str()), c.out);
  }
  EXPECT_EQ(caller_text(static_cast<const char16_t*>(nullptr)), "");
  // Units after the 4,097th are never looked at.
  const std::u16string long_text(6000, u'z');
  // 6000 units come back truncated to kMaxTextUnits characters.
  EXPECT_EQ(caller_text(long_text.data()), std::string(kMaxTextUnits, 'z'));
}

}  // namespace
}  // namespace velmora::ipc
