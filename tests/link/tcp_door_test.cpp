// The link's loopback TCP door against raw terminal peers: the endpoint file, the handshake in
// which both ends prove the secret without sending it, one terminal at a time across both
// doors, and what a connection without the right proof gets (nothing of the link). Waits are on
// conditions with generous limits.
#include "link/tcp_door.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "link/door_proof.hpp"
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

  // One handshake seen from the terminal's side, step by step.
  struct Handshake {
    std::optional<RawPeer> peer;
    proto::DoorNonce terminal{};
    proto::DoorNonce program{};
    Bytes program_proof;  // as received
    // Connects and sends `terminal` (a fresh nonce unless given); true when the program's
    // reply came.
    bool open(std::uint16_t port, std::optional<proto::DoorNonce> nonce = std::nullopt) {
      auto [connected, err] = RawPeer::connect_tcp(port);
      EXPECT_TRUE(connected) << std::strerror(err);
      if (!connected) return false;
      peer = std::move(connected);
      if (nonce) {
        terminal = *nonce;
      } else {
        EXPECT_TRUE(draw_random(terminal));
      }
      if (!peer->send(Bytes(terminal.begin(), terminal.end()))) return false;
      const auto reply = peer->read_exact(proto::kDoorReplyBytes);
      if (!reply) return false;
      std::copy_n(reply->begin(), program.size(), program.begin());
      program_proof.assign(reply->begin() + proto::kDoorNonceBytes, reply->end());
      return true;
    }
    // Whether the program's proof is the one `secret` gives.
    bool program_proved(const proto::LinkSecret& secret) const {
      const auto expected = door_proof(secret, proto::DoorRole::Program, terminal, program);
      return expected && Bytes(expected->begin(), expected->end()) == program_proof;
    }
    // The terminal's proof with `secret`.
    Bytes proof(const proto::LinkSecret& secret) const {
      const auto mine = door_proof(secret, proto::DoorRole::Terminal, terminal, program);
      EXPECT_TRUE(mine);
      return mine ? Bytes(mine->begin(), mine->end()) : Bytes{};
    }
    // Sends `shown` and reads companion's one-byte answer (none when it closed without one).
    std::optional<std::uint8_t> show(const Bytes& shown) {
      if (!shown.empty()) {
        EXPECT_TRUE(peer->send(shown));
      }
      const auto answer = peer->read_exact(1);
      return answer ? std::optional<std::uint8_t>((*answer)[0]) : std::nullopt;
    }
  };

  // A TCP terminal that went through the handshake with `secret`, with companion's one-byte
  // answer (none when it closed without one).
  struct Knock {
    std::optional<RawPeer> peer;
    std::optional<std::uint8_t> answer;
  };
  static Knock knock(const proto::LinkEndpoint& endpoint, const proto::LinkSecret& secret) {
    Handshake h;
    if (!h.open(endpoint.port)) return {std::move(h.peer), std::nullopt};
    EXPECT_TRUE(h.program_proved(endpoint.secret));
    const auto answer = h.show(h.proof(secret));
    return {std::move(h.peer), answer};
  }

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

TEST(LinkEndpointForm, ComparesWholeProofs) {
  proto::DoorProof a{};
  a.fill(7);
  proto::DoorProof b = a;
  EXPECT_TRUE(proto::same_proof(a, b.data()));
  for (const std::size_t at : {std::size_t{0}, std::size_t{17}, proto::kDoorProofBytes - 1}) {
    b = a;
    b[at] ^= 0x80;
    EXPECT_FALSE(proto::same_proof(a, b.data())) << at;
  }
}

