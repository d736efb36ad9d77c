#include "link/pipe_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <future>
#include <mutex>

#include "common/files.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"
#include "common/timer.hpp"
#include "link/intake.hpp"
#include "link/link_cells.hpp"
#include "link/link_hooks.hpp"
#include "link/tcp_door.hpp"
#include "link/terminal_input.hpp"
#include "protocol/pipe_path.hpp"

namespace velmora::link {

namespace net = boost::asio;
using Local = net::local::stream_protocol;
using Tcp = net::ip::tcp;
// The connected terminal, whichever door it came through.
using Stream = net::generic::stream_protocol::socket;
using common::Clock;
using common::Task;

namespace {

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kIntakeCapacity = 8192;
constexpr int kSocketBufferBytes = 65536;

// One line on the error stream, written whole.
void error_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The read that may be outstanding while the loop serves other sources; its bytes wait here
// until the loop comes round to them. Touched only on the server's strand.
struct ReadSlot {
  std::array<std::uint8_t, kReadSize> buffer{};
  bool done = false;
  boost::system::error_code error;
  std::size_t bytes = 0;
};

// The socket listener's accept, completed on the strand while the loop also waits for the TCP
// door.
struct AcceptSlot {
  bool done = false;
  boost::system::error_code error;
  std::optional<Local::socket> socket;
};

// The next outbound frame: its bytes, and the command code when it is a command.
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  std::optional<std::int32_t> command;
};

enum class Poll { Empty, Ready, Closed };

template <class T, class Encode>
Poll poll_channel(common::Receiver<T>& channel, Outgoing& out, Encode encode) {
  auto item = channel.try_receive();
  if (item) {
    out.bytes = encode(*item);
    return Poll::Ready;
  }
  return item.error() == common::ReceiveFailure::Closed ? Poll::Closed : Poll::Empty;
}

// The program's own server: serves for the life of the process, never stopped or destroyed.
std::atomic<LinkServer*> program_server{nullptr};

template <class T>
void drain(common::Receiver<T>& channel) {
  while (channel.try_receive()) {
  }
}

}  // namespace

std::optional<uid_t> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
    return std::nullopt;
  }
  return cred.uid;
}

struct LinkServer::Impl : std::enable_shared_from_this<LinkServer::Impl> {
  Impl(LinkServerOptions o, OutboundReceivers c)
      : options(std::move(o)),
        channels(std::move(c)),
        strand(net::make_strand(common::runtime_executor())),
        acceptor(strand),
        ended_future(ended.get_future().share()) {}

  Task<void> run();
  [[nodiscard]] std::expected<void, std::string> create_instance();
  void open_door();
  void start_accept(const std::shared_ptr<AcceptSlot>& slot);
  Task<std::optional<Stream>> accept_client();
  std::optional<Stream> take_local(Local::socket socket);
  std::optional<Stream> take_tcp(Tcp::socket socket);
  Task<void> serve(Stream socket);
  Poll next_outgoing(Outgoing& out);
  void start_read(const std::shared_ptr<ReadSlot>& slot);
  Task<bool> write_all(std::span<const std::uint8_t> bytes);
  Task<void> disconnect(std::string_view reason);
  Task<void> pause(Clock::duration duration);
  void release_name();

  LinkServerOptions options;
  OutboundReceivers channels;
  net::strand<net::any_io_executor> strand;
  Local::acceptor acceptor;
  std::optional<Stream> client;  // the connected terminal
  std::shared_ptr<TcpDoor> door;
  bool door_tried = false;
  bool waiting_for_terminal = false;     // only then does the door's offer get taken
  std::optional<Tcp::socket> tcp_offer;  // a verified TCP terminal, not yet taken
  mutable std::mutex door_info_lock;
  std::filesystem::path door_file;
  std::uint16_t door_port = 0;
  std::filesystem::path socket_file;  // once the name is held; under door_info_lock too
  common::Select select;
  std::atomic<bool> stopping{false};
  int lock_fd = -1;
  std::filesystem::path owned_path;  // the socket whose name we hold the lock of
  std::promise<void> ended;
  std::shared_future<void> ended_future;
};

