// The pipe server against raw terminal peers on a real socket in a private temporary runtime
// folder. Waits are on conditions with generous limits; nothing asserts how fast anything is.
#include "link/pipe_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "link_fixture.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"
#include "raw_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::link {
namespace {

using namespace velmora::link::testing;
namespace proto = velmora::protocol;
using std::chrono::milliseconds;

constexpr const char* kPipe = "\\\\.\\pipe\\TestLink";

class PipeServer : public LinkServerTest {
 protected:
  PipeServer() : LinkServerTest("link") {}

  void TearDown() override {
    for (auto& server : servers_) server->stop();
    servers_.clear();
    LinkServerTest::TearDown();
  }

  LinkServer& start(LinkServerOptions options = {}) {
    if (options.pipe_name.empty()) options.pipe_name = kPipe;
    servers_.push_back(LinkServer::start(std::move(options), std::move(rx_)));
    return *servers_.back();
  }
  // A second server with channels of its own (kept open: a closed channel ends a connection).
  LinkServer& start_another() {
    auto [senders, receivers] = make_outbound_channels();
    other_tx_.push_back(std::move(senders));
    LinkServerOptions options;
    options.pipe_name = kPipe;
    servers_.push_back(LinkServer::start(std::move(options), std::move(receivers)));
    return *servers_.back();
  }

  bool created() { return wait_for_trace("pipe_create_ok pipe=\\\\.\\pipe\\TestLink"); }

  std::vector<OutboundSenders> other_tx_;
  std::vector<std::unique_ptr<LinkServer>> servers_;
};

proto::PipeCommand command(std::int32_t code) {
  return {7, code, 0, 0, 0, 0};
}
proto::LaunchRequest launch(std::uint64_t request_id) {
  proto::LaunchRequest r;
  r.request_id = request_id;
  return r;
}
proto::SymbolSpecMessage spec(std::uint64_t request_id) {
  proto::SymbolSpecMessage s;
  s.request_id = request_id;
  return s;
}

// Fills a channel to its capacity; the next try is refused, and the oldest comes out first.
template <class T, class Make>
void check_capacity(common::Sender<T>& tx, common::Receiver<T>& rx, std::size_t capacity,
                    Make make) {
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(tx.try_send(make(i))) << i;
  const auto refused = tx.try_send(make(capacity));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), common::SendFailure::Full);
  const auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, make(0));
}

TEST(OutboundChannels, CapacitiesInMessages) {
  auto [tx, rx] = make_outbound_channels();
  check_capacity(tx.command, rx.command, 128, [](std::size_t i) { return command(int(i)); });
  check_capacity(tx.launch_request, rx.launch_request, 32, [](std::size_t i) { return launch(i); });
  check_capacity(tx.export_request, rx.export_request, 32, [](std::size_t i) {
    proto::ExportRequest r;
    r.bytes[0] = std::uint8_t(i);
    return r;
  });
  check_capacity(tx.symbol_spec, rx.symbol_spec, 32, [](std::size_t i) { return spec(i); });
  check_capacity(tx.directive_purge, rx.directive_purge, 32,
                 [](std::size_t i) { return proto::DirectivePurge{std::int64_t(i)}; });
  check_capacity(tx.deals, rx.deals, 4, [](std::size_t i) { return DealsList(i); });
  check_capacity(tx.positions, rx.positions, 4,
                 [](std::size_t i) { return proto::build_positions_assembly(1, i, {}, {}, 0); });
  check_capacity(tx.display_list, rx.display_list, 4,
                 [](std::size_t i) { return proto::build_display_list_assembly(1, i, {}); });
  check_capacity(tx.calendar, rx.calendar, 4, [](std::size_t i) {
    return proto::CalendarSnapshot{1, i, 0, {}};
  });
}

