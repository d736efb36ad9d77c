// What every export answers when there is nothing to give: before any connection, after the
// program went away, and after IpcDisconnect. Buffers are heap blocks of exactly the record's
// size, so the sanitizers see any byte read or written past a record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library.hpp"
#include "raw_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ipc {
namespace {

using namespace velmora::ipc::testing;
namespace proto = velmora::protocol;

// A read that failed wrote into the caller's buffer.
constexpr std::int64_t kTouched = 99;

// Fills the buffer with 0xAB and runs the call; a result other than 1 with any byte changed
// becomes kTouched, so a poll that writes and then answers 0 reads 99 instead of 0. A result of 1
// is returned without checking the bytes.
template <class T, class F>
std::int64_t on_buffer(F&& call) {
  auto buffer = std::make_unique<T>();
  std::memset(static_cast<void*>(buffer.get()), 0xAB, sizeof(T));
  const std::int64_t result = call(buffer.get());
  if (result != 1) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.get());
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      if (bytes[i] != 0xAB) return kTouched;
    }
  }
  return result;
}

// An all-zero record to send, so a sender's 0 comes from having no connection, not from a missing
// buffer.
template <class T>
std::unique_ptr<T> zeroed() {
  auto record = std::make_unique<T>();
  std::memset(static_cast<void*>(record.get()), 0, sizeof(T));
  return record;
}

// A label for messages, the call to make, and the value it must answer.
struct Case {
  const char* call;
  std::function<std::int64_t(const Library&)> run;
  std::int64_t expected;
};