// The proofs are HMAC-SHA256 over the label and both nonces, keyed with the secret: the figures
// are those of `openssl dgst -sha256 -mac HMAC`, which the terminal's CNG must agree with.
TEST(LinkEndpointForm, ProofsAreHmacSha256OfTheLabelAndBothNonces) {
  proto::LinkSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i * 9);
  proto::DoorNonce terminal{};
  terminal.fill(0x11);
  proto::DoorNonce program{};
  program.fill(0x22);
  const auto hex = [](const std::optional<proto::DoorProof>& proof) {
    std::string text;
    for (const std::uint8_t b : proof.value_or(proto::DoorProof{})) {
      text += "0123456789abcdef"[b >> 4];
      text += "0123456789abcdef"[b & 0xF];
    }
    return text;
  };
  EXPECT_EQ(hex(door_proof(secret, proto::DoorRole::Program, terminal, program)),
            "5e9dc696e7cfa71a01644a4601e1f44907d40cb59302a10de638d373a3e30030");
  EXPECT_EQ(hex(door_proof(secret, proto::DoorRole::Terminal, terminal, program)),
            "1449a0b00915a47c2e7a217679e4ee3130a4b45cb4870b7fff932c1f4448e19f");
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

// A terminal that proves the secret is served exactly as one on the socket: the acceptance,
// then a keep-alive first, frames both ways, and the end of its stream ends the connection.
TEST_F(TcpDoorTest, ATerminalWithTheSecretIsServedLikeOneOnTheSocket) {
  const proto::LinkEndpoint endpoint = start();
  Knock terminal = knock(endpoint, endpoint.secret);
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
  Knock second = knock(endpoint, endpoint.secret);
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
    Knock next = knock(endpoint, endpoint.secret);
    answer = next.answer;
    return answer == proto::kDoorAccepted;
  }));
}

// The program proves itself first, over the terminal's nonce and a fresh one of its own; the
// secret never crosses the wire.
TEST_F(TcpDoorTest, TheProgramProvesItKnowsTheSecretWithoutSendingIt) {
  const proto::LinkEndpoint endpoint = start();
  Handshake h;
  ASSERT_TRUE(h.open(endpoint.port));
  EXPECT_TRUE(h.program_proved(endpoint.secret));
  Bytes reply(h.program.begin(), h.program.end());
  reply.insert(reply.end(), h.program_proof.begin(), h.program_proof.end());
  const Bytes secret(endpoint.secret.begin(), endpoint.secret.end());
  EXPECT_EQ(std::search(reply.begin(), reply.end(), secret.begin(), secret.end()), reply.end());
  // Another secret would not give that proof.
  proto::LinkSecret other = endpoint.secret;
  other[5] ^= 1;
  EXPECT_FALSE(h.program_proved(other));
}

// Without the right proof in time a connection gets nothing of the link: after the program's
// reply it is closed without an answer, and the link is untouched.
TEST_F(TcpDoorTest, AConnectionWithoutTheRightProofIsClosedWithoutAnAnswer) {
  const proto::LinkEndpoint endpoint = start(milliseconds(300));
  proto::LinkSecret wrong = endpoint.secret;
  wrong.back() ^= 1;
  const struct {
    const char* what;
    std::function<Bytes(const Handshake&)> shown;
  } cases[] = {
      {"a proof made with another secret", [&](const Handshake& h) { return h.proof(wrong); }},
      {"the program's own proof sent back", [](const Handshake& h) { return h.program_proof; }},
      {"part of the proof, then silence",
       [&](const Handshake& h) {
         const Bytes right = h.proof(endpoint.secret);
         return Bytes(right.begin(), right.begin() + 16);
       }},
      {"nothing after the nonce", [](const Handshake&) { return Bytes{}; }},
      {"a link frame instead",
       [](const Handshake&) { return proto::encode_frame(proto::SimWireState{666}); }},
  };
  for (const auto& c : cases) {
    Handshake h;
    ASSERT_TRUE(h.open(endpoint.port)) << c.what;
    EXPECT_FALSE(h.show(c.shown(h))) << c.what;
    EXPECT_EQ(h.peer->unread(), 0u) << c.what;
  }
  // Not even a nonce: not a byte.
  auto [silent, err] = RawPeer::connect_tcp(endpoint.port);
  ASSERT_TRUE(silent) << std::strerror(err);
  EXPECT_TRUE(silent->closed_by_server());
  EXPECT_FALSE(terminal_link_connected().load());
  EXPECT_EQ(count_trace("client_connected pipe=\\\\.\\pipe\\TestLink"), 0u);
  EXPECT_EQ(current_session_id().load(), 0u);

  // The door still takes the right terminal.
  Knock terminal = knock(endpoint, endpoint.secret);
  ASSERT_TRUE(terminal.answer);
  EXPECT_EQ(*terminal.answer, proto::kDoorAccepted);
}