TEST_F(PipeServer, ServesOneTerminalAtATimeWithAKeepAliveEachSecond) {
  start();
  ASSERT_TRUE(created());
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [terminal, err] = RawPeer::connect(socket());
  ASSERT_TRUE(terminal) << std::strerror(err);
  const auto began = std::chrono::steady_clock::now();
  // With nothing queued, the first frame is a keep-alive; then one comes each second.
  for (int i = 0; i < 3; ++i) {
    const auto frame = terminal->read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 3);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(1800));
  EXPECT_TRUE(terminal_link_connected().load());
  EXPECT_TRUE(wait_for_trace("client_connected pipe=\\\\.\\pipe\\TestLink"));

  // A second terminal is refused while the first is served.
  auto [second, second_err] = RawPeer::connect(socket());
  EXPECT_FALSE(second);
  EXPECT_EQ(second_err, ECONNREFUSED);

  terminal->hang_up();
  EXPECT_TRUE(wait_for_trace("client_disconnected reason=eof"));
  EXPECT_TRUE(eventually([] { return !terminal_link_connected().load(); }));
  auto next = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(next);
  const auto frame = next->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 3);
}

// Messages queued before a terminal connects wait for it, and go out in the fixed order of the
// channels, each list transfer in one piece, before the keep-alive and before anything the
// terminal sent is read.
TEST_F(PipeServer, ChannelsAreServedInTheirOrderBeforeTheKeepAliveAndTheRead) {
  current_session_id().store(31);
  deals_snapshot_revision().store(0);
  const std::vector<proto::PositionItem> items(33, proto::PositionItem{1, 0, 1.0, 0, 0, 0, 1, 0});
  const std::vector<proto::DisplayItem> lines(1, proto::DisplayItem{9, 1.0, 0, 0, 1, 0, "x"});
  ASSERT_TRUE(tx_.calendar.try_send(proto::CalendarSnapshot{31, 1, 0, {}}));
  ASSERT_TRUE(tx_.display_list.try_send(proto::build_display_list_assembly(31, 2, lines)));
  ASSERT_TRUE(tx_.positions.try_send(proto::build_positions_assembly(31, 2, items, {}, 0)));
  ASSERT_TRUE(tx_.positions.try_send(PositionsTransfer{}));  // empty: nothing is written
  ASSERT_TRUE(tx_.deals.try_send(DealsList(1)));
  ASSERT_TRUE(tx_.directive_purge.try_send(proto::DirectivePurge{5}));
  ASSERT_TRUE(tx_.export_request.try_send(proto::ExportRequest{}));
  ASSERT_TRUE(tx_.command.try_send(command(4)));
  ASSERT_TRUE(tx_.command.try_send(command(21)));
  // A launch request and its symbol spec left from a launch whose terminal went away.
  ASSERT_TRUE(tx_.symbol_spec.try_send(spec(1)));
  ASSERT_TRUE(tx_.launch_request.try_send(launch(1)));
  std::vector<std::uint16_t> order = {1, 1, 6, 32, 34, 38, 39, 39, 40, 41, 42, 43, 37, 3};
  std::size_t channel_bytes = 0;
  for (std::uint16_t kind : order) channel_bytes += 4 + *proto::fixed_payload_size(kind);

  start();
  ASSERT_TRUE(created());
  ::testing::internal::CaptureStderr();
  // Launch messages sent while the terminal is connected go out between the commands and
  // the export request.
  on_trace([&](std::string_view line) {
    if (!line.starts_with("client_connected")) return;
    EXPECT_TRUE(tx_.launch_request.try_send(launch(2)));
    EXPECT_TRUE(tx_.symbol_spec.try_send(spec(2)));
  });
  order.insert(order.begin() + 2, {44, 5});
  channel_bytes += 4 + proto::kSymbolSpecSize + 4 + proto::kLaunchRequestSize;
  auto [terminal, err] = RawPeer::connect(socket());
  ASSERT_TRUE(terminal) << std::strerror(err);
  // The terminal speaks at once; by the time its state is taken, every queued frame (and the
  // keep-alive) has been written to it.
  // Read once the observer has run: the state is listed as emitted a moment before that.
  std::atomic<std::int64_t> written_before_read{-1};
  on_emit([&] { written_before_read = static_cast<std::int64_t>(terminal->unread()); });
  ASSERT_TRUE(terminal->send(proto::encode_frame(proto::SimWireState{})));

  ASSERT_TRUE(eventually([&] { return written_before_read.load() >= 0; }));
  EXPECT_EQ(emitted().size(), 1u);
  EXPECT_EQ(written_before_read.load(), static_cast<std::int64_t>(channel_bytes));
  std::vector<std::uint16_t> kinds;
  std::optional<Frame> deals;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto frame = terminal->read_frame();
    ASSERT_TRUE(frame) << "frame " << i;
    kinds.push_back(frame->kind);
    if (frame->kind == 34) deals = frame;
    if (frame->kind == 5) {
      EXPECT_EQ(proto::decode_launch_request(
                    std::span<const std::uint8_t, proto::kLaunchRequestSize>(frame->payload))
                    .request_id,
                2u);
    }
  }
  EXPECT_EQ(kinds, order);
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err_text.find("[IPC PERF] cmd=4 T2 pipe_write_us="), std::string::npos) << err_text;
  EXPECT_NE(err_text.find("[IPC PERF] cmd=21 T2 pipe_write_us="), std::string::npos) << err_text;
  ASSERT_TRUE(deals);
  const auto head = proto::decode_deals_head(
      std::span<const std::uint8_t, proto::kDealsSnapshotSize>(deals->payload));
  EXPECT_EQ(head, (proto::DealsSnapshotHead{31, 1, 1}));
}

