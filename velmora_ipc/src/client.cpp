#include "client.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "protocol/pipe_name.hpp"
#include "protocol/records.hpp"

namespace velmora::ipc {

namespace proto = velmora::protocol;

namespace {

// One line on the error stream, written whole.
void error_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::shared_ptr<Client> Client::create(ClientOptions options) {
  if (!options.opener.open || !options.opener.wait_and_open) {
    options.opener = platform_pipe_opener();
  }
  if (!options.start_thread) options.start_thread = start_platform_thread;
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// ---- lifecycle ----

ConnectOutcome Client::ipc_client_connect(std::string_view pipe_name) {
  ipc_client_drop_connection();
  last_connect_error_ = 0;
  const std::string name(pipe_name.empty() ? proto::kDefaultPipeName : pipe_name);

  OpenResult opened = options_.opener.open(name);
  if (const auto* told = std::get_if<ExplainedError>(&opened)) {
    last_connect_error_ = told->code;
    return ConnectOutcome::Failed;
  }
  if (const auto* error = std::get_if<std::int32_t>(&opened); error && *error != 0) {
    last_connect_error_ = *error;
    if (*error == win_error::kPipeBusy) {
      // The server's one instance is taken (or it is between two clients): wait for it once.
      opened = options_.opener.wait_and_open(name, options_.timings.busy_wait);
      if (const auto* told = std::get_if<ExplainedError>(&opened)) {
        last_connect_error_ = told->code;
        return ConnectOutcome::Failed;
      }
      if (const auto* retry = std::get_if<std::int32_t>(&opened)) {
        if (*retry == 0) return ConnectOutcome::Failed;  // opened, but not set up
        last_connect_error_ = *retry;
        if (*retry != win_error::kPipeBusy && *retry != win_error::kFileNotFound) {
          error_line("[IPC CLIENT ERROR] Pipe retry failed with Win32 error " +
                     std::to_string(*retry) + "\n");
        }
        return ConnectOutcome::Failed;
      }
    } else {
      if (*error != win_error::kFileNotFound) {
        error_line("[IPC CLIENT ERROR] CreateFileW failed on pipe " + name + ": Win32 error " +
                   std::to_string(*error) + "\n");
      }
      return ConnectOutcome::Failed;
    }
  }
  auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&opened);
  if (pipe == nullptr || !*pipe) return ConnectOutcome::Failed;

  try {
    ipc_client_start_reader(std::move(*pipe));
  } catch (...) {
    // A connection without a reader would look connected while nothing reads: none is left.
    ipc_client_drop_connection();
    return ConnectOutcome::Fault;
  }
  return ConnectOutcome::Connected;
}

void Client::ipc_client_start_reader(std::shared_ptr<Pipe> pipe) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(connection_lock_);
    generation = ++generation_;
    pipe_ = pipe;
    connected_ = true;
  }
  last_connect_error_ = 0;
  std::unique_ptr<ReaderThread> thread =
      options_.start_thread([self = shared_from_this(), pipe = std::move(pipe), generation] {
        self->ipc_client_reader_thread(pipe, generation);
      });
  std::unique_ptr<ReaderThread> released;
  {
    std::lock_guard lock(connection_lock_);
    released = std::exchange(reader_, std::move(thread));
  }
  // `released` goes here, outside the lock, without being waited for.
}

std::unique_ptr<ReaderThread> Client::ipc_client_teardown(std::optional<std::uint64_t> only) {
  std::shared_ptr<Pipe> pipe;
  std::unique_ptr<ReaderThread> reader;
  {
    std::lock_guard lock(connection_lock_);
    if (only && generation_ != *only) return nullptr;  // a newer connection: not ours to end
    ++generation_;
    connected_ = false;
    pipe = std::move(pipe_);
    reader = std::move(reader_);
  }
  if (pipe) pipe->cancel_all();
  pipe.reset();  // closes once the reader and any writer have let go too
  inbound_.clear_queues();
  return reader;
}

void Client::ipc_client_drop_connection(std::optional<std::uint64_t> only) {
  ipc_client_teardown(only);
}

void Client::ipc_client_disconnect() {
  std::unique_ptr<ReaderThread> reader = ipc_client_teardown();
  if (!reader) return;
  if (!reader->wait_finished(options_.timings.reader_exit_wait)) {
    error_line("[IPC] reader did not exit within 500ms; leaving detached\n");
  }
}

