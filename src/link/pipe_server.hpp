#pragma once
// The program's end of the terminal link: one long-lived task on the shared runtime that owns
// the pipe's socket, serves one terminal at a time, writes every outbound frame and hands every
// byte it reads to the frame intake. Nothing else touches the socket; the rest of the program
// meets the link only through the outbound channels and the terminal cells.
//
// The pipe is a Unix-domain stream socket (protocol/pipe_path.hpp), file mode 0600, in a
// private folder of this user. Whoever holds the lock file beside it owns the name for the life
// of the server: only the holder removes a stale socket and binds, so another process cannot
// take the name between two connections. A peer of another user is refused.
//
// Loop: create (lock, bind, listen) -> accept one client (the listener is then closed, so a
// second client is refused) -> serve -> disconnect (cells cleared, 200 ms pause) -> create.
//
// Beside the socket the server keeps the loopback TCP door open for its whole life
// (link/tcp_door.hpp): a terminal under Wine connects there and proves it knows the secret of
// the endpoint file "X.endpoint" beside "X.sock". A verified connection is taken only while the
// server waits for a terminal, exactly where a socket client would be accepted, and is then served
// the same way; at any other time it is told "busy", as a second socket client finds no listener.
// A failed creation or accept is traced or reported and retried after 150 ms. Messages sent
// while no terminal is connected wait for the next one, except launch requests and symbol
// specs: those come only from a launch that saw its terminal connected, so any still waiting
// when a terminal connects are stale and dropped.
//
// Serving waits for the first of eleven sources and serves exactly one, always tried in this
// order: the command, symbol-spec, launch-request, export-request, directive-purge, deals,
// positions, display-list and calendar channels, the 1 s keep-alive tick, then the read of up to
// 4,096 bytes. A frame is written whole before anything else is served; a write that fails or
// is not done within `frame_write`, even after part of a frame went out, ends the connection, so
// the peer never reads a cut frame followed by the next one as its payload.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/outbound.hpp"

namespace velmora::link {

struct LinkTimings {
  std::chrono::milliseconds create_retry{150};
  std::chrono::milliseconds disconnect_pause{200};
  std::chrono::milliseconds keep_alive{1000};
  std::chrono::milliseconds secret_wait{3000};  // a TCP connection proves the secret by then
  // A terminal that stops reading must not hold up its own input and state: a frame not written
  // whole by then fails like any failed write.
  std::chrono::milliseconds frame_write{5000};
};

// The uid of the process at the other end of a connected socket; none when it cannot be read,
// which fails the connection like a failed accept.
using PeerUidReader = std::function<std::optional<uid_t>(int fd)>;
std::optional<uid_t> socket_peer_uid(int fd);  // SO_PEERCRED

struct LinkServerOptions {
  std::string pipe_name;              // as traced; mapped to the socket unless one is given
  std::filesystem::path socket_path;  // empty: mapped from the pipe name at each creation
  LinkTimings timings;
  PeerUidReader peer_uid;    // empty: socket_peer_uid
  bool loopback_tcp = true;  // also open the TCP door and write the endpoint file
};

class LinkServer {
 public:
  // Starts serving on the shared runtime with these channels' receiving ends.
  static std::unique_ptr<LinkServer> start(LinkServerOptions options, OutboundReceivers channels);

  // Ends the task (a client is disconnected as if its channels closed), closes and removes the
  // socket and releases the name; returns once the task has ended. Never call it from the
  // runtime. The program's own server is never stopped.
  void stop();
  ~LinkServer() { stop(); }

  // The TCP door's endpoint file and port, once the door is open (for tests); empty and 0
  // before that or without a door.
  std::filesystem::path endpoint_file() const;
  std::uint16_t tcp_port() const;
  // The socket's path once the server holds the name; empty before that.
  std::filesystem::path socket_file() const;

  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  struct Impl;

 private:
  explicit LinkServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The program's pipe server: creates the nine channels, publishes their senders and starts
// serving `pipe_name` for the life of the process. When the command sender is already
// published it does nothing and answers false: a second start has no effect.
bool start_ipc_server_task(std::string_view pipe_name);

// Removes the program's endpoint file and socket, for the exit path, which ends the process
// without stopping the server: a file left behind would point the terminal at a closed port,
// and a socket nobody listens at would tell it the link is busy rather than that there is no
// program. The name's lock is still held, so no other program's files are removed.
void remove_program_link_files();

}  // namespace velmora::link