// At a disconnect the terminal cells are emptied and what was queued for that terminal is
// dropped, except calendar snapshots; the name is not served again before the pause is over.
TEST_F(PipeServer, ADisconnectClearsTheTerminalCellsAndKeepsOnlyCalendarSnapshots) {
  start();
  ASSERT_TRUE(created());
  auto terminal = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(terminal);
  proto::TerminalInput input;
  input.kind = 3;
  input.code = 13;
  ASSERT_TRUE(
      terminal->send(cat({proto::encode_frame(proto::SimWireState{88}),
                          proto::encode_frame(proto::LaunchAck{1, 88, 0, {}, ""}),
                          proto::encode_frame(proto::ExportAck{}), proto::encode_frame(input)})));
  ASSERT_TRUE(eventually([] {
    return terminal_input_queue().size() == 1 && export_ack_slot().load().value().has_value();
  }));
  EXPECT_EQ(current_session_id().load(), 88u);
  EXPECT_TRUE(launch_ack_slot().load().value().has_value());

  // Sent while the connection ends: the command and the deals go, the calendar stays.
  std::atomic<int> refused_during_pause{-1};
  on_trace([&](std::string_view line) {
    if (!line.starts_with("client_disconnected")) return;
    EXPECT_TRUE(tx_.command.try_send(command(1)));
    EXPECT_TRUE(tx_.deals.try_send(DealsList{}));
    EXPECT_TRUE(tx_.calendar.try_send(proto::CalendarSnapshot{1, 9, 0, {}}));
    refused_during_pause = RawPeer::connect(socket()).second;
  });
  terminal->hang_up();
  ASSERT_TRUE(wait_for_trace("client_disconnected reason=eof"));
  EXPECT_TRUE(eventually([] { return !terminal_link_connected().load(); }));
  EXPECT_EQ(refused_during_pause.load(), ECONNREFUSED);
  EXPECT_EQ(current_session_id().load(), 0u);
  EXPECT_FALSE(latest_terminal_state().load().value());
  EXPECT_FALSE(launch_ack_slot().load().value());
  EXPECT_FALSE(export_ack_slot().load().value());
  EXPECT_EQ(terminal_input_queue().size(), 0u);

  auto next = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(next);
  const auto first = next->read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 37);
  EXPECT_EQ(proto::decode_calendar_snapshot(
                std::span<const std::uint8_t, proto::kCalendarSnapshotSize>(first->payload))
                .revision,
            9u);
  const auto second = next->read_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, 3);
}