std::unique_ptr<LinkServer> LinkServer::start(LinkServerOptions options,
                                              OutboundReceivers channels) {
  auto impl = std::make_shared<Impl>(std::move(options), std::move(channels));
  auto& c = impl->channels;
  impl->select.add(c.command, c.symbol_spec, c.launch_request, c.export_request, c.directive_purge,
                   c.deals, c.positions, c.display_list, c.calendar);
  net::co_spawn(impl->strand, impl->run(), [impl](std::exception_ptr failure) {
    if (failure) common::report_panic(common::exception_message(failure));
    impl->ended.set_value();
  });
  return std::unique_ptr<LinkServer>(new LinkServer(std::move(impl)));
}

void LinkServer::stop() {
  if (!impl_) return;
  if (!impl_->stopping.exchange(true)) {
    net::post(impl_->strand, [impl = impl_] {
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
      if (impl->client) impl->client->cancel(ignored);
      if (impl->door) impl->door->close();
    });
    impl_->select.listener()->wake();
  }
  impl_->ended_future.wait();
}

std::filesystem::path LinkServer::endpoint_file() const {
  std::lock_guard lock(impl_->door_info_lock);
  return impl_->door_file;
}

std::filesystem::path LinkServer::socket_file() const {
  std::lock_guard lock(impl_->door_info_lock);
  return impl_->socket_file;
}

std::uint16_t LinkServer::tcp_port() const {
  std::lock_guard lock(impl_->door_info_lock);
  return impl_->door_port;
}

Task<void> LinkServer::Impl::run() {
  auto self = shared_from_this();
  while (!stopping) {
    if (auto created = create_instance(); !created) {
      link_trace("pipe_create_err", "error=" + created.error());
      error_line(fmt::format("[IPC] pipe create failed: {} - retrying\n", created.error()));
      co_await pause(options.timings.create_retry);
      continue;
    }
    link_trace("pipe_create_ok", "pipe=" + options.pipe_name);
    if (options.loopback_tcp && !door_tried) open_door();
    auto accepted = co_await accept_client();
    boost::system::error_code ignored;
    acceptor.close(ignored);  // one client at a time: a second one is refused from here on
    if (!accepted) {
      // A failing accept would otherwise spin: it waits like a failed creation.
      co_await pause(options.timings.create_retry);
      continue;
    }
    co_await serve(std::move(*accepted));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  release_name();
}

std::expected<void, std::string> LinkServer::Impl::create_instance() {
  std::filesystem::path path = options.socket_path;
  if (path.empty()) {
    auto mapped = protocol::pipe_socket_path(options.pipe_name);
    if (!mapped) return std::unexpected(mapped.error());
    path = std::move(*mapped);
  }
  if (lock_fd < 0) {
    // Held until the server ends: between connections nobody else can take the name.
    const std::filesystem::path lock_path = protocol::pipe_lock_path(path);
    const int fd = common::open_own_file(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(fmt::format("cannot open the lock file {}: {}", lock_path.string(),
                                         common::os_error_text(errno)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        return std::unexpected(fmt::format("{} is in use by another process", path.string()));
      }
      return std::unexpected(
          fmt::format("cannot lock {}: {}", lock_path.string(), common::os_error_text(err)));
    }
    lock_fd = fd;
    owned_path = path;
    std::lock_guard lock(door_info_lock);
    socket_file = path;
  }
  const std::string& name = owned_path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof(address.sun_path)) {
    return std::unexpected("socket path too long: " + name);
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  // A socket left by an earlier holder of the lock is stale by now.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        fmt::format("cannot remove the old socket {}: {}", name, common::os_error_text(errno)));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("cannot create a socket: " + common::os_error_text(errno));
  const auto fail = [fd, &name](std::string_view what) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot {} {}: {}", what, name, common::os_error_text(err)));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("bind");
  }
  // Nobody can connect before listen(), so there is no window with wider access.
  if (::chmod(name.c_str(), 0600) != 0) return fail("restrict");
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
  // As deep a queue as the system allows: a burst of connections waits its turn instead of
  // being told the socket is full.
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen on");
  boost::system::error_code ec;
  acceptor.assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", name, ec.message()));
  }
  return {};
}

