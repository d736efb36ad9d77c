// The link's loopback TCP door against raw terminal peers: the endpoint file, the secret shown
// first, one terminal at a time across both doors, and what a connection without the secret
// gets (nothing). Waits are on conditions with generous limits.
#include "link/tcp_door.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "link/pipe_server.hpp"
#include "link_fixture.hpp"
#include "protocol/link_endpoint.hpp"
#include "raw_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::link {
namespace {

using namespace velmora::link::testing;
namespace proto = velmora::protocol;
using std::chrono::milliseconds;

constexpr const char* kPipe = "\\\\.\\pipe\\TestLink";

class TcpDoorTest : public LinkServerTest {
 protected:
  TcpDoorTest() : LinkServerTest("door") {}

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    LinkServerTest::TearDown();
  }

  // Starts the server and waits for its door; the endpoint as the file gives it.
  proto::LinkEndpoint start(milliseconds secret_wait = milliseconds(3000)) {
    LinkServerOptions options;
    options.pipe_name = kPipe;
    options.timings.secret_wait = secret_wait;
    server_ = LinkServer::start(std::move(options), std::move(rx_));
    EXPECT_TRUE(eventually([&] { return server_->tcp_port() != 0; }));
    const auto endpoint = proto::parse_endpoint(file_text(endpoint_file()));
    EXPECT_TRUE(endpoint);
    return endpoint.value_or(proto::LinkEndpoint{});
  }

  std::filesystem::path endpoint_file() const { return runtime_.path() / "TestLink.endpoint"; }

  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A TCP terminal that showed `secret`, with companion's one-byte answer (none when it closed
  // without one).
  struct Knock {
    std::optional<RawPeer> peer;
    std::optional<std::uint8_t> answer;
  };
  static Knock knock(const proto::LinkEndpoint& endpoint, const Bytes& secret) {
    auto [peer, err] = RawPeer::connect_tcp(endpoint.port);
    EXPECT_TRUE(peer) << std::strerror(err);
    if (!peer) return {};
    if (!secret.empty()) {
      EXPECT_TRUE(peer->send(secret));
    }
    auto answer = peer->read_exact(1);
    return {std::move(peer), answer ? std::optional<std::uint8_t>((*answer)[0]) : std::nullopt};
  }
  static Bytes bytes_of(const proto::LinkSecret& secret) { return {secret.begin(), secret.end()}; }

  std::unique_ptr<LinkServer> server_;
};

TEST(LinkEndpointForm, ParsesOnlyTheFormItWrites) {
  proto::LinkEndpoint endpoint{41873, {}};
  for (std::size_t i = 0; i < endpoint.secret.size(); ++i) endpoint.secret[i] = std::uint8_t(i * 9);
  const std::string written = proto::format_endpoint(endpoint);
  const std::string hex = written.substr(written.find("secret=") + 7, 64);
  const auto read = proto::parse_endpoint(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->port, 41873);
  EXPECT_EQ(read->secret, endpoint.secret);
  EXPECT_TRUE(proto::parse_endpoint("port=1\r\nsecret=" + hex + "\r\n"));  // edited on Windows

  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"port 0", "port=0\nsecret=" + hex + "\n"},
      {"port past 65535", "port=65536\nsecret=" + hex + "\n"},
      {"leading zero", "port=080\nsecret=" + hex + "\n"},
      {"signed port", "port=+80\nsecret=" + hex + "\n"},
      {"short secret", "port=80\nsecret=" + hex.substr(1) + "\n"},
      {"not hex", "port=80\nsecret=" + hex.substr(1) + "g\n"},
      {"no final newline", "port=80\nsecret=" + hex},
      {"a line more", "port=80\nsecret=" + hex + "\nextra=1\n"},
      {"lines swapped", "secret=" + hex + "\nport=80\n"},
      {"empty", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(proto::parse_endpoint(c.text)) << c.what;
}

TEST(LinkEndpointForm, ComparesWholeSecrets) {
  proto::LinkSecret a{};
  a.fill(7);
  proto::LinkSecret b = a;
  EXPECT_TRUE(proto::same_secret(a, b.data()));
  for (const std::size_t at : {std::size_t{0}, std::size_t{17}, proto::kSecretBytes - 1}) {
    b = a;
    b[at] ^= 0x80;
    EXPECT_FALSE(proto::same_secret(a, b.data())) << at;
  }
}