// A recorded handshake is worth nothing later: the program draws a new nonce each time, so the
// terminal's old proof no longer fits, even over the same terminal nonce.
TEST_F(TcpDoorTest, AReplayedProofIsRefused) {
  const proto::LinkEndpoint endpoint = start();
  Handshake first;
  ASSERT_TRUE(first.open(endpoint.port));
  const Bytes recorded = first.proof(endpoint.secret);
  ASSERT_EQ(first.show(recorded), proto::kDoorAccepted);
  first.peer->hang_up();

  Handshake replay;
  ASSERT_TRUE(replay.open(endpoint.port, first.terminal));
  EXPECT_NE(replay.program, first.program);
  EXPECT_NE(replay.program_proof, first.program_proof);
  EXPECT_TRUE(replay.program_proved(endpoint.secret));
  EXPECT_FALSE(replay.show(recorded));
  EXPECT_EQ(replay.peer->unread(), 0u);
}

// The door's own wait ends a connection that stays silent, whatever the peer would wait: before
// its nonce, or after the program's reply.
TEST_F(TcpDoorTest, TheDoorClosesAConnectionSilentForItsWait) {
  const proto::LinkEndpoint endpoint = start(milliseconds(3000));
  const auto began = std::chrono::steady_clock::now();
  auto [before_nonce, err] = RawPeer::connect_tcp(endpoint.port);
  ASSERT_TRUE(before_nonce) << std::strerror(err);
  Handshake after_reply;
  ASSERT_TRUE(after_reply.open(endpoint.port));
  EXPECT_TRUE(before_nonce->closed_by_server(std::chrono::seconds(30)));
  EXPECT_TRUE(after_reply.peer->closed_by_server(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(count_trace("client_connected pipe=\\\\.\\pipe\\TestLink"), 0u);
}

// A burst of terminals at the socket waits its turn: none is told the socket is full (the
// client would take that for a busy link).
TEST_F(TcpDoorTest, ABurstAtTheSocketIsNeverToldItIsFull) {
  start();
  std::vector<int> fds;
  int full = 0;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == EAGAIN) {
      ++full;
    }
  }
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(full, 0);
}

// Connections the door has not accepted yet wait in the system's queue, as many as it allows:
// with the door's executor not running at all, a burst of connects still completes.
TEST(TcpDoorQueue, ABurstWaitsForTheDoorInsteadOfBeingDropped) {
  velmora::testing::TempDir folder("door-queue");
  boost::asio::io_context idle;  // never run: nothing is accepted
  auto door =
      TcpDoor::open(boost::asio::make_strand(idle.get_executor()), folder.path() / "Queue.endpoint",
                    milliseconds(3000), [](TcpDoor::Tcp::socket&) { return false; });
  ASSERT_TRUE(door) << door.error();
  constexpr int kBurst = 32;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((*door)->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  // A connection the queue had no room for stays in SYN-SENT (its SYNs are dropped).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int established = 0;
  for (const int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    int error = 0;
    socklen_t length = sizeof(error);
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      ++established;
    }
  }
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(established, kBurst);
  (*door)->close();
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
  Knock terminal = knock(endpoint, endpoint.secret);
  ASSERT_TRUE(terminal.answer);
  EXPECT_EQ(*terminal.answer, proto::kDoorAccepted);
  // The first of them were closed to make room.
  EXPECT_TRUE(silent.front().closed_by_server(milliseconds(5000)));
}

}  // namespace
}  // namespace velmora::link