void LinkServer::Impl::open_door() {
  door_tried = true;
  std::filesystem::path file = owned_path;
  file.replace_extension(protocol::kEndpointExtension);
  std::weak_ptr<Impl> weak = shared_from_this();
  auto opened =
      TcpDoor::open(strand, file, options.timings.secret_wait, [weak](Tcp::socket& connection) {
        const auto self = weak.lock();
        if (!self || self->stopping || !self->waiting_for_terminal || self->tcp_offer) {
          return false;
        }
        self->tcp_offer.emplace(std::move(connection));
        self->select.listener()->wake();
        return true;
      });
  if (!opened) {
    // The socket still serves; only a terminal under Wine cannot reach the program.
    link_trace("tcp_door_err", "error=" + opened.error());
    error_line(fmt::format("[IPC] loopback TCP link unavailable: {}\n", opened.error()));
    return;
  }
  door = std::move(*opened);
  std::lock_guard lock(door_info_lock);
  door_file = door->endpoint_file();
  door_port = door->port();
}

void LinkServer::Impl::start_accept(const std::shared_ptr<AcceptSlot>& slot) {
  slot->done = false;
  acceptor.async_accept(
      net::bind_executor(strand, [slot, waiter = select.listener()](
                                     const boost::system::error_code& error, Local::socket socket) {
        slot->done = true;
        slot->error = error;
        slot->socket.emplace(std::move(socket));
        waiter->wake();
      }));
}

std::optional<Stream> LinkServer::Impl::take_local(Local::socket socket) {
  boost::system::error_code ec;
  Stream stream(strand);
  const int released = socket.release(ec);
  if (ec) return std::nullopt;
  stream.assign(net::generic::stream_protocol(AF_UNIX, 0), released, ec);
  if (ec) {
    ::close(released);
    return std::nullopt;
  }
  return stream;
}

std::optional<Stream> LinkServer::Impl::take_tcp(Tcp::socket socket) {
  boost::system::error_code ec;
  // The terminal learns it is the one served; the link's frames follow.
  const std::uint8_t accepted = protocol::kDoorAccepted;
  if (socket.send(net::buffer(&accepted, 1), 0, ec) != 1 || ec) return std::nullopt;
  Stream stream(strand);
  const int released = socket.release(ec);
  if (ec) return std::nullopt;
  stream.assign(net::generic::stream_protocol(AF_INET, IPPROTO_TCP), released, ec);
  if (ec) {
    ::close(released);
    return std::nullopt;
  }
  return stream;
}

Task<std::optional<Stream>> LinkServer::Impl::accept_client() {
  const auto slot = std::make_shared<AcceptSlot>();
  start_accept(slot);
  waiting_for_terminal = true;
  std::optional<Stream> taken;
  for (;;) {
    if (stopping) break;
    if (tcp_offer) {
      Tcp::socket offered = std::move(*tcp_offer);
      tcp_offer.reset();
      if ((taken = take_tcp(std::move(offered)))) break;
      continue;
    }
    if (slot->done) {
      if (slot->error) break;  // failed like a failed creation
      Local::socket socket = std::move(*slot->socket);
      slot->socket.reset();
      const int fd = socket.native_handle();
      const std::optional<uid_t> uid =
          options.peer_uid ? options.peer_uid(fd) : socket_peer_uid(fd);
      if (!uid) {
        // Who connected cannot be told: the connection failed like an accept that failed.
        error_line("[IPC] refused a client whose user cannot be read\n");
        break;
      }
      if (*uid != ::geteuid()) {
        // Only this user's terminal may steer the program or see its sessions.
        error_line(fmt::format("[IPC] refused a client of another user (uid {})\n", *uid));
        boost::system::error_code ignored;
        socket.close(ignored);
        start_accept(slot);
        continue;
      }
      taken = take_local(std::move(socket));
      break;
    }
    co_await select.wait();
  }
  waiting_for_terminal = false;
  co_return taken;
}