TEST_F(PipeServer, RefusesAPeerOfAnotherUser) {
  std::atomic<int> accepted{0};
  LinkServerOptions options;
  options.peer_uid = [&](int fd) -> std::optional<uid_t> {
    // The first peer poses as another user; later ones are read for real.
    return accepted++ == 0 ? std::optional<uid_t>(4242) : socket_peer_uid(fd);
  };
  start(std::move(options));
  ASSERT_TRUE(created());
  ::testing::internal::CaptureStderr();
  auto [stranger, err] = RawPeer::connect(socket());
  ASSERT_TRUE(stranger) << std::strerror(err);
  stranger->send(proto::encode_frame(proto::SimWireState{666}));
  EXPECT_TRUE(stranger->closed_by_server());
  auto own = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(own);
  const auto frame = own->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[IPC] refused a client of another user (uid 4242)\n");
  EXPECT_EQ(count_trace("client_connected pipe=\\\\.\\pipe\\TestLink"), 1u);
  EXPECT_EQ(current_session_id().load(), 0u);  // nothing the stranger sent was taken
  EXPECT_TRUE(emitted().empty());
}

// The lock beside the socket keeps the name with its first holder: another server retries and
// leaves the holder's socket alone until the holder is gone.
TEST_F(PipeServer, AnotherServerCannotTakeTheNameOrRemoveTheSocket) {
  LinkServer& first = start();
  ASSERT_TRUE(created());
  struct stat before {};
  ASSERT_EQ(::lstat(socket().c_str(), &before), 0);

  ::testing::internal::CaptureStderr();
  start_another();
  const std::string taken =
      "pipe_create_err error=" + socket().string() + " is in use by another process";
  ASSERT_TRUE(eventually([&] { return count_trace(taken) >= 2; }));
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err_text.starts_with("[IPC] pipe create failed: " + socket().string() +
                                   " is in use by another process - retrying\n"))
      << err_text;

  struct stat after {};
  ASSERT_EQ(::lstat(socket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto terminal = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(terminal->read_frame());
  EXPECT_EQ(count_trace("pipe_create_ok pipe=\\\\.\\pipe\\TestLink"), 1u);

  // Once the holder is gone, the other server takes the name over.
  terminal->hang_up();
  ASSERT_TRUE(wait_for_trace("client_disconnected reason=eof"));
  first.stop();
  EXPECT_TRUE(
      eventually([&] { return count_trace("pipe_create_ok pipe=\\\\.\\pipe\\TestLink") >= 2; }));
  auto next = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->read_frame());
}

// A frame that went out only in part is never followed by another frame on the same
// connection: the write error ends it, and the next terminal starts on a frame boundary.
TEST_F(PipeServer, AWriteCutShortEndsTheConnection) {
  const std::vector<proto::PositionItem> items(1000, proto::PositionItem{1, 0, 1, 0, 0, 0, 1, 0});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tx_.positions.try_send(proto::build_positions_assembly(1, i, items, {}, 0)));
  }
  start();
  ASSERT_TRUE(created());
  auto terminal = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(terminal);
  // The terminal reads nothing: the server is held inside a transfer once the socket is full.
  std::size_t last = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = terminal->unread();
    const bool settled = now > 0 && now == last;
    last = now;
    ::usleep(50'000);
    return settled;
  }));
  const std::size_t transfer = 34 * (4 + proto::kPositionsFrameSize);
  ASSERT_LT(last, 4 * transfer) << "the test needs the socket to fill";
  terminal->close();
  ASSERT_TRUE(wait_for_trace("client_disconnected reason=write_err"));

  auto next = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(next);
  const auto frame = next->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 3);
}