// The endpoint file is private, names the listening port and a fresh secret, and goes when the
// server does.
TEST_F(TcpDoorTest, WritesAPrivateEndpointFileAndRemovesItAtTheEnd) {
  const proto::LinkEndpoint endpoint = start();
  EXPECT_EQ(server_->endpoint_file(), endpoint_file());
  struct stat st {};
  ASSERT_EQ(::lstat(endpoint_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(endpoint.port, server_->tcp_port());
  EXPECT_NE(endpoint.secret, proto::LinkSecret{});
  // Only the two files of the link and the socket: no temporary name left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(runtime_.path())) {
    ++files;
  }
  EXPECT_EQ(files, 3u);  // TestLink.sock, TestLink.lock, TestLink.endpoint

  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
  auto [late, err] = RawPeer::connect_tcp(endpoint.port);
  EXPECT_FALSE(late);
  EXPECT_EQ(err, ECONNREFUSED);
}

// A terminal that shows the secret is served exactly as one on the socket: the acceptance,
// then a keep-alive first, frames both ways, and the end of its stream ends the connection.
TEST_F(TcpDoorTest, ATerminalWithTheSecretIsServedLikeOneOnTheSocket) {
  const proto::LinkEndpoint endpoint = start();
  Knock terminal = knock(endpoint, bytes_of(endpoint.secret));
  ASSERT_TRUE(terminal.answer);
  EXPECT_EQ(*terminal.answer, proto::kDoorAccepted);
  auto frame = terminal.peer->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 3);
  EXPECT_TRUE(wait_for_trace("client_connected pipe=\\\\.\\pipe\\TestLink"));
  EXPECT_TRUE(terminal_link_connected().load());

  ASSERT_TRUE(tx_.command.try_send(proto::PipeCommand{7, 2, 0, 0, 0, 0}));
  do {
    frame = terminal.peer->read_frame();
    ASSERT_TRUE(frame);
  } while (frame->kind == 3);
  EXPECT_EQ(frame->kind, static_cast<std::uint16_t>(proto::FrameKind::PipeCommand));
  proto::SimWireState state;
  state.session_id = 4242;
  ASSERT_TRUE(terminal.peer->send(proto::encode_frame(state)));
  EXPECT_TRUE(eventually([] { return current_session_id().load() == 4242; }));

  // One terminal at a time, whichever door the second one knocks at.
  Knock second = knock(endpoint, bytes_of(endpoint.secret));
  ASSERT_TRUE(second.answer);
  EXPECT_EQ(*second.answer, proto::kDoorBusy);
  EXPECT_TRUE(second.peer->closed_by_server());
  auto [on_socket, err] = RawPeer::connect(socket());
  EXPECT_FALSE(on_socket);
  EXPECT_EQ(err, ECONNREFUSED);

  terminal.peer->hang_up();
  EXPECT_TRUE(wait_for_trace("client_disconnected reason=eof"));
  EXPECT_TRUE(eventually([] { return !terminal_link_connected().load(); }));
  // The door stays at its port: the next terminal needs no new file.
  std::optional<std::uint8_t> answer;
  ASSERT_TRUE(eventually([&] {
    Knock next = knock(endpoint, bytes_of(endpoint.secret));
    answer = next.answer;
    return answer == proto::kDoorAccepted;
  }));
}

// Without the right secret in time a connection gets not a byte, and the link is untouched.
TEST_F(TcpDoorTest, AConnectionWithoutTheSecretIsClosedWithoutAByte) {
  const proto::LinkEndpoint endpoint = start(milliseconds(300));
  Bytes wrong = bytes_of(endpoint.secret);
  wrong.back() ^= 1;
  const struct {
    const char* what;
    Bytes shown;
  } cases[] = {
      {"wrong secret", wrong},
      {"part of the secret, then silence", Bytes(wrong.begin(), wrong.begin() + 16)},
      {"nothing", {}},
      {"a link frame instead", proto::encode_frame(proto::SimWireState{666})},
  };
  for (const auto& c : cases) {
    Knock k = knock(endpoint, c.shown);
    EXPECT_FALSE(k.answer) << c.what;
    EXPECT_EQ(k.peer->unread(), 0u) << c.what;
  }
  EXPECT_FALSE(terminal_link_connected().load());
  EXPECT_EQ(count_trace("client_connected pipe=\\\\.\\pipe\\TestLink"), 0u);
  EXPECT_EQ(current_session_id().load(), 0u);

  // The door still takes the right terminal.
  Knock terminal = knock(endpoint, bytes_of(endpoint.secret));
  ASSERT_TRUE(terminal.answer);
  EXPECT_EQ(*terminal.answer, proto::kDoorAccepted);
}

// Silent connections beyond the door's bound push out the oldest, so a flood of them cannot
// keep the terminal out.
TEST_F(TcpDoorTest, AFloodOfSilentConnectionsDoesNotKeepTheTerminalOut) {
  const proto::LinkEndpoint endpoint = start(milliseconds(60000));
  std::vector<RawPeer> silent;
  for (std::size_t i = 0; i < 3 * TcpDoor::kMaxPending; ++i) {
    auto [peer, err] = RawPeer::connect_tcp(endpoint.port);
    ASSERT_TRUE(peer) << std::strerror(err);
    silent.push_back(std::move(*peer));
  }
  Knock terminal = knock(endpoint, bytes_of(endpoint.secret));
  ASSERT_TRUE(terminal.answer);
  EXPECT_EQ(*terminal.answer, proto::kDoorAccepted);
  // The first of them were closed to make room.
  EXPECT_TRUE(silent.front().closed_by_server(milliseconds(5000)));
}

}  // namespace
}  // namespace velmora::link