void LinkServer::Impl::start_read(const std::shared_ptr<ReadSlot>& slot) {
  slot->done = false;
  client->async_read_some(
      net::buffer(slot->buffer),
      net::bind_executor(strand, [slot, waiter = select.listener()](
                                     const boost::system::error_code& error, std::size_t bytes) {
        slot->done = true;
        slot->error = error;
        slot->bytes = bytes;
        waiter->wake();
      }));
}

Task<bool> LinkServer::Impl::write_all(std::span<const std::uint8_t> bytes) {
  // async_write carries a partly accepted write on to the last byte; an error at any point
  // fails the frame, and the caller then ends the connection. A write still going at the time
  // limit is cancelled, which fails it the same way. Both handlers run on the strand, so a
  // limit that falls due as the write completes finds it done and cancels nothing.
  const auto done = std::make_shared<bool>(false);
  net::steady_timer limit(strand, options.timings.frame_write);
  limit.async_wait([this, done](const boost::system::error_code& error) {
    if (error || *done || !client) return;
    boost::system::error_code ignored;
    client->cancel(ignored);
  });
  auto [ec, written] = co_await net::async_write(*client, net::buffer(bytes.data(), bytes.size()),
                                                 net::as_tuple(net::use_awaitable));
  *done = true;
  limit.cancel();
  co_return !ec && written == bytes.size();
}

Poll LinkServer::Impl::next_outgoing(Outgoing& out) {
  using protocol::encode_frame;
  auto& c = channels;
  Poll p = poll_channel(c.command, out, [&out](const protocol::PipeCommand& m) {
    out.command = m.cmd;
    return encode_frame(m);
  });
  if (p != Poll::Empty) return p;
  const auto pass_through = [](const auto& m) { return encode_frame(m); };
  if ((p = poll_channel(c.symbol_spec, out, pass_through)) != Poll::Empty) return p;
  if ((p = poll_channel(c.launch_request, out, pass_through)) != Poll::Empty) return p;
  if ((p = poll_channel(c.export_request, out, pass_through)) != Poll::Empty) return p;
  if ((p = poll_channel(c.directive_purge, out, pass_through)) != Poll::Empty) return p;
  if ((p = poll_channel(c.deals, out, [](const DealsList& rows) {
         return build_deals_frame(rows);
       })) != Poll::Empty) {
    return p;
  }
  if ((p = poll_channel(c.positions, out, [](const PositionsTransfer& frames) {
         return join_list_frames<protocol::kPositionsFrameSize>(frames);
       })) != Poll::Empty) {
    return p;
  }
  if ((p = poll_channel(c.display_list, out, [](const DisplayListTransfer& frames) {
         return join_list_frames<protocol::kDisplayListFrameSize>(frames);
       })) != Poll::Empty) {
    return p;
  }
  return poll_channel(c.calendar, out, pass_through);
}