// Everything but the staged order, which reads as 80 zero bytes and 1 (below).
std::vector<Case> nothing_to_give() {
  using L = const Library&;
  // The protocol version is a fixed number and the same with or without a connection; every other
  // case expects 0, apart from the symbol spec's null buffer.
  return {
      {"IpcGetProtocolVersion()", [](L l) { return l->IpcGetProtocolVersion(); }, 65551},
      {"IpcIsConnected()", [](L l) { return l->IpcIsConnected(); }, 0},
      {"IpcPollCommand(null)", [](L l) { return l->IpcPollCommand(nullptr); }, 0},
      {"IpcPollCommand(buffer)",
       [](L l) { return on_buffer<PipeCommand>([&](auto* b) { return l->IpcPollCommand(b); }); },
       0},
      {"IpcPollLaunchRequest(null)", [](L l) { return l->IpcPollLaunchRequest(nullptr); }, 0},
      {"IpcPollLaunchRequest(buffer)",
       [](L l) {
         return on_buffer<LaunchRequest>([&](auto* b) { return l->IpcPollLaunchRequest(b); });
       },
       0},
      {"IpcPollExportRequest(null)", [](L l) { return l->IpcPollExportRequest(nullptr); }, 0},
      {"IpcPollExportRequest(buffer)",
       [](L l) {
         return on_buffer<ExportRequest>([&](auto* b) { return l->IpcPollExportRequest(b); });
       },
       0},
      {"IpcPollDirectivePurge(null)", [](L l) { return l->IpcPollDirectivePurge(nullptr); }, 0},
      {"IpcPollDirectivePurge(buffer)",
       [](L l) {
         return on_buffer<DirectivePurge>([&](auto* b) { return l->IpcPollDirectivePurge(b); });
       },
       0},
      // The one poll that answers a null buffer with -1.
      {"IpcPollSymbolSpec(null)", [](L l) { return l->IpcPollSymbolSpec(nullptr); }, -1},
      {"IpcPollSymbolSpec(buffer)",
       [](L l) {
         return on_buffer<SymbolSpecMessage>([&](auto* b) { return l->IpcPollSymbolSpec(b); });
       },
       0},
      {"IpcGetDealsCount()", [](L l) { return l->IpcGetDealsCount(); }, 0},
      {"IpcGetDealItem(0, buffer)",
       [](L l) { return on_buffer<DealRow>([&](auto* b) { return l->IpcGetDealItem(0, b); }); }, 0},
      {"IpcGetDealItem(0, null)", [](L l) { return l->IpcGetDealItem(0, nullptr); }, 0},
      {"IpcGetDealsRevision()", [](L l) { return l->IpcGetDealsRevision(); }, 0},
      {"IpcGetDealsSessionId()", [](L l) { return l->IpcGetDealsSessionId(); }, 0},
      {"IpcGetCalendarCount()", [](L l) { return l->IpcGetCalendarCount(); }, 0},
      {"IpcGetCalendarItem(0, buffer)",
       [](L l) {
         return on_buffer<CalendarItem>([&](auto* b) { return l->IpcGetCalendarItem(0, b); });
       },
       0},
      {"IpcGetCalendarItem(0, null)", [](L l) { return l->IpcGetCalendarItem(0, nullptr); }, 0},
      {"IpcGetCalendarRevision()", [](L l) { return l->IpcGetCalendarRevision(); }, 0},
      {"IpcGetPositionsCount()", [](L l) { return l->IpcGetPositionsCount(); }, 0},
      {"IpcGetPositionItem(4294967295, buffer)",
       [](L l) {
         // The largest 32-bit index, so no index arithmetic near the top of the range may make it
         // read a row or touch the buffer.
         return on_buffer<PositionItem>(
             [&](auto* b) { return l->IpcGetPositionItem(4'294'967'295u, b); });
       },
       0},
      {"IpcGetPositionItem(0, null)", [](L l) { return l->IpcGetPositionItem(0, nullptr); }, 0},
      {"IpcGetPositionsRevision()", [](L l) { return l->IpcGetPositionsRevision(); }, 0},
      {"IpcGetPositionsAssemblyActive()", [](L l) { return l->IpcGetPositionsAssemblyActive(); },
       0},
      {"IpcGetStagingState(null)", [](L l) { return l->IpcGetStagingState(nullptr); }, 0},
      {"IpcGetDisplayListCount()", [](L l) { return l->IpcGetDisplayListCount(); }, 0},
      {"IpcGetDisplayListItem(0, buffer)",
       [](L l) {
         return on_buffer<DisplayItem>([&](auto* b) { return l->IpcGetDisplayListItem(0, b); });
       },
       0},
      {"IpcGetDisplayListItem(0, null)", [](L l) { return l->IpcGetDisplayListItem(0, nullptr); },
       0},
      {"IpcGetDisplayListRevision()", [](L l) { return l->IpcGetDisplayListRevision(); }, 0},
      {"IpcGetDisplayListAssemblyActive()",
       [](L l) { return l->IpcGetDisplayListAssemblyActive(); }, 0},
      {"IpcSendState(null)", [](L l) { return l->IpcSendState(nullptr); }, 0},
      {"IpcSendState(record)", [](L l) { return l->IpcSendState(zeroed<SimWireState>().get()); },
       0},
      {"IpcSendLaunchAck(null)", [](L l) { return l->IpcSendLaunchAck(nullptr); }, 0},
      {"IpcSendLaunchAck(record)",
       [](L l) { return l->IpcSendLaunchAck(zeroed<LaunchAck>().get()); }, 0},
      {"IpcSendExportAck(null)", [](L l) { return l->IpcSendExportAck(nullptr); }, 0},
      {"IpcSendExportAck(record)",
       [](L l) { return l->IpcSendExportAck(zeroed<ExportAck>().get()); }, 0},
      {"IpcSendTerminalInput(null)", [](L l) { return l->IpcSendTerminalInput(nullptr); }, 0},
      {"IpcSendTerminalInput(record)",
       [](L l) { return l->IpcSendTerminalInput(zeroed<TerminalInput>().get()); }, 0},
      {"IpcSendTelemetry(null)", [](L l) { return l->IpcSendTelemetry(nullptr); }, 0},
      {"IpcSendTelemetry(\"\")", [](L l) { return l->IpcSendTelemetry(u""); }, 0},
      {"IpcSendTelemetry(\"hello\")", [](L l) { return l->IpcSendTelemetry(u"hello"); }, 0},
  };
}

// Runs every case and then the staged order, which answers 1 even with nothing received.
void expect_nothing_to_give(const Library& library, const char* when) {
  for (const Case& c : nothing_to_give()) {
    EXPECT_EQ(c.run(library), c.expected) << c.call << " " << when;
  }
  // Filled with 0xAB first, so the zeros checked below must have been written by the call.
  auto staging = std::make_unique<StagingState>();
  std::memset(static_cast<void*>(staging.get()), 0xAB, sizeof(StagingState));
  EXPECT_EQ(library->IpcGetStagingState(staging.get()), 1) << when;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(staging.get());
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(StagingState), [](auto b) { return b == 0; }))
      << "the staged order before any positions list is 80 zero bytes, " << when;
}

class Exports : public ::testing::Test {
 protected:
  Exports() : dir_("ipc") {}
  // Widens each char of the socket path to a char16_t; the library is given this path as the pipe
  // name.
  std::u16string socket_name() const {
    const std::string path = (dir_.path() / "raw.sock").string();
    return std::u16string(path.begin(), path.end());
  }
  velmora::testing::TempDir dir_;
};

TEST_F(Exports, AnswerNothingBeforeAnyConnection) {
  Library library;
  expect_nothing_to_give(library, "before any connection");
  EXPECT_EQ(library->IpcGetLastConnectError(), 0);
  library->IpcDisconnect();
  // A second disconnect with nothing open must also return at once and change no answer.
  library->IpcDisconnect();  // nothing to wait for
  expect_nothing_to_give(library, "after disconnects without a connection");
}

// Records queued for a connection go with it: after the program closed the pipe, and after
// IpcDisconnect, every queue is empty and every sender answers 0.
TEST_F(Exports, AnswerNothingOnceTheConnectionEnded) {
  // Listens on the path socket_name() gives, so each library below connects to this server.
  RawServer server(dir_.path() / "raw.sock");
  ASSERT_TRUE(server.listening());
  // One frame for each of the five queues, each payload filled with its own byte value.
  const Bytes queued = cat({frame(proto::FrameKind::PipeCommand, Bytes(40, 1)),
                            frame(proto::FrameKind::LaunchRequest, Bytes(80, 2)),
                            frame(proto::FrameKind::ExportRequest, Bytes(56, 3)),
                            frame(proto::FrameKind::DirectivePurge, Bytes(16, 4)),
                            frame(proto::FrameKind::SymbolSpecMessage, Bytes(88, 5))});
  // The spec frame is sent last on the one stream, so once it can be polled, all four frames
  // before it are queued as well; those four stay queued for the checks that follow.
  const auto queued_everywhere = [](const Library& l) {
    return l->IpcPollCommand(nullptr) == 0 &&  // a null buffer takes nothing out
           eventually_true([&] {
             auto spec = std::make_unique<SymbolSpecMessage>();
             return l->IpcPollSymbolSpec(spec.get()) == 1;
           });
  };
  {
    Library library;
    ASSERT_EQ(library->IpcConnect(socket_name().c_str()), 1);
    auto connection = server.accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(queued));
    ASSERT_TRUE(queued_everywhere(library));
    // The program's side closes; the wait makes sure the library has seen it before the checks.
    connection->close();
    ASSERT_TRUE(eventually_true([&] { return library->IpcIsConnected() == 0; }));
    expect_nothing_to_give(library, "after the program closed the pipe");
  }
  {
    Library library;
    ASSERT_EQ(library->IpcConnect(socket_name().c_str()), 1);
    auto connection = server.accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(queued));
    ASSERT_TRUE(queued_everywhere(library));
    // Ends the connection from the library's side; the server then sees its peer close the socket.
    library->IpcDisconnect();
    EXPECT_TRUE(connection->closed_by_peer());
    expect_nothing_to_give(library, "after IpcDisconnect");
    // A disconnect asked for by the caller leaves the last connect error at 0.
    EXPECT_EQ(library->IpcGetLastConnectError(), 0);
  }
}

}  // namespace
}  // namespace velmora::ipc
