// The real library against the program's own pipe server (started in this process, on a socket
// in a private runtime folder): every frame kind crosses in both directions, byte for byte, and
// connections begin and end as the two ends expect of each other.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library.hpp"
#include "link/link_fixture.hpp"
#include "link/pipe_server.hpp"
#include "link/raw_peer.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"
#include "raw_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ipc {
namespace {

using namespace velmora::ipc::testing;
namespace proto = velmora::protocol;
namespace link = velmora::link;

// The name every test hands to IpcConnect; SetUp starts the server under the same name, and
// socket() gives the file the server listens on for it in the runtime folder.
const char16_t* const kPipe = u"\\\\.\\pipe\\TestIpc";

// Each test gets a fresh runtime folder, a server fed from its own outbound channels, and at most
// one connected Library in library_; the link:: cells the tests read (session id, state, ack
// slots, input queue) are process-wide functions, not members.
class Exchange : public link::testing::LinkCellsTest {
 protected:
  // runtime_ is declared before xdg_, so the folder already exists when XDG_RUNTIME_DIR is pointed
  // at it; swapping the two members would export the path of a folder not yet made.
  Exchange() : runtime_("ipc"), xdg_("XDG_RUNTIME_DIR", runtime_.path().string()) {}

  void SetUp() override {
    LinkCellsTest::SetUp();
    // The sending halves stay with the test and the receiving halves go to the server, so a
    // try_send on tx_ is exactly what the server forwards to the connected library.
    auto [senders, receivers] = link::make_outbound_channels();
    tx_ = std::move(senders);
    link::LinkServerOptions options;
    // Must name the same pipe as kPipe, or connected_library() would find no server.
    options.pipe_name = "\\\\.\\pipe\\TestIpc";
    server_ = link::LinkServer::start(std::move(options), std::move(receivers));
    // The server reports the pipe it made as a trace line; waiting for it keeps a test from
    // connecting before the pipe exists.
    ASSERT_TRUE(wait_for_trace("pipe_create_ok pipe=\\\\.\\pipe\\TestIpc"));
  }
  // The library goes first so the connection ends from its side while the server still runs; the
  // server is stopped only if SetUp got as far as starting it.
  void TearDown() override {
    library_.reset();
    if (server_) server_->stop();
    LinkCellsTest::TearDown();
  }

  // Replaces any earlier library, connects and expects success with last error 0, then waits for
  // the program side to see the terminal so records put on tx_ afterwards have a connection to go
  // to. The reference stays valid until the next call or TearDown.
  const Library& connected_library() {
    library_ = std::make_unique<Library>();
    EXPECT_EQ((*library_)->IpcConnect(kPipe), 1);
    EXPECT_EQ((*library_)->IpcGetLastConnectError(), 0);
    EXPECT_TRUE(eventually_true([] { return link::terminal_link_connected().load(); }));
    return *library_;
  }
  // Used by RawPeer to take the server's only instance directly, without the library.
  std::filesystem::path socket() const { return runtime_.path() / "TestIpc.sock"; }

