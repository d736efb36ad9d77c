// The link's pipe on Linux: the program's Unix-domain stream socket (protocol/pipe_path.hpp).
// The descriptor is non-blocking throughout; waits are poll() with limits. Writes use
// MSG_NOSIGNAL, so a vanished program never raises SIGPIPE in the terminal's process.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "pipe.hpp"
#include "protocol/pipe_path.hpp"

namespace velmora::ipc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSocketBufferBytes = 65536;

// The Windows error a failed connect() stands for.
std::int32_t connect_error_code(int err) {
  switch (err) {
    case ENOENT:
      return win_error::kFileNotFound;
    case ECONNREFUSED:  // no listener: the one instance is taken, or the server is between two
    case EAGAIN:        // the listener's backlog is full
      return win_error::kPipeBusy;
    case EACCES:
    case EPERM:
      return win_error::kAccessDenied;
    case ENOTDIR:
      return win_error::kPathNotFound;
    case ENAMETOOLONG:
      return win_error::kFilenameTooLong;
    case ENOTSOCK:
    case EPROTOTYPE:
      return win_error::kBadPipe;
    case ETIMEDOUT:
      return win_error::kSemTimeout;
    case EMFILE:
    case ENFILE:
      return win_error::kTooManyOpenFiles;
    case ENOMEM:
    case ENOBUFS:
      return win_error::kNotEnoughMemory;
    default:
      return win_error::kGenFailure;
  }
}

int poll_ms(milliseconds left) {
  return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
}

class SocketPipe final : public Pipe {
 public:
  explicit SocketPipe(int fd) : fd_(fd) {}
  ~SocketPipe() override { ::close(fd_); }

  bool read_exact(std::span<std::uint8_t> dest, const std::function<bool()>& still_ours,
                  const Timings& timings) override {
    std::size_t got = 0;
    while (got < dest.size()) {
      int attempts = 0;
      for (;;) {
        if (!still_ours()) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_ms(timings.read_wait));
        if (ready == 0) continue;  // nothing yet: look at the generation again
        if (ready > 0) {
          const ssize_t n = ::recv(fd_, dest.data() + got, dest.size() - got, 0);
          if (n > 0) {
            got += static_cast<std::size_t>(n);
            break;
          }
          if (n == 0) return false;  // the program closed the pipe
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // Transient: tried again a few times, a moment apart.
        if (++attempts >= timings.transient_attempts) return false;
        std::this_thread::sleep_for(timings.transient_pause);
      }
    }
    return true;
  }

  WriteOutcome write_frame(std::span<const std::uint8_t> frame, milliseconds limit) override {
    const auto until = Clock::now() + limit;
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int err = n < 0 ? errno : EAGAIN;
      if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return WriteOutcome::Broken;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        return sent > 0 ? WriteOutcome::Partial : WriteOutcome::Failed;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return sent > 0 ? WriteOutcome::Partial : WriteOutcome::TimedOut;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, poll_ms(left));
    }
    return WriteOutcome::Written;
  }

  void flush(milliseconds limit) override {
    // A socket has no flush: wait until the program has taken every byte written so far.
    const auto until = Clock::now() + limit;
    int unread = 0;
    while (::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  ProbeOutcome probe() override {
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return ProbeOutcome::Alive;
    if (n == 0) return ProbeOutcome::Dead;  // the program closed the pipe
    switch (errno) {
      case ECONNRESET:
      case EPIPE:
      case ENOTCONN:
      case EBADF:
        return ProbeOutcome::Dead;
      default:
        return ProbeOutcome::Alive;  // nothing to read right now
    }
  }

  void cancel_all() override {
    // Wakes the reader's poll with the end of the stream and fails any write in progress.
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
};

OpenResult open_socket(const std::string& pipe_name) {
  auto path = protocol::pipe_socket_path(pipe_name);
  if (!path) {
    if (!pipe_name.starts_with('/') && !protocol::pipe_leaf_name(pipe_name)) {
      return win_error::kInvalidName;
    }
    if (!pipe_name.starts_with('/') && !protocol::link_runtime_dir()) {
      return win_error::kAccessDenied;  // no private folder of ours to meet the program in
    }
    return win_error::kFilenameTooLong;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return connect_error_code(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int err = errno;
    ::close(fd);
    return connect_error_code(err);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
  return std::shared_ptr<Pipe>(std::make_shared<SocketPipe>(fd));
}

// A socket has no WaitNamedPipe: tries again every few milliseconds while the pipe stays
// busy, until the wait is over, then once more.
OpenResult wait_and_open_socket(const std::string& pipe_name, milliseconds wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    OpenResult opened = open_socket(pipe_name);
    const auto* error = std::get_if<std::int32_t>(&opened);
    if (error == nullptr || *error != win_error::kPipeBusy || Clock::now() >= until) {
      return opened;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace

PipeOpener platform_pipe_opener() {
  return {open_socket, wait_and_open_socket};
}

}  // namespace velmora::ipc