bool Client::ipc_client_is_connected() {
  if (!connected_) return false;
  std::unique_lock lock(connection_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return true;  // a connect or teardown is under way: trust the flag
  const std::shared_ptr<Pipe> pipe = pipe_;
  const std::uint64_t generation = generation_;
  lock.unlock();
  if (!pipe || pipe->probe() == ProbeOutcome::Dead) {
    ipc_client_drop_connection(generation);
    return false;
  }
  return true;
}

// ---- reader ----

void Client::ipc_client_reader_thread(const std::shared_ptr<Pipe>& pipe, std::uint64_t generation) {
  try {
    ipc_client_reader_loop(*pipe, generation);
  } catch (...) {
    // Nothing may leave this thread; a connection whose reader ended must not look alive.
    try {
      ipc_client_drop_connection(generation);
    } catch (...) {
    }
  }
}

void Client::ipc_client_reader_loop(Pipe& pipe, std::uint64_t generation) {
  std::vector<std::uint8_t> buffer(kMaxInboundPayload);
  const auto read_exact = [&](std::span<std::uint8_t> dest) {
    return ipc_client_read_exact(pipe, generation, dest);
  };
  for (;;) {
    if (!connected_ || generation_ != generation) return;
    if (read_next_frame(read_exact, buffer, inbound_) == FrameStep::ReadFailed) {
      // The stream ended or broke: this connection is over, unless a newer one took its place.
      ipc_client_drop_connection(generation);
      return;
    }
  }
}

bool Client::ipc_client_read_exact(Pipe& pipe, std::uint64_t generation,
                                   std::span<std::uint8_t> dest) {
  if (generation_ != generation) return false;
  return pipe.read_exact(
      dest, [this, generation] { return connected_ && generation_ == generation; },
      options_.timings);
}

// ---- writers ----

std::optional<Client::Current> Client::current_pipe() {
  if (!connected_) return std::nullopt;
  // The record is held only for a few instructions; waiting a moment for it keeps a send from
  // failing just because a probe or a connect was looking at the record.
  std::unique_lock lock(connection_lock_, std::defer_lock);
  if (!lock.try_lock_for(options_.timings.lock_wait)) return std::nullopt;
  if (!pipe_) return std::nullopt;
  return Current{pipe_, generation_};
}

std::shared_ptr<Pipe> Client::ipc_client_write_frame(std::span<const std::uint8_t> frame) {
  const std::optional<Current> current = current_pipe();
  if (!current) return nullptr;
  WriteOutcome outcome;
  {
    std::lock_guard write(current->pipe->write_lock());
    if (!connected_ || generation_ != current->generation) return nullptr;
    outcome = current->pipe->write_frame(frame, options_.timings.write_limit);
  }
  switch (outcome) {
    case WriteOutcome::Written:
      return current->pipe;
    case WriteOutcome::Broken:
    case WriteOutcome::Partial:
      // A cut frame would make the program take the next frames' bytes as its payload: the
      // stream cannot go on.
      ipc_client_drop_connection(current->generation);
      return nullptr;
    case WriteOutcome::TimedOut:
    case WriteOutcome::Failed:
      return nullptr;
  }
  return nullptr;
}

bool Client::send_record(proto::FrameKind kind, std::span<const std::uint8_t> record) {
  if (!connected_) return false;
  std::vector<std::uint8_t> frame(proto::kHeaderSize + record.size());
  proto::put_header(frame.data(), kind);
  std::copy(record.begin(), record.end(), frame.begin() + proto::kHeaderSize);
  return ipc_client_write_frame(frame) != nullptr;
}

bool Client::ipc_client_send_state(std::span<const std::uint8_t, proto::kSimWireStateSize> state) {
  return send_record(proto::FrameKind::SimWireState, state);
}

bool Client::ipc_client_send_launch_ack(std::span<const std::uint8_t, proto::kLaunchAckSize> ack) {
  return send_record(proto::FrameKind::LaunchAck, ack);
}

bool Client::ipc_client_send_export_ack(std::span<const std::uint8_t, proto::kExportAckSize> ack) {
  return send_record(proto::FrameKind::ExportAck, ack);
}

bool Client::ipc_client_send_terminal_input(
    std::span<const std::uint8_t, proto::kTerminalInputSize> input) {
  return send_record(proto::FrameKind::TerminalInput, input);
}

bool Client::ipc_client_send_telemetry(std::string_view text) {
  if (text.empty() || !connected_) return false;
  const std::optional<std::vector<std::uint8_t>> frame = proto::encode_telemetry_frame(text);
  if (!frame) return false;
  const std::shared_ptr<Pipe> pipe = ipc_client_write_frame(*frame);
  if (!pipe) return false;
  pipe->flush(options_.timings.write_limit);
  return true;
}

}  // namespace velmora::ipc