// A terminal that stops reading holds the server inside a frame's write only up to the limit:
// then the connection ends as for a failed write, and the next terminal is served (its state
// taken) at once instead of when the silent one reads again.
TEST_F(PipeServer, AFrameNotWrittenWithinTheLimitEndsTheConnection) {
  const std::vector<proto::PositionItem> items(1000, proto::PositionItem{1, 0, 1, 0, 0, 0, 1, 0});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tx_.positions.try_send(proto::build_positions_assembly(1, i, items, {}, 0)));
  }
  LinkServerOptions options;
  options.timings.frame_write = milliseconds(300);
  start(std::move(options));
  ASSERT_TRUE(created());
  auto silent = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(silent);
  // It stays connected and reads nothing.
  ASSERT_TRUE(wait_for_trace("client_disconnected reason=write_err"));
  EXPECT_LT(silent->unread(), 4 * 34 * (4 + proto::kPositionsFrameSize))
      << "the test needs the socket to fill";

  auto next = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(next);
  const auto frame = next->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 3);
  proto::SimWireState state;
  state.session_id = 41;
  ASSERT_TRUE(next->send(proto::encode_frame(state)));
  EXPECT_TRUE(eventually([this] { return emitted().size() == 1; }));
}

// A failed connection (an accept that fails, or a peer whose user cannot be read) waits like
// a failed creation before the name is served again: a failure that persists must not become
// a busy loop.
TEST_F(PipeServer, AFailedConnectionPausesBeforeTheNextInstance) {
  std::atomic<int> unreadable{2};
  LinkServerOptions options;
  options.peer_uid = [&](int fd) -> std::optional<uid_t> {
    if (unreadable.load() > 0) {
      --unreadable;
      return std::nullopt;
    }
    return socket_peer_uid(fd);
  };
  start(std::move(options));
  ASSERT_TRUE(created());
  std::vector<std::chrono::steady_clock::time_point> created_at;
  std::mutex mutex;
  on_trace([&](std::string_view line) {
    if (!line.starts_with("pipe_create_ok")) return;
    std::lock_guard lock(mutex);
    created_at.push_back(std::chrono::steady_clock::now());
  });
  ::testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto connected_at = std::chrono::steady_clock::now();
    auto terminal = RawPeer::connect_eventually(socket());
    ASSERT_TRUE(terminal);
    EXPECT_TRUE(terminal->closed_by_server());
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return created_at.size() == static_cast<std::size_t>(attempt + 1);
    }));
    std::lock_guard lock(mutex);
    EXPECT_GE(created_at.back() - connected_at, milliseconds(150));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[IPC] refused a client whose user cannot be read\n"
            "[IPC] refused a client whose user cannot be read\n");
  auto terminal = RawPeer::connect_eventually(socket());
  ASSERT_TRUE(terminal);
  const auto frame = terminal->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 3);
  EXPECT_EQ(count_trace("client_connected pipe=\\\\.\\pipe\\TestLink"), 1u);
}

TEST_F(PipeServer, ASecondStartOfTheProgramsServerDoesNothing) {
  const std::string pipe = (runtime_.path() / "Program.sock").string();
  ASSERT_TRUE(start_ipc_server_task(pipe));
  auto* const sender = command_sender().get();
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(calendar_sender().get(), nullptr);
  EXPECT_FALSE(start_ipc_server_task(pipe));
  EXPECT_EQ(command_sender().get(), sender);
  EXPECT_TRUE(wait_for_trace("pipe_create_ok pipe=" + pipe));
  EXPECT_EQ(count_trace("pipe_create_ok pipe=" + pipe), 1u);
  // Its terminal is served through the published senders.
  auto terminal = RawPeer::connect_eventually(pipe);
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(sender->try_send(proto::PipeCommand{1, 2, 0, 0, 0, 0}));
  std::optional<Frame> frame;
  do {
    frame = terminal->read_frame();
  } while (frame && frame->kind == 3);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 1);
  // It is back at its socket (in a folder about to go) before the test ends, and waits there.
  terminal->hang_up();
  EXPECT_TRUE(wait_for_trace("client_disconnected reason=eof"));
  EXPECT_TRUE(eventually([&] { return count_trace("pipe_create_ok pipe=" + pipe) == 2; }));
}

}  // namespace
}  // namespace velmora::link