Task<void> LinkServer::Impl::serve(Stream socket) {
  boost::system::error_code ignored;
  socket.set_option(net::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  socket.set_option(net::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  client.emplace(std::move(socket));
  // A launch sends only while a terminal is connected, so a launch request (or its symbol spec)
  // still waiting now belongs to a launch whose terminal went away: the new terminal must not
  // start a session nobody waits for. Dropped before the link shows as connected, so no launch
  // of this connection is caught.
  drain(channels.launch_request);
  drain(channels.symbol_spec);
  terminal_link_connected().exchange(true);
  link_trace("client_connected", "pipe=" + options.pipe_name);

  common::Interval keep_alive(options.timings.keep_alive);  // first tick due at once
  std::vector<std::uint8_t> intake;
  intake.reserve(kIntakeCapacity);
  const auto read = std::make_shared<ReadSlot>();
  start_read(read);
  std::string_view reason;
  for (;;) {
    if (stopping) {
      reason = "channel_closed";
      break;
    }
    Outgoing out;
    const Poll poll = next_outgoing(out);
    if (poll == Poll::Closed) {
      reason = "channel_closed";
      break;
    }
    if (poll == Poll::Ready) {
      if (out.bytes.empty()) continue;  // an empty list transfer writes nothing
      const auto began = Clock::now();
      if (!co_await write_all(out.bytes)) {
        reason = stopping ? "channel_closed" : "write_err";
        break;
      }
      if (out.command) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
        error_line(fmt::format("[IPC PERF] cmd={} T2 pipe_write_us={}\n", *out.command, us));
      }
      continue;
    }
    if (keep_alive.try_tick()) {
      const auto frame = protocol::keep_alive_frame();
      if (!co_await write_all(frame)) {
        reason = stopping ? "channel_closed" : "write_err";
        break;
      }
      continue;
    }
    if (read->done) {
      if (read->error == net::error::eof || (!read->error && read->bytes == 0)) {
        reason = "eof";
        break;
      }
      if (read->error) {
        reason = stopping ? "channel_closed" : "read_err";
        break;
      }
      intake.insert(intake.end(), read->buffer.begin(), read->buffer.begin() + read->bytes);
      run_intake_pass(intake);
      start_read(read);
      continue;
    }
    co_await select.wait_until(keep_alive.deadline());
  }
  co_await disconnect(reason);
  client->close(ignored);
  client.reset();
}

Task<void> LinkServer::Impl::disconnect(std::string_view reason) {
  link_trace("client_disconnected", fmt::format("reason={}", reason));
  terminal_link_connected().exchange(false);
  learn_terminal_session_id(0);
  latest_terminal_state().store(std::nullopt);
  launch_ack_slot().store(std::nullopt);
  export_ack_slot().store(std::nullopt);
  // What was queued for this terminal is dropped; calendar snapshots wait for the next one.
  auto& c = channels;
  drain(c.command);
  drain(c.launch_request);
  drain(c.export_request);
  drain(c.symbol_spec);
  drain(c.directive_purge);
  drain(c.deals);
  drain(c.positions);
  drain(c.display_list);
  terminal_input_queue().clear();
  co_await pause(options.timings.disconnect_pause);
}

Task<void> LinkServer::Impl::pause(Clock::duration duration) {
  const auto until = Clock::now() + duration;
  while (!stopping && Clock::now() < until) co_await select.wait_until(until);
}

void LinkServer::Impl::release_name() {
  if (door) door->close();
  if (lock_fd < 0) return;
  ::unlink(owned_path.c_str());
  ::close(lock_fd);
  lock_fd = -1;
}

bool start_ipc_server_task(std::string_view pipe_name) {
  static std::mutex starting;
  std::lock_guard lock(starting);
  if (command_sender().get() != nullptr) return false;
  auto [senders, receivers] = make_outbound_channels();
  publish_outbound_senders(std::move(senders));
  LinkServerOptions options;
  options.pipe_name = std::string(pipe_name);
  program_server = LinkServer::start(std::move(options), std::move(receivers)).release();
  return true;
}

void remove_program_link_files() {
  LinkServer* server = program_server.load();
  if (server == nullptr) return;
  // The endpoint file is named after the socket: its name is known even in the moment between
  // the door writing it and the door telling the server where it is.
  const std::filesystem::path socket = server->socket_file();
  if (socket.empty()) return;
  std::filesystem::path endpoint = socket;
  endpoint.replace_extension(protocol::kEndpointExtension);
  ::unlink(endpoint.c_str());
  ::unlink(socket.c_str());
}

}  // namespace velmora::link
