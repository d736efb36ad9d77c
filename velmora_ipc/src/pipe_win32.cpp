// The link's named pipe on Windows: opened with CreateFileW for overlapped I/O, one
// manual-reset event for reads and one for writes, so the reader and a writer work on the same
// handle at once.
#include <windows.h>

#include <string>
#include <thread>

#include "pipe.hpp"
#include "tcp_win32.hpp"
#include "wide_win32.hpp"

namespace velmora::ipc {

namespace {

using std::chrono::milliseconds;

bool broken_pipe_error(DWORD error) {
  return error == ERROR_BAD_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_INVALID_HANDLE || error == ERROR_BROKEN_PIPE;
}

class NamedPipe final : public Pipe {
 public:
  NamedPipe(HANDLE pipe, HANDLE read_event, HANDLE write_event)
      : pipe_(pipe), read_event_(read_event), write_event_(write_event) {}
  ~NamedPipe() override {
    CloseHandle(read_event_);
    CloseHandle(write_event_);
    CloseHandle(pipe_);
  }

  bool read_exact(std::span<std::uint8_t> dest, const std::function<bool()>& still_ours,
                  const Timings& timings) override {
    std::size_t got = 0;
    while (got < dest.size()) {
      int attempts = 0;
      for (;;) {
        if (!still_ours()) return false;
        ResetEvent(read_event_);
        OVERLAPPED overlapped{};
        overlapped.hEvent = read_event_;
        DWORD bytes = 0;
        const DWORD wanted = static_cast<DWORD>(dest.size() - got);
        if (!ReadFile(pipe_, dest.data() + got, wanted, &bytes, &overlapped)) {
          const DWORD error = GetLastError();
          if (error == ERROR_IO_PENDING) {
            if (!finish_pending_read(overlapped, bytes, still_ours, timings)) return false;
          } else if (broken_pipe_error(error)) {
            return false;
          } else {
            if (++attempts >= timings.transient_attempts) return false;
            std::this_thread::sleep_for(timings.transient_pause);
            continue;
          }
        }
        if (bytes == 0) return false;  // the stream ended
        got += bytes;
        break;
      }
    }
    return true;
  }

  WriteOutcome write_frame(std::span<const std::uint8_t> frame, milliseconds limit) override {
    ResetEvent(write_event_);
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_event_;
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(frame.size());
    if (WriteFile(pipe_, frame.data(), size, &written, &overlapped)) {
      return whole_or_partial(written, size);
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      return WriteOutcome::Broken;
    }
    if (error != ERROR_IO_PENDING) return WriteOutcome::Failed;
    if (WaitForSingleObject(write_event_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
      if (!GetOverlappedResult(pipe_, &overlapped, &written, TRUE)) {
        return written > 0 ? WriteOutcome::Partial : WriteOutcome::Failed;
      }
      return whole_or_partial(written, size);
    }
    // Not done in time: cancelled, and waited for, so the frame's buffer outlives the write.
    CancelIoEx(pipe_, &overlapped);
    written = 0;
    if (GetOverlappedResult(pipe_, &overlapped, &written, TRUE)) {
      return whole_or_partial(written, size);  // it finished after all
    }
    return written > 0 ? WriteOutcome::Partial : WriteOutcome::TimedOut;
  }

  void flush(milliseconds) override {
    // Returns once the program has read everything written so far.
    FlushFileBuffers(pipe_);
  }

  ProbeOutcome probe() override {
    if (PeekNamedPipe(pipe_, nullptr, 0, nullptr, nullptr, nullptr)) return ProbeOutcome::Alive;
    return broken_pipe_error(GetLastError()) ? ProbeOutcome::Dead : ProbeOutcome::Alive;
  }

  void cancel_all() override { CancelIoEx(pipe_, nullptr); }

 private:
  static WriteOutcome whole_or_partial(DWORD written, DWORD size) {
    if (written == size) return WriteOutcome::Written;
    return written > 0 ? WriteOutcome::Partial : WriteOutcome::Failed;
  }

  // Waits for a pending read in slices, looking at the generation between them. A read given
  // up is cancelled and waited for: the kernel must be done with the buffer before it goes.
  bool finish_pending_read(OVERLAPPED& overlapped, DWORD& bytes,
                           const std::function<bool()>& still_ours, const Timings& timings) {
    for (;;) {
      if (!still_ours()) break;
      const DWORD waited =
          WaitForSingleObject(read_event_, static_cast<DWORD>(timings.read_wait.count()));
      if (waited == WAIT_TIMEOUT) continue;
      if (waited == WAIT_OBJECT_0) return GetOverlappedResult(pipe_, &overlapped, &bytes, TRUE);
      break;
    }
    CancelIoEx(pipe_, &overlapped);
    GetOverlappedResult(pipe_, &overlapped, &bytes, TRUE);
    return false;
  }

  HANDLE pipe_;
  HANDLE read_event_;
  HANDLE write_event_;
};

OpenResult open_pipe(const std::string& pipe_name) {
  const std::wstring name = widen(pipe_name);
  HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const auto error = static_cast<std::int32_t>(GetLastError());
    // No such pipe: under Wine, companion may be the Linux program behind loopback TCP.
    if (error == ERROR_FILE_NOT_FOUND) return open_tcp_link(pipe_name, error);
    return error;
  }
  // ipc_client_create_events: two unnamed manual-reset events, not signalled.
  HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read_event == nullptr || write_event == nullptr) {
    if (read_event != nullptr) CloseHandle(read_event);
    if (write_event != nullptr) CloseHandle(write_event);
    CloseHandle(pipe);
    return std::int32_t{0};
  }
  try {
    return std::shared_ptr<Pipe>(std::make_shared<NamedPipe>(pipe, read_event, write_event));
  } catch (...) {
    CloseHandle(read_event);
    CloseHandle(write_event);
    CloseHandle(pipe);
    throw;
  }
}

OpenResult wait_and_open_pipe(const std::string& pipe_name, milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  if (WaitNamedPipeW(widen(pipe_name).c_str(), static_cast<DWORD>(wait.count())) ||
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    return open_pipe(pipe_name);
  }
  // No named pipe to wait on: over TCP a busy companion is asked again every few milliseconds
  // until the wait is over, as the Linux build does with its socket.
  for (;;) {
    OpenResult opened = open_pipe(pipe_name);
    const auto* error = std::get_if<std::int32_t>(&opened);
    if (error == nullptr || *error != win_error::kPipeBusy ||
        std::chrono::steady_clock::now() >= until) {
      return opened;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace

PipeOpener platform_pipe_opener() {
  return {open_pipe, wait_and_open_pipe};
}

}  // namespace velmora::ipc