  velmora::testing::TempDir runtime_;
  velmora::testing::ScopedEnv xdg_;
  link::OutboundSenders tx_;
  std::unique_ptr<link::LinkServer> server_;
  std::unique_ptr<Library> library_;
};

// The wire bytes of a record, the reference the library's own struct bytes are compared with.
template <class Record>
Bytes encoded(const Record& record) {
  return record_bytes(record);
}
// Copies the whole object representation, padding included, so a byte compare also checks bytes
// the fields don't name.
template <class T>
Bytes raw(const T& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return Bytes(p, p + sizeof(T));
}
// Encodes one list or table item into a fresh N-byte buffer through a fixed-extent span, for items
// that travel inside a larger frame and have no record_bytes of their own.
template <std::size_t N>
Bytes raw_item(const auto& encode_item) {
  Bytes out(N);
  encode_item(std::span<std::uint8_t, N>(out.data(), N));
  return out;
}

// Each field except the symbol follows from the ticket or is fixed: deal(2) has ticket 2 and 1002
// as its second field, so rows in a list differ.
proto::DealRow deal(std::uint64_t ticket) {
  return {ticket, ticket + 1000, 1'700'000'000'000, 1'700'000'060'000, 1.1, 1.2, 0.5, 12.5, 1,
          2,      "EURUSD"};
}
// The third field is 1.1 + ticket * 0.001 (ticket 3 gives 1.103) and the last alternates 1, 0 with
// ticket % 2, so neighbouring items never share bytes.
proto::PositionItem position(std::uint64_t ticket) {
  return {ticket,
          1'700'000'000'000,
          1.1 + ticket * 0.001,
          -3.5,
          1.09,
          1.13,
          0.25,
          static_cast<std::uint32_t>(ticket % 2)};
}

TEST_F(Exchange, EveryProgramFrameKindReachesThePollsAndTablesByteForByte) {
  // Stored before connecting, because the deals channel carries only rows and the session id the
  // library reports for them comes from this cell.
  link::current_session_id().store(77);  // the session the deals snapshot names
  const Library& l = connected_library();

  // pack_auto_points(40, 80) puts 80 in the high 16 bits and 40 in the low ones, which the check
  // further down reads back as 80 << 16 | 40 = 5242920.
  const proto::PipeCommand command{77, 4, proto::pack_auto_points(40, 80), 123, 1.5, -2.25};
  proto::LaunchRequest launch{
      0x1234'5678'9ABC, 1'600'000'000'000, 1'700'000'000'000, 10'000, 3, 100, 2, "XAUUSD"};
  proto::SymbolSpecMessage spec{0x1234'5678'9ABC, 0.01, 0.01, 1, 100, 0.01, 0.01, 50, 20, 10, 2};
  proto::ExportRequest export_request;
  // Each byte holds its index plus one, so a shifted, truncated or reordered copy fails the byte
  // compare.
  for (std::size_t i = 0; i < export_request.bytes.size(); ++i) export_request.bytes[i] = i + 1;
  const proto::DirectivePurge purge{1'650'000'000'000};
  const std::vector<proto::DealRow> deals = {deal(1), deal(2), deal(3)};
  std::vector<proto::PositionItem> positions;
  for (std::uint64_t t = 1; t <= 40; ++t) positions.push_back(position(t));  // two chunks
  const proto::StagingState staging{9, 1.08, 0.3, 45, 0.45, 0, 0, 0.3, 1, 0, 1, 1};
  const std::vector<proto::DisplayItem> lines = {
      {proto::display_key(proto::DisplayRole::StopLoss, proto::DisplayLayer::Position, 1), 1.09,
       proto::kColourStopLoss, proto::kStyleDashDot, 1, 0, "SL"},
      {proto::display_key(proto::DisplayRole::TakeProfit, proto::DisplayLayer::Editing, 1), 1.13,
       proto::kColourTakeProfit, proto::kStyleSolid, 2, 1, "TP 1.13000"}};
  const proto::CalendarSnapshot calendar{
      77, 4, 2, {{1'700'000'000'000, 3, 0xFF0000FF, "NFP"}, {1'700'000'360'000, 1, 7, "CPI"}}};

  // One record on each of the nine channels; since the calendar is served last, its revision
  // reaching 4 means every earlier record has arrived too.
  ASSERT_TRUE(tx_.command.try_send(command));
  ASSERT_TRUE(tx_.symbol_spec.try_send(spec));
  ASSERT_TRUE(tx_.launch_request.try_send(launch));
  ASSERT_TRUE(tx_.export_request.try_send(export_request));
  ASSERT_TRUE(tx_.directive_purge.try_send(purge));
  ASSERT_TRUE(tx_.deals.try_send(deals));
  ASSERT_TRUE(
      tx_.positions.try_send(proto::build_positions_assembly(77, 5, positions, staging, 0)));
  ASSERT_TRUE(tx_.display_list.try_send(proto::build_display_list_assembly(77, 6, lines)));
  ASSERT_TRUE(tx_.calendar.try_send(calendar));
  // The calendar channel is served last of the nine.
  ASSERT_TRUE(eventually_true([&] { return l->IpcGetCalendarRevision() == 4; }));

  // A heap block of exactly the record's size, so a write past it shows up under the sanitizers.
  auto c = std::make_unique<PipeCommand>();
  ASSERT_EQ(l->IpcPollCommand(c.get()), 1);
  EXPECT_EQ(raw(*c), encoded(command));
  EXPECT_EQ(c->cmd, 4);
  EXPECT_EQ(c->auto_points, 80u << 16 | 40u);
  // The one command was taken out by the first poll, so the queue is now empty.
  EXPECT_EQ(l->IpcPollCommand(c.get()), 0);
  auto s = std::make_unique<SymbolSpecMessage>();
  ASSERT_EQ(l->IpcPollSymbolSpec(s.get()), 1);
  EXPECT_EQ(raw(*s), encoded(spec));
  auto r = std::make_unique<LaunchRequest>();
  ASSERT_EQ(l->IpcPollLaunchRequest(r.get()), 1);
  EXPECT_EQ(raw(*r), encoded(launch));
  // Checked on its own beside the byte compare, since no value for it is given in the launch
  // request built above.
  EXPECT_EQ(r->constant_one, 1);
  EXPECT_STREQ(r->symbol, "XAUUSD");
  auto e = std::make_unique<ExportRequest>();
  ASSERT_EQ(l->IpcPollExportRequest(e.get()), 1);
  EXPECT_EQ(raw(*e), encoded(export_request));
  auto p = std::make_unique<DirectivePurge>();
  ASSERT_EQ(l->IpcPollDirectivePurge(p.get()), 1);
  // Only the target time is compared here, not the record's bytes.
  EXPECT_EQ(p->target_msc, purge.target_msc);

  EXPECT_EQ(l->IpcGetDealsSessionId(), 77);
  // No revision is sent on the deals channel, so this 1 is numbered on the program side for the
  // first deals snapshot.
  EXPECT_EQ(l->IpcGetDealsRevision(), 1);
  ASSERT_EQ(l->IpcGetDealsCount(), 3);
  auto d = std::make_unique<DealRow>();
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(l->IpcGetDealItem(i, d.get()), 1);
    EXPECT_EQ(raw(*d),
              raw_item<proto::kDealRowSize>([&](auto out) { proto::encode(deals[i], out); }));
  }
  // An index equal to the count is past the end and answers 0.
  EXPECT_EQ(l->IpcGetDealItem(3, d.get()), 0);

  // The revision passed to build_positions_assembly.
  EXPECT_EQ(l->IpcGetPositionsRevision(), 5);
  // 0 means both chunks arrived and the assembly is complete, not held between chunks.
  EXPECT_EQ(l->IpcGetPositionsAssemblyActive(), 0);
  ASSERT_EQ(l->IpcGetPositionsCount(), 40);
  auto item = std::make_unique<PositionItem>();
  for (std::uint32_t i = 0; i < 40; ++i) {
    ASSERT_EQ(l->IpcGetPositionItem(i, item.get()), 1);
    EXPECT_EQ(raw(*item), raw_item<proto::kPositionItemSize>(
                              [&](auto out) { proto::encode(positions[i], out); }));
  }
  auto st = std::make_unique<StagingState>();
  // The staging state travels inside the positions assembly, so it is read only after that
  // assembly is complete.
  ASSERT_EQ(l->IpcGetStagingState(st.get()), 1);
  EXPECT_EQ(raw(*st),
            raw_item<proto::kStagingStateSize>([&](auto out) { proto::encode(staging, out); }));

  EXPECT_EQ(l->IpcGetDisplayListRevision(), 6);
  ASSERT_EQ(l->IpcGetDisplayListCount(), 2);
  auto line = std::make_unique<DisplayItem>();
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(l->IpcGetDisplayListItem(i, line.get()), 1);
    EXPECT_EQ(raw(*line),
              raw_item<proto::kDisplayItemSize>([&](auto out) { proto::encode(lines[i], out); }));
  }
  // After the loop the buffer holds the last item, whose label shows the text survives whole.
  EXPECT_STREQ(line->label, "TP 1.13000");

