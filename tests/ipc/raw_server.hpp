#pragma once
// The program's end of the link played by hand: a raw Unix-socket server that writes byte
// images (well-formed or hostile) to the library and reads what the library sends, every wait
// bounded.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/records.hpp"
#include "protocol/wire.hpp"

namespace velmora::ipc::testing {

using Bytes = std::vector<std::uint8_t>;

class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {}
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawConnection& operator=(RawConnection&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~RawConnection() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly `n` bytes; none at the end of the stream or after the limit.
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

  struct Frame {
    std::uint16_t kind = 0;
    Bytes payload;
  };

  // The next frame the library wrote: the terminal's kinds by their sizes, telemetry by its
  // length. None at the end of the stream, after the limit, or for anything else.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto header = read_exact(protocol::kHeaderSize, limit);
    if (!header) return std::nullopt;
    const protocol::FrameHeader h = protocol::read_header(header->data());
    if (h.magic != protocol::kFrameMagic) return std::nullopt;
    if (h.kind == static_cast<std::uint16_t>(protocol::FrameKind::Telemetry)) {
      const auto length = read_exact(protocol::kTelemetryLengthSize, limit);
      if (!length) return std::nullopt;
      auto text = read_exact(protocol::le::get_u32(length->data()), limit);
      if (!text) return std::nullopt;
      return Frame{h.kind, std::move(*text)};
    }
    const auto size = protocol::fixed_payload_size(h.kind);
    if (!size) return std::nullopt;
    auto payload = read_exact(*size, limit);
    if (!payload) return std::nullopt;
    return Frame{h.kind, std::move(*payload)};
  }

  // True once the library has closed its end (a read sees the end of the stream or a reset).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t byte;
      const ssize_t r = ::recv(fd_, &byte, 1, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

class RawServer {
 public:
  explicit RawServer(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawServer() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool listening() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  std::optional<RawConnection> accept(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return std::nullopt;
    return RawConnection(client);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A frame of `kind` with `payload` (no size check: hostile frames are made here too).
inline Bytes frame(protocol::FrameKind kind, const Bytes& payload = {}) {
  Bytes out(protocol::kHeaderSize + payload.size());
  protocol::put_header(out.data(), kind);
  if (!payload.empty()) {
    std::memcpy(out.data() + protocol::kHeaderSize, payload.data(), payload.size());
  }
  return out;
}

template <class Record>
Bytes record_bytes(const Record& record) {
  const auto frame_bytes = protocol::encode_frame(record);
  return Bytes(frame_bytes.begin() + protocol::kHeaderSize, frame_bytes.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  std::size_t size = 0;
  for (const Bytes& p : parts) size += p.size();
  Bytes out(size);
  std::size_t at = 0;
  for (const Bytes& p : parts) {
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

}  // namespace velmora::ipc::testing
