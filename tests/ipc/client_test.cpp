// The connection rules of the client on pipes under the test's control: why a connect failed
// and what it printed, a reader that cannot start, sends that meet a busy connection record,
// writes that fail in each way, and old readers against newer connections.
#include "client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fake_pipe.hpp"
#include "library.hpp"
#include "protocol/records.hpp"

namespace velmora::ipc {
namespace {

using namespace velmora::ipc::testing;
namespace proto = velmora::protocol;
using std::chrono::milliseconds;

std::shared_ptr<Client> make_client(FakeOpener& opener, ClientOptions options = {}) {
  options.opener = opener.opener();
  return Client::create(std::move(options));
}

FakePipe::Bytes command_frame(std::uint64_t session) {
  return proto::encode_frame(proto::PipeCommand{session, 2, 0, 0, 0, 0});
}

std::vector<std::uint64_t> polled(Client& client) {
  std::vector<std::uint64_t> out;
  std::array<std::uint8_t, proto::kPipeCommandSize> record{};
  while (client.inbound().poll_command(record)) out.push_back(proto::le::get_u64(record.data()));
  return out;
}

const std::array<std::uint8_t, proto::kSimWireStateSize> kState{};

struct ConnectCase {
  const char* what;
  std::vector<std::variant<std::int32_t, bool>> opens;  // an error, or true for a pipe
  ConnectOutcome outcome;
  std::int32_t last_error;
  std::string error_stream;
};

TEST(ClientConnect, TellsWhyAConnectFailedAndPrintsOnlyTheUnexpected) {
  const std::vector<ConnectCase> cases = {
      {"no server", {2}, ConnectOutcome::Failed, 2, ""},
      {"access denied",
       {5},
       ConnectOutcome::Failed,
       5,
       "[IPC CLIENT ERROR] CreateFileW failed on pipe \\\\.\\pipe\\ZelkSimController: Win32 "
       "error 5\n"},
      {"busy, then free", {231, true}, ConnectOutcome::Connected, 0, ""},
      {"busy, still busy", {231, 231}, ConnectOutcome::Failed, 231, ""},
      {"busy, then gone", {231, 2}, ConnectOutcome::Failed, 2, ""},
      {"busy, then another error",
       {231, 5},
       ConnectOutcome::Failed,
       5,
       "[IPC CLIENT ERROR] Pipe retry failed with Win32 error 5\n"},
      {"opened, but its events could not be made", {0}, ConnectOutcome::Failed, 0, ""},
      {"busy, then opened without events", {231, 0}, ConnectOutcome::Failed, 231, ""},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOpener opener;
    for (const auto& open : c.opens) {
      if (std::holds_alternative<bool>(open)) {
        opener.then(std::shared_ptr<Pipe>(std::make_shared<FakePipe>()));
      } else {
        opener.then(std::get<std::int32_t>(open));
      }
    }
    auto client = make_client(opener);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client->ipc_client_connect(""), c.outcome);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_stream);
    EXPECT_EQ(client->last_connect_error(), c.last_error);
    EXPECT_EQ(client->connected(), c.outcome == ConnectOutcome::Connected);
    EXPECT_EQ(opener.waits(), c.opens.size() > 1 ? 1 : 0);
    // An empty name is the program's pipe.
    for (const std::string& name : opener.opened()) {
      EXPECT_EQ(name, "\\\\.\\pipe\\ZelkSimController");
    }
    client->ipc_client_disconnect();
  }
}

// A reader that cannot be started must not leave a connection that looks alive with nothing
// reading it: the pipe is given up and the flag is down.
TEST(ClientConnect, AReaderThatCannotStartLeavesNoConnection) {
  FakeOpener opener;
  auto pipe = std::make_shared<FakePipe>();
  std::weak_ptr<FakePipe> watched = pipe;
  opener.then(std::shared_ptr<Pipe>(std::move(pipe)));
  opener.then(std::shared_ptr<Pipe>(std::make_shared<FakePipe>()));
  bool fail = true;
  ClientOptions options;
  options.start_thread = [&fail](std::function<void()> body) -> std::unique_ptr<ReaderThread> {
    if (fail)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return start_platform_thread(std::move(body));
  };
  auto client = make_client(opener, options);

  EXPECT_EQ(client->ipc_client_connect("\\\\.\\pipe\\X"), ConnectOutcome::Fault);
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->ipc_client_is_connected());
  EXPECT_FALSE(client->ipc_client_send_state(kState));
  EXPECT_TRUE(watched.expired()) << "the pipe of the failed connection is still held";

  fail = false;
  EXPECT_EQ(client->ipc_client_connect("\\\\.\\pipe\\X"), ConnectOutcome::Connected);
  EXPECT_TRUE(client->ipc_client_is_connected());
  client->ipc_client_disconnect();
}

