// The library's reader against a program played by hand on a raw socket: odd but legal streams,
// and hostile ones (garbage, huge counts, floods, a close in the middle of a frame). Nothing may
// crash the host process or grow without bound, and what can be read is read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "library.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"
#include "raw_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ipc {
namespace {

using namespace velmora::ipc::testing;
namespace proto = velmora::protocol;
using proto::FrameKind;

// Target carried by the marker purge frame. deliver() takes a polled purge with this target as the
// sign that everything sent before the marker has been read.
constexpr std::int64_t kMarker = -777;

// A command frame for `session` whose other fields are fixed, so polled_sessions can tell the
// frames of a case apart by their session alone.
Bytes command_frame(std::uint64_t session) {
  return frame(FrameKind::PipeCommand, record_bytes(proto::PipeCommand{session, 1, 0, 0, 0, 0}));
}
// The frame deliver() appends after every test stream; the library files it as a purge that the
// test can poll.
Bytes marker_frame() {
  return frame(FrameKind::DirectivePurge, record_bytes(proto::DirectivePurge{kMarker}));
}

// Re-frames one chunk of a prebuilt list assembly, taking the kind from the chunk and its body as
// the payload unchanged.
template <std::size_t N>
Bytes list_frame(const proto::ListFrame<N>& f) {
  return frame(f.kind, Bytes(f.body.begin(), f.body.end()));
}

// A deals snapshot at full fixed size, every byte `fill` except the 64-bit session at offset 0,
// the 32-bit revision at 8 and the 32-bit count at 12. The count is written as given, so it may
// claim more rows than the payload holds.
Bytes deals_frame(std::uint64_t session, std::uint32_t revision, std::uint32_t count,
                  std::uint8_t fill) {
  Bytes payload(proto::kDealsSnapshotSize, fill);
  proto::le::put_u64(payload.data(), session);
  proto::le::put_u32(payload.data() + 8, revision);
  proto::le::put_u32(payload.data() + 12, count);
  return frame(FrameKind::DealsSnapshot, payload);
}

// A calendar snapshot with 64-bit session, revision and count fields at offsets 0, 8 and 16, the
// rest filled with 0x41. The count is passed through unchecked, upper half included.
Bytes calendar_frame(std::uint64_t session, std::uint64_t revision, std::uint64_t count_field) {
  Bytes payload(proto::kCalendarSnapshotSize, 0x41);
  proto::le::put_u64(payload.data(), session);
  proto::le::put_u64(payload.data() + 8, revision);
  proto::le::put_u64(payload.data() + 16, count_field);
  return frame(FrameKind::CalendarSnapshot, payload);
}

// A complete positions transfer of `n` items with tickets 1 to n, every chunk's frame joined in
// order. The first frame's header and begin body lead the result, so a caller can patch it at
// fixed offsets.
Bytes positions_transfer(std::uint64_t session, std::uint64_t revision, std::size_t n) {
  std::vector<proto::PositionItem> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back({i + 1, 0, 1.1, 0, 0, 0, 1, 0});
  Bytes out;
  for (const auto& f : proto::build_positions_assembly(session, revision, items, {}, 0)) {
    const Bytes b = list_frame(f);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

class HostileServer : public ::testing::Test {
 protected:
  // Each fixture gets its own temporary folder, so its socket path is never shared with another
  // test's server.
  HostileServer() : dir_("ipc"), server_(dir_.path() / "raw.sock") {}

  // A fresh library connected to the raw server.
  std::unique_ptr<Library> connect() {
    // Each Library is a private copy, so every case starts unconnected with empty queues and
    // tables. The path is widened one byte per UTF-16 unit for IpcConnect.
    auto library = std::make_unique<Library>();
    const std::string path = server_.path().string();
    const std::u16string name(path.begin(), path.end());
    EXPECT_EQ((*library)->IpcConnect(name.c_str()), 1);
    // Replaces any earlier connection, so each case talks to the library it just created.
    connection_ = server_.accept();
    EXPECT_TRUE(connection_);
    return library;
  }

  // Sends `stream` and then the marker, and waits until the marker was polled: everything
  // before it has then been read and filed.
  bool deliver(const Library& l, const Bytes& stream) {
    // Stream and marker go out in one send. A false result means the send failed, or that no purge
    // with kMarker was polled within eventually_true's limit.
    if (!connection_->send(cat({stream, marker_frame()}))) return false;
    return eventually_true([&] {
      auto purge = std::make_unique<DirectivePurge>();
      // Polling consumes purges, so a purge carrying any other target is dropped and the wait goes
      // on.
      return l->IpcPollDirectivePurge(purge.get()) == 1 && purge->target_msc == kMarker;
    });
  }

  velmora::testing::TempDir dir_;
  RawServer server_;
  std::optional<RawConnection> connection_;
};

// Drains the command queue and returns session ids oldest first; the queue is empty afterwards.
std::vector<std::uint64_t> polled_sessions(const Library& l) {
  std::vector<std::uint64_t> out;
  auto c = std::make_unique<PipeCommand>();
  while (l->IpcPollCommand(c.get()) == 1) out.push_back(c->session_id);
  return out;
}

// One stream delivered to a fresh library, with the check run once the marker shows it was read.
struct StreamCase {
  const char* what;
  Bytes stream;
  std::function<void(const Library&)> check;
};

TEST_F(HostileServer, TheReaderKeepsToFourByteStepsAndTheTablesRules) {
  // Takes frame index 1 of a one-item display-list assembly and overwrites the 32-bit word at body
  // offset 24 with 33, which the case below names as the chunk's item count.
  proto::DisplayListFrame bad_chunk = proto::build_display_list_assembly(
      1, 1, std::vector<proto::DisplayItem>{{9, 1.5, 0, 0, 1, 0, "x"}})[1];
  proto::le::put_u32(bad_chunk.body.data() + 24, 33);
  // An untouched copy of the same assembly, whose frames 0, 1 and 2 are sent around the altered
  // chunk.
  const auto lines = proto::build_display_list_assembly(
      1, 1, std::vector<proto::DisplayItem>{{9, 1.5, 0, 0, 1, 0, "x"}});
  // Forty positions with the same ticket; the builder's frames 0 to 3 are sent with keep-alives
  // between them.
  const auto positions = proto::build_positions_assembly(
      3, 1, std::vector<proto::PositionItem>(40, {7, 0, 1, 0, 0, 0, 1, 0}), {}, 0);
  const Bytes keep_alive = frame(FrameKind::KeepAlive);

  // In the second case the two stray bytes push command 1 off the 4-byte steps. After two more
  // bytes, command 2 starts at an offset of 4 plus command 1's length, which is back on a step
  // when that length is a multiple of 4. In the third, the 128 zero bytes are read as 32 headers,
  // each costing 4 bytes.
  const std::vector<StreamCase> cases = {
      {"a wrong magic costs exactly the 4 bytes read as a header",
       cat({Bytes{0xAA, 0xBB, 0xCC, 0xDD}, command_frame(1)}),
       [](const Library& l) { EXPECT_EQ(polled_sessions(l), std::vector<std::uint64_t>{1}); }},
      {"two stray bytes lose the frame they shift, until two more bring the steps back",
       cat({Bytes{0xAA, 0xBB}, command_frame(1), Bytes{0xCC, 0xDD}, command_frame(2)}),
       [](const Library& l) { EXPECT_EQ(polled_sessions(l), std::vector<std::uint64_t>{2}); }},
      {"a kind the library does not take costs its header; its payload is read as headers",
       cat({frame(FrameKind::SimWireState, Bytes(128, 0)), frame(static_cast<FrameKind>(99)),
            command_frame(3)}),
       [](const Library& l) { EXPECT_EQ(polled_sessions(l), std::vector<std::uint64_t>{3}); }},
      {"keep-alives inside a list transfer leave its assembly alone",
       cat({list_frame(positions[0]), keep_alive, list_frame(positions[1]), keep_alive,
            list_frame(positions[2]), keep_alive, list_frame(positions[3])}),
       [](const Library& l) {
         // All 40 items are assembled, so the keep-alives neither ended nor reset the transfer.
         EXPECT_EQ(l->IpcGetPositionsCount(), 40);
         EXPECT_EQ(l->IpcGetPositionsRevision(), 1);
       }},
      {"a chunk claiming 33 items is read whole and dropped; the transfer goes on",
       cat({list_frame(lines[0]), list_frame(bad_chunk), command_frame(4), list_frame(lines[1]),
            list_frame(lines[2])}),
       [](const Library& l) {
         // The command sent right after the altered chunk is still filed, so that chunk was
         // consumed exactly at its frame length.
         EXPECT_EQ(polled_sessions(l), std::vector<std::uint64_t>{4});
         // The re-sent untouched chunk and the end frame complete a one-item list.
         EXPECT_EQ(l->IpcGetDisplayListCount(), 1);
       }},
      {"a deals count of 300 keeps the 256 rows a frame holds", deals_frame(1, 1, 300, 0x11),
       [](const Library& l) {
         // A count of 300 is clamped to 256, so index 255 is the last row readable and 256 is
         // refused.
         EXPECT_EQ(l->IpcGetDealsCount(), 256);
         auto row = std::make_unique<DealRow>();
         EXPECT_EQ(l->IpcGetDealItem(255, row.get()), 1);
         EXPECT_EQ(l->IpcGetDealItem(256, row.get()), 0);
       }},
      {"deals: an equal pair is discarded, a higher session wins even with a lower revision",
       cat({deals_frame(5, 3, 1, 0x01), deals_frame(5, 3, 2, 0x02), deals_frame(5, 2, 3, 0x03),
            deals_frame(6, 1, 4, 0x04), deals_frame(5, 9, 5, 0x05)}),
       [](const Library& l) {
         // Trace: (5,3) is taken, the equal (5,3) and the older (5,2) are discarded, (6,1) wins on
         // session, and (5,9) loses on session. The table therefore holds the fill-0x04 frame,
         // whose count was 4.
         EXPECT_EQ(l->IpcGetDealsSessionId(), 6);
         EXPECT_EQ(l->IpcGetDealsRevision(), 1);
         EXPECT_EQ(l->IpcGetDealsCount(), 4);
       }},
      {"a calendar count of 60 reads as 48; the count's upper half is not a count",
       cat({calendar_frame(1, 1, 60), calendar_frame(1, 2, 0x0000'0001'0000'0003)}),
       [](const Library& l) {
         // The first frame's 60 is clamped to 48. The second frame's field 0x1_0000_0003 yields 3,
         // so only its low 32 bits are read as the count.
         EXPECT_EQ(l->IpcGetCalendarRevision(), 2);
         EXPECT_EQ(l->IpcGetCalendarCount(), 3);
       }},
      {"a list announcing 4,294,967,295 items is not assembled, whatever chunks follow",
       [] {
         // Offset 4 skips the first frame's header; offset 16 in the begin body is the announced
         // total, here patched to the largest 32-bit value.
         Bytes out = positions_transfer(1, 1, 64);
         proto::le::put_u32(out.data() + 4 + 16, 0xFFFF'FFFF);
         return out;
       }(),
       [](const Library& l) {
         // The refused announcement leaves no list and no assembly in progress, so the 64 items'
         // chunks that follow are not taken in.
         EXPECT_EQ(l->IpcGetPositionsCount(), 0);
         EXPECT_EQ(l->IpcGetPositionsAssemblyActive(), 0);
       }},
  };
  // Each case gets a fresh library and connection. The library is reset first, which disconnects
  // its reader while the server side is still open.
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto library = connect();
    ASSERT_TRUE(deliver(*library, c.stream));
    c.check(*library);
    // No hostile stream may end the connection.
    EXPECT_EQ((*library)->IpcIsConnected(), 1);
    library.reset();
    connection_.reset();
  }
}

// Nobody polls: each queue keeps only its newest records, so memory stays bounded.
TEST_F(HostileServer, AFloodOfRecordsKeepsOnlyTheNewest) {
  // 5000 commands and 300 launch requests go out with nobody polling, so only the queue caps limit
  // what is kept.
  auto library = connect();
  Bytes flood;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    const Bytes f = command_frame(i);
    flood.insert(flood.end(), f.begin(), f.end());
  }
  for (std::uint64_t i = 0; i < 300; ++i) {
    proto::LaunchRequest r;
    r.request_id = i;
    const Bytes f = frame(FrameKind::LaunchRequest, record_bytes(r));
    flood.insert(flood.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(deliver(*library, flood));
  const auto sessions = polled_sessions(*library);
  // Of 5000 commands the newest 4096 remain, so the first polled is session 5000 - 4096 = 904 and
  // the last is 4999.
  ASSERT_EQ(sessions.size(), 4096u);
  EXPECT_EQ(sessions.front(), 5000u - 4096u);
  EXPECT_EQ(sessions.back(), 4999u);
  std::vector<std::uint64_t> requests;
  auto r = std::make_unique<LaunchRequest>();
  while ((*library)->IpcPollLaunchRequest(r.get()) == 1) requests.push_back(r->request_id);
  // The launch-request queue keeps 256, so request ids 44 to 299 remain.
  ASSERT_EQ(requests.size(), 256u);
  EXPECT_EQ(requests.front(), 300u - 256u);
}

// Random bytes (which may hold headers of any kind, with any counts) cannot end the process or
// the connection; the reader keeps reading in 4-byte steps, so once any frame the garbage began
// is complete, a frame on a step is read again.
TEST_F(HostileServer, GarbageNeverEndsTheConnection) {
  auto library = connect();
  // A fixed seed makes every run send the same garbage.
  std::mt19937 random(20240611);
  Bytes garbage(1 << 20);
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<std::uint8_t>(random());
    // Now and then a header of a kind the library takes, so counts and sizes get exercised.
    if (i % 4096 == 0 && i + 4 <= garbage.size()) {
      proto::put_header(garbage.data() + i, static_cast<FrameKind>(34 + (i / 4096) % 11));
      // Together with the loop's increment, this steps past the 4 header bytes so the random fill
      // does not overwrite them.
      i += 3;
    }
  }
  // Enough zeros to finish the longest frame a header in the garbage may have begun.
  ASSERT_TRUE(deliver(*library, cat({garbage, Bytes(proto::kLargestFixedFrame, 0)})));
  EXPECT_EQ((*library)->IpcIsConnected(), 1);
  // Whatever counts the garbage carried, the tables stay within their caps of 256 deals and 48
  // calendar items.
  EXPECT_LE((*library)->IpcGetDealsCount(), 256);
  EXPECT_LE((*library)->IpcGetCalendarCount(), 48);
}

TEST_F(HostileServer, AProgramThatStopsInTheMiddleOfAFrameEndsTheConnection) {
  auto library = connect();
  // The reader gets only the first 1000 bytes of a deals frame, then the end of the stream.
  const Bytes deals = deals_frame(1, 1, 3, 0x22);
  ASSERT_TRUE(connection_->send(Bytes(deals.begin(), deals.begin() + 1000)));
  connection_->close();
  // End of stream in the middle of a payload must show as a lost connection within the wait limit.
  EXPECT_TRUE(eventually_true([&] { return (*library)->IpcIsConnected() == 0; }));
  // The partial snapshot is not filed.
  EXPECT_EQ((*library)->IpcGetDealsCount(), 0);
}

// A null or empty pipe name is the program's default pipe.
TEST(DefaultPipe, NullAndEmptyNamesConnectToZelkSimController) {
  velmora::testing::TempDir runtime("ipc");  // private, as the runtime folder must be
  // With the runtime folder pointed at a private temporary folder, the default pipe's socket is
  // created there and not in a shared location.
  velmora::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  RawServer server(runtime.path() / "ZelkSimController.sock");
  ASSERT_TRUE(server.listening());
  // Each Library is destroyed at the end of its iteration, which disconnects it before the next
  // name is tried against the same server.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
    Library library;
    EXPECT_EQ(library->IpcConnect(name), 1);
    EXPECT_TRUE(server.accept());
  }
}

}  // namespace
}  // namespace velmora::ipc
