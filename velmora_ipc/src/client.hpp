#pragma once
// The library's one connection to the program's pipe: connect, teardown and probe, the reader
// thread that files what the program sends (inbound.hpp), and the frame writers. The exports
// drive one process-wide Client; tests make their own.
//
// Connection record: the open pipe (pipe.hpp) and the reader thread's handle, under the
// connection lock, which is held only to read or swap them. `connected` and the connection
// generation are atomics; the generation changes (under the lock) at every reader start and
// every teardown, and a reader, or a writer that found a pipe, acts on the connection only
// while the generation is still the one it started with. So an old reader that wakes late, or a
// writer whose pipe broke after a reconnect, never touches the newer connection.
//
// Any thread may call anything, concurrently. Nothing here throws except where noted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "inbound.hpp"
#include "pipe.hpp"
#include "protocol/wire.hpp"

namespace velmora::ipc {

// A started reader thread as the connection record keeps it. Destroying it releases the handle
// without waiting for the thread.
class ReaderThread {
 public:
  virtual ~ReaderThread() = default;
  // True once the thread has finished within `limit` (it is then joined).
  virtual bool wait_finished(std::chrono::milliseconds limit) = 0;
};

// Starts `body` on a new thread; throws when no thread can be started.
using ThreadStarter = std::function<std::unique_ptr<ReaderThread>(std::function<void()> body)>;
std::unique_ptr<ReaderThread> start_platform_thread(std::function<void()> body);

struct ClientOptions {
  Timings timings;
  PipeOpener opener;           // empty: the platform's pipes
  ThreadStarter start_thread;  // empty: the platform's threads
};

enum class ConnectOutcome {
  Connected,
  Failed,  // see last_connect_error()
  Fault,   // the reader thread could not be started; nothing of the connection is left
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(ClientOptions options = {});

  // Connects to `pipe_name` (UTF-8; empty for the default pipe), tearing down any connection
  // first without waiting for its reader. A busy pipe is waited for once; errors other than "no
  // server" and "busy" are written to the error stream.
  ConnectOutcome ipc_client_connect(std::string_view pipe_name);
  // Teardown, then waits up to `reader_exit_wait` for the reader thread; one still running is
  // left to end on its own (it touches nothing more).
  void ipc_client_disconnect();
  // True while connected; probes the pipe and tears a dead connection down. A busy connection
  // record counts as connected.
  bool ipc_client_is_connected();

  std::int32_t last_connect_error() const { return last_connect_error_.load(); }
  bool connected() const { return connected_.load(); }

  // Send one record as a frame of its kind: true when written whole.
  bool ipc_client_send_state(std::span<const std::uint8_t, protocol::kSimWireStateSize> state);
  bool ipc_client_send_launch_ack(std::span<const std::uint8_t, protocol::kLaunchAckSize> ack);
  bool ipc_client_send_export_ack(std::span<const std::uint8_t, protocol::kExportAckSize> ack);
  bool ipc_client_send_terminal_input(
      std::span<const std::uint8_t, protocol::kTerminalInputSize> input);
  // Sends UTF-8 text as a telemetry frame, then waits (bounded) until the program has read it.
  // Empty text sends nothing: false.
  bool ipc_client_send_telemetry(std::string_view text);

  Inbound& inbound() { return inbound_; }

  // Holds the connection lock, as a concurrent connect, teardown or probe briefly does.
  std::unique_lock<std::timed_mutex> hold_connection_lock_for_testing() {
    return std::unique_lock(connection_lock_);
  }

 private:
  explicit Client(ClientOptions options);

  struct Current {
    std::shared_ptr<Pipe> pipe;
    std::uint64_t generation = 0;
  };

  // Stores the pipe, raises `connected` and starts the reader for a new generation; throws
  // when the thread cannot be started.
  void ipc_client_start_reader(std::shared_ptr<Pipe> pipe);
  // Ends the current connection (only when its generation is still `only`, if given): the
  // generation moves on, `connected` drops, in-flight operations are cancelled and the five
  // queues emptied. Answers the reader thread's handle, if one was stored.
  std::unique_ptr<ReaderThread> ipc_client_teardown(std::optional<std::uint64_t> only = {});
  // Teardown without waiting for the reader.
  void ipc_client_drop_connection(std::optional<std::uint64_t> only = {});

  void ipc_client_reader_thread(const std::shared_ptr<Pipe>& pipe, std::uint64_t generation);
  void ipc_client_reader_loop(Pipe& pipe, std::uint64_t generation);
  bool ipc_client_read_exact(Pipe& pipe, std::uint64_t generation, std::span<std::uint8_t> dest);

  // The current pipe, waiting briefly when the connection lock is busy; none when not connected
  // or the lock stays busy.
  std::optional<Current> current_pipe();
  // Writes one whole frame; the pipe it went to when it did.
  std::shared_ptr<Pipe> ipc_client_write_frame(std::span<const std::uint8_t> frame);
  bool send_record(protocol::FrameKind kind, std::span<const std::uint8_t> record);

  const ClientOptions options_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::int32_t> last_connect_error_{0};

  std::timed_mutex connection_lock_;
  std::shared_ptr<Pipe> pipe_;            // under connection_lock_
  std::unique_ptr<ReaderThread> reader_;  // under connection_lock_

  Inbound inbound_;
};

}  // namespace velmora::ipc