// A probe, connect or teardown holds the connection record for a moment; a send waits for it
// rather than failing, but not for long.
TEST(ClientWrite, ASendWaitsBrieflyForABusyConnectionRecord) {
  struct Case {
    const char* what;
    milliseconds held;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"held for a moment", milliseconds(20), true},
      {"held far beyond the wait", milliseconds(1500), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOpener opener;
    auto pipe = std::make_shared<FakePipe>();
    opener.then(std::shared_ptr<Pipe>(pipe));
    ClientOptions options;
    options.timings.lock_wait = milliseconds(500);
    auto client = make_client(opener, options);
    ASSERT_EQ(client->ipc_client_connect(""), ConnectOutcome::Connected);

    std::atomic<bool> holding{false};
    std::thread holder([&] {
      auto lock = client->hold_connection_lock_for_testing();
      holding = true;
      std::this_thread::sleep_for(c.held);
    });
    while (!holding) std::this_thread::yield();
    EXPECT_EQ(client->ipc_client_send_state(kState), c.sent);
    holder.join();
    EXPECT_EQ(pipe->written().size(), c.sent ? 1u : 0u);
    EXPECT_TRUE(client->connected());
    client->ipc_client_disconnect();
  }
}

// What each way a write can end does to the result and to the connection. A frame cut short
// ends the connection: the program would take the next frames' bytes as its payload.
TEST(ClientWrite, EachWriteOutcomeAndTheConnection) {
  struct Case {
    WriteOutcome outcome;
    bool sent;
    bool still_connected;
  };
  const std::vector<Case> cases = {
      {WriteOutcome::Written, true, true},  {WriteOutcome::TimedOut, false, true},
      {WriteOutcome::Failed, false, true},  {WriteOutcome::Partial, false, false},
      {WriteOutcome::Broken, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    FakeOpener opener;
    auto pipe = std::make_shared<FakePipe>();
    pipe->set_write_outcome(c.outcome);
    opener.then(std::shared_ptr<Pipe>(pipe));
    auto client = make_client(opener);
    ASSERT_EQ(client->ipc_client_connect(""), ConnectOutcome::Connected);
    pipe->feed(command_frame(1));
    ASSERT_TRUE(eventually_true(
        [&] { return client->inbound().queued(proto::FrameKind::PipeCommand) == 1; }));

    EXPECT_EQ(client->ipc_client_send_state(kState), c.sent);
    EXPECT_EQ(client->connected(), c.still_connected);
    EXPECT_EQ(pipe->cancelled(), !c.still_connected);
    // A dropped connection takes its queued records with it.
    EXPECT_EQ(client->inbound().queued(proto::FrameKind::PipeCommand), c.still_connected ? 1u : 0u);
    ASSERT_EQ(pipe->written().size(), 1u);
    EXPECT_EQ(pipe->written()[0].size(), 4 + proto::kSimWireStateSize);
    client->ipc_client_disconnect();
  }
}

TEST(ClientWrite, TelemetryIsAFrameOfItsUtf8Length) {
  FakeOpener opener;
  auto pipe = std::make_shared<FakePipe>();
  opener.then(std::shared_ptr<Pipe>(pipe));
  auto client = make_client(opener);
  ASSERT_EQ(client->ipc_client_connect(""), ConnectOutcome::Connected);
  EXPECT_FALSE(client->ipc_client_send_telemetry(""));
  EXPECT_TRUE(client->ipc_client_send_telemetry("h\xC3\xA9"));
  ASSERT_EQ(pipe->written().size(), 1u);
  EXPECT_EQ(pipe->written()[0], (FakePipe::Bytes{0x53, 0x5A, 2, 0, 3, 0, 0, 0, 'h', 0xC3, 0xA9}));
  client->ipc_client_disconnect();
}

// A reconnect ends the old reader; it wakes up late, finds a newer generation and touches
// nothing: neither the new connection nor the queues.
TEST(ClientLifecycle, AnOldReaderLeavesTheNewConnectionAlone) {
  FakeOpener opener;
  auto old_pipe = std::make_shared<FakePipe>();
  auto new_pipe = std::make_shared<FakePipe>();
  std::weak_ptr<FakePipe> old_watched = old_pipe;
  opener.then(std::shared_ptr<Pipe>(old_pipe));
  opener.then(std::shared_ptr<Pipe>(new_pipe));
  auto client = make_client(opener);
  ASSERT_EQ(client->ipc_client_connect(""), ConnectOutcome::Connected);
  old_pipe->feed(command_frame(1));
  ASSERT_TRUE(eventually_true(
      [&] { return client->inbound().queued(proto::FrameKind::PipeCommand) == 1; }));

  ASSERT_EQ(client->ipc_client_connect(""), ConnectOutcome::Connected);
  EXPECT_TRUE(old_pipe->cancelled());
  EXPECT_EQ(client->inbound().queued(proto::FrameKind::PipeCommand), 0u);  // emptied
  old_pipe->feed(command_frame(2));  // too late: nobody reads the old pipe any more
  old_pipe->end();
  old_pipe.reset();
  EXPECT_TRUE(eventually_true([&] { return old_watched.expired(); }))
      << "the old pipe is still held after its reader ended";

  new_pipe->feed(command_frame(3));
  ASSERT_TRUE(eventually_true(
      [&] { return client->inbound().queued(proto::FrameKind::PipeCommand) == 1; }));
  EXPECT_EQ(polled(*client), std::vector<std::uint64_t>{3});
  EXPECT_TRUE(client->ipc_client_is_connected());
  client->ipc_client_disconnect();
}

TEST(ClientLifecycle, AStreamThatEndsOrAProbeThatFindsItDeadDropsTheConnection) {
  for (const bool by_probe : {false, true}) {
    SCOPED_TRACE(by_probe ? "probe" : "reader");
    FakeOpener opener;
    auto pipe = std::make_shared<FakePipe>();
    opener.then(std::shared_ptr<Pipe>(pipe));
    auto client = make_client(opener);
    ASSERT_EQ(client->ipc_client_connect(""), ConnectOutcome::Connected);
    pipe->feed(command_frame(1));
    ASSERT_TRUE(eventually_true(
        [&] { return client->inbound().queued(proto::FrameKind::PipeCommand) == 1; }));
    if (by_probe) {
      pipe->set_probe_outcome(ProbeOutcome::Dead);
      EXPECT_FALSE(client->ipc_client_is_connected());
      EXPECT_FALSE(client->connected());
    } else {
      pipe->end();
      EXPECT_TRUE(eventually_true([&] { return !client->connected(); }));
      EXPECT_FALSE(client->ipc_client_is_connected());
    }
    EXPECT_TRUE(pipe->cancelled());
    EXPECT_EQ(client->inbound().queued(proto::FrameKind::PipeCommand), 0u);
    client->ipc_client_disconnect();
  }
}

// IpcDisconnect waits for the reader; one that does not finish in time is left behind with a
// line on the error stream.
TEST(ClientLifecycle, DisconnectWaitsForTheReaderOrLeavesItDetached) {
  struct StuckThread : ReaderThread {
    explicit StuckThread(std::unique_ptr<ReaderThread> real) : real_(std::move(real)) {}
    bool wait_finished(milliseconds) override { return false; }
    std::unique_ptr<ReaderThread> real_;
  };
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck" : "finishing");
    FakeOpener opener;
    opener.then(std::shared_ptr<Pipe>(std::make_shared<FakePipe>()));
    ClientOptions options;
    options.start_thread = [stuck](std::function<void()> body) -> std::unique_ptr<ReaderThread> {
      auto real = start_platform_thread(std::move(body));
      if (!stuck) return real;
      return std::make_unique<StuckThread>(std::move(real));
    };
    auto client = make_client(opener, options);
    ASSERT_EQ(client->ipc_client_connect(""), ConnectOutcome::Connected);
    ::testing::internal::CaptureStderr();
    client->ipc_client_disconnect();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              stuck ? "[IPC] reader did not exit within 500ms; leaving detached\n" : "");
    EXPECT_FALSE(client->connected());
    ::testing::internal::CaptureStderr();
    client->ipc_client_disconnect();  // nothing left to wait for
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace velmora::ipc