  ASSERT_EQ(l->IpcGetCalendarCount(), 2);
  auto event = std::make_unique<CalendarItem>();
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(l->IpcGetCalendarItem(i, event.get()), 1);
    EXPECT_EQ(raw(*event), raw_item<proto::kCalendarItemSize>(
                               [&](auto out) { proto::encode(calendar.items[i], out); }));
  }
  // Two events, so index 2 is past the end.
  EXPECT_EQ(l->IpcGetCalendarItem(2, event.get()), 0);
}

TEST_F(Exchange, EveryTerminalFrameKindReachesTheProgramsCells) {
  const Library& l = connected_library();

  // Value-initialised and then cleared byte by byte before the fields are set, since raw bytes are
  // compared.
  auto state = std::make_unique<SimWireState>();
  std::memset(static_cast<void*>(state.get()), 0, sizeof(SimWireState));
  *state = SimWireState{91,     1'700'000'000'000,
                        1.1,    1.1002,
                        10'000, 10'050,
                        100,    9'950,
                        50,     50,
                        12,     2,
                        8,      5,
                        1,      3,
                        14,     30,
                        15,     0,
                        3};
  ASSERT_EQ(l->IpcSendState(state.get()), 1);
  // The state cell holds an optional inside an optional; value_or(nullopt) folds the two, so this
  // waits for a stored state.
  ASSERT_TRUE(eventually_true(
      [] { return link::latest_terminal_state().load().value_or(std::nullopt).has_value(); }));
  // Decodes the 128 bytes the library sent, giving what the program should have stored.
  proto::SimWireState expected_state = proto::decode_sim_wire_state(
      std::span<const std::uint8_t, 128>(reinterpret_cast<const std::uint8_t*>(state.get()), 128));
  EXPECT_EQ(**link::latest_terminal_state().load(), expected_state);
  // The first field of the sent state, 91, becomes the program's current session id.
  EXPECT_EQ(link::current_session_id().load(), 91u);

  auto ack = std::make_unique<LaunchAck>();
  std::memset(static_cast<void*>(ack.get()), 0, sizeof(LaunchAck));
  ack->request_id = 0xABCDEF;
  ack->session_id = 92;
  ack->status = 0;
  std::memcpy(ack->opaque, "\x01\x02\x03\x04", 4);
  std::strcpy(ack->message, "started");
  ASSERT_EQ(l->IpcSendLaunchAck(ack.get()), 1);
  ASSERT_TRUE(eventually_true(
      [] { return link::launch_ack_slot().load().value_or(std::nullopt).has_value(); }));
  // Taken after the wait above, so both optionals are known to hold a value.
  const proto::LaunchAck stored = **link::launch_ack_slot().load();
  EXPECT_EQ(stored.request_id, 0xABCDEFu);
  EXPECT_EQ(stored.session_id, 92);
  EXPECT_EQ(stored.message, "started");
  EXPECT_EQ(stored.opaque, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

  auto export_ack = std::make_unique<ExportAck>();
  // Byte i holds i * 7, truncated to 8 bits, so every position is distinct within the first 37
  // bytes.
  for (std::size_t i = 0; i < sizeof(ExportAck); ++i) export_ack->bytes[i] = std::uint8_t(i * 7);
  ASSERT_EQ(l->IpcSendExportAck(export_ack.get()), 1);
  ASSERT_TRUE(eventually_true(
      [] { return link::export_ack_slot().load().value_or(std::nullopt).has_value(); }));
  EXPECT_EQ(raw(**link::export_ack_slot().load()), raw(*export_ack));

  auto input = std::make_unique<TerminalInput>();
  std::memset(static_cast<void*>(input.get()), 0, sizeof(TerminalInput));
  *input = TerminalInput{
      proto::display_key(proto::DisplayRole::StopLoss, proto::DisplayLayer::Editing, 5),
      1.0875,
      1,
      1,
      0,
      0};
  ASSERT_EQ(l->IpcSendTerminalInput(input.get()), 1);
  ASSERT_TRUE(eventually_true([] { return link::terminal_input_queue().size() == 1; }));
  // pop_front empties the queue again.
  const auto queued = link::terminal_input_queue().pop_front();
  ASSERT_TRUE(queued);
  EXPECT_EQ(raw(*queued), raw(*input));

  // Telemetry is passed over whole by the program, even text whose end looks like a header's
  // magic: the acknowledgement after it still arrives.
  ASSERT_EQ(l->IpcSendTelemetry(u"Grüße \U0001D11E SZ"), 1);
  // Waiting for this new request id proves the frame after the telemetry was read as its own
  // frame.
  ack->request_id = 0xABCDF0;
  ASSERT_EQ(l->IpcSendLaunchAck(ack.get()), 1);
  EXPECT_TRUE(eventually_true([] {
    const auto slot = link::launch_ack_slot().load().value_or(std::nullopt);
    return slot && slot->request_id == 0xABCDF0u;
  }));
  EXPECT_EQ(l->IpcIsConnected(), 1);
}

// A new IpcConnect ends the old connection: what was queued for it is gone, the snapshots and
// lists stay readable, and what the program sends afterwards arrives once.
TEST_F(Exchange, AReconnectEmptiesTheQueuesAndKeepsTheTables) {
  // The session id used by every record the test sends.
  link::current_session_id().store(5);
  const Library& l = connected_library();
  ASSERT_TRUE(tx_.command.try_send(proto::PipeCommand{5, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(tx_.deals.try_send(std::vector<proto::DealRow>{deal(1), deal(2)}));
  ASSERT_TRUE(tx_.positions.try_send(
      proto::build_positions_assembly(5, 1, std::vector<proto::PositionItem>{position(1)}, {}, 0)));
  // The positions list arriving shows the command and deals sent before it have arrived as well.
  ASSERT_TRUE(eventually_true([&] { return l->IpcGetPositionsCount() == 1; }));

  // The server pauses 200 ms between two terminals and a connect waits 250 ms for a busy pipe,
  // so a loaded machine can let that wait run out: the attempt then says busy (or, while the
  // new instance is being made, not found), and the next one connects, as an Expert Advisor's
  // next attempt would.
  ASSERT_TRUE(eventually_true([&] {
    // Connects again on a library already connected.
    if (l->IpcConnect(kPipe) == 1) return true;
    const std::int32_t error = l->IpcGetLastConnectError();
    EXPECT_TRUE(error == 231 || error == 2) << error;
    return false;
  }));
  // A successful connect resets the last error to 0.
  EXPECT_EQ(l->IpcGetLastConnectError(), 0);
  auto c = std::make_unique<PipeCommand>();
  // The command queued for the old connection was dropped with it.
  EXPECT_EQ(l->IpcPollCommand(c.get()), 0);
  // The deals and positions tables keep their contents across the reconnect.
  EXPECT_EQ(l->IpcGetDealsCount(), 2);
  EXPECT_EQ(l->IpcGetPositionsCount(), 1);

  // Waits until the program sees the new connection before sending, so this command goes to it.
  ASSERT_TRUE(eventually_true([] { return link::terminal_link_connected().load(); }));
  ASSERT_TRUE(tx_.command.try_send(proto::PipeCommand{5, 3, 0, 0, 0, 0}));
  ASSERT_TRUE(eventually_true([&] { return l->IpcPollCommand(c.get()) == 1; }));
  EXPECT_EQ(c->cmd, 3);
  // The command arrived once and no copy follows.
  EXPECT_EQ(l->IpcPollCommand(c.get()), 0);
  EXPECT_EQ(l->IpcIsConnected(), 1);
}

TEST_F(Exchange, TheProgramClosingThePipeEndsTheConnection) {
  const Library& l = connected_library();
  // The program ends its side while the library is still connected.
  server_->stop();
  EXPECT_TRUE(eventually_true([&] { return l->IpcIsConnected() == 0; }));
  auto state = std::make_unique<SimWireState>();
  // A zero record, value-initialised by make_unique; the send fails with 0 once the connection is
  // gone.
  EXPECT_EQ(l->IpcSendState(state.get()), 0);
}

// One failing connect: a label for messages, the name tried, the last error expected after it and
// the exact text expected on stderr.
struct ConnectCase {
  const char* what;
  std::u16string name;
  std::int32_t error;
  std::string error_stream;
};

// Why a connection failed, and what the error stream says about it: nothing for "no server"
// and "busy", a line for anything else.
TEST_F(Exchange, AFailedConnectTellsWhy) {
  // With its only instance taken this way, a connect to kPipe finds the pipe busy.
  auto first = link::testing::RawPeer::connect_eventually(socket());  // holds the one instance
  ASSERT_TRUE(first);
  // Waits until the server has taken the peer, so the busy case really finds the instance in use.
  ASSERT_TRUE(eventually_true([] { return link::terminal_link_connected().load(); }));
  const std::vector<ConnectCase> cases = {
      {"no server", u"\\\\.\\pipe\\Nobody", 2, ""},
      {"busy", kPipe, 231, ""},
      {"not a pipe name", u"bad/name", 123,
       "[IPC CLIENT ERROR] CreateFileW failed on pipe bad/name: Win32 error 123\n"},
  };
  for (const ConnectCase& c : cases) {
    // A fresh library for each case, so an error left by an earlier case cannot carry over.
    Library l;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(l->IpcConnect(c.name.c_str()), 0) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_stream) << c.what;
    EXPECT_EQ(l->IpcGetLastConnectError(), c.error) << c.what;
    EXPECT_EQ(l->IpcIsConnected(), 0) << c.what;
  }
}

}  // namespace
}  // namespace velmora::ipc
