#pragma once
// A terminal played by hand: a raw Unix-socket client that writes byte images and reads the
// server's frames, every wait bounded.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "bytes.hpp"
#include "protocol/wire.hpp"

namespace velmora::link::testing {

struct Frame {
  std::uint16_t kind = 0;
  Bytes payload;
};

class RawPeer {
 public:
  // Connects, or answers the errno of the failure.
  static std::pair<std::optional<RawPeer>, int> connect(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      const int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
    return {RawPeer(fd), 0};
  }
  // Connects to 127.0.0.1:port (the link's TCP door), or answers the errno of the failure.
  static std::pair<std::optional<RawPeer>, int> connect_tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      const int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return {RawPeer(fd), 0};
  }
  // Tries until a connection is taken (the server may be between two connections).
  static std::optional<RawPeer> connect_eventually(const std::filesystem::path& socket) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto [peer, err] = connect(socket);
      if (peer) return std::move(*peer);
      ::usleep(10'000);
    }
    return std::nullopt;
  }

  RawPeer(RawPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawPeer& operator=(RawPeer&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~RawPeer() { close(); }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Exactly `n` bytes; none at the end of the stream or after the time limit.
  std::optional<Bytes> read_exact(std::size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Bytes out(n);
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  // The next frame the server wrote (its kind tells its payload size).
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto header = read_exact(protocol::kHeaderSize, limit);
    if (!header) return std::nullopt;
    const protocol::FrameHeader h = protocol::read_header(header->data());
    if (h.magic != protocol::kFrameMagic) return Frame{0xFFFF, *header};
    const auto size = protocol::fixed_payload_size(h.kind);
    if (!size) return Frame{h.kind, {}};
    auto payload = read_exact(*size, limit);
    if (!payload) return std::nullopt;
    return Frame{h.kind, std::move(*payload)};
  }

  // Ends this side's writing: the server reads the end of the stream. (A plain close with
  // bytes still unread would reach the server as a reset instead.)
  void hang_up() { ::shutdown(fd_, SHUT_WR); }

  // True when the server ends the connection without sending anything first (a close with our
  // bytes still unread on its side arrives as a reset).
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    const ssize_t r = ::recv(fd_, &byte, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

  // Bytes waiting unread in this end's receive queue.
  std::size_t unread() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }

 private:
  explicit RawPeer(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmora::link::testing
