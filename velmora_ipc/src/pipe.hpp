#pragma once
// One open connection to the program's pipe, as the client sees it: the named pipe on Windows
// (overlapped reads and writes, each with its own manual-reset event), the link's Unix socket
// elsewhere. The reader thread and every writer hold a shared reference, so the handle closes
// only after its last user has let go, never under an operation in flight.
//
// Error codes are Windows error numbers on every platform: they are what
// IpcGetLastConnectError reports and the vocabulary of the error lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>

namespace velmora::ipc {

namespace win_error {
inline constexpr std::int32_t kFileNotFound = 2;
inline constexpr std::int32_t kPathNotFound = 3;
inline constexpr std::int32_t kTooManyOpenFiles = 4;
inline constexpr std::int32_t kAccessDenied = 5;
inline constexpr std::int32_t kInvalidHandle = 6;
inline constexpr std::int32_t kNotEnoughMemory = 8;
inline constexpr std::int32_t kGenFailure = 31;
inline constexpr std::int32_t kBrokenPipe = 109;
inline constexpr std::int32_t kSemTimeout = 121;
inline constexpr std::int32_t kInvalidName = 123;
inline constexpr std::int32_t kFilenameTooLong = 206;
inline constexpr std::int32_t kBadPipe = 230;
inline constexpr std::int32_t kPipeBusy = 231;
inline constexpr std::int32_t kNoData = 232;
inline constexpr std::int32_t kPipeNotConnected = 233;
inline constexpr std::int32_t kMutualAuthFailed = 1397;
}  // namespace win_error

// Waits and limits of the client, one place for all of them (tests shorten some).
struct Timings {
  std::chrono::milliseconds busy_wait{250};         // how long a busy pipe is waited for
  std::chrono::milliseconds read_wait{50};          // a reader re-checks its generation this often
  int transient_attempts = 20;                      // tries of one read piece on transient errors
  std::chrono::milliseconds transient_pause{1};     // between those tries
  std::chrono::milliseconds write_limit{2000};      // a frame not written by then is not sent
  std::chrono::milliseconds lock_wait{100};         // a sender waits this long for the record
  std::chrono::milliseconds reader_exit_wait{500};  // IpcDisconnect waits this long for the reader
};

// How a frame write ended.
enum class WriteOutcome {
  Written,   // every byte accepted
  TimedOut,  // nothing accepted within the limit; the stream is still whole
  Partial,   // part of the frame went out: the peer's stream is cut mid-frame
  Broken,    // the peer is gone
  Failed,    // another error, nothing written
};

// What a probe found.
enum class ProbeOutcome { Alive, Dead };

class Pipe {
 public:
  virtual ~Pipe() = default;

  // Reads exactly dest.size() bytes. `still_ours` is asked before each piece and at least every
  // `read_wait` while waiting; once it answers false the read stops and fails (a pending read is
  // cancelled and has ended before this returns). Fails on the end of the stream, on a broken
  // pipe, and after `transient_attempts` transient errors for one piece.
  virtual bool read_exact(std::span<std::uint8_t> dest, const std::function<bool()>& still_ours,
                          const Timings& timings) = 0;

  // Writes one whole frame within `limit`. The caller holds write_lock().
  virtual WriteOutcome write_frame(std::span<const std::uint8_t> frame,
                                   std::chrono::milliseconds limit) = 0;

  // Waits (at most `limit`) until the peer has read everything written so far; its outcome
  // changes nothing.
  virtual void flush(std::chrono::milliseconds limit) = 0;

  virtual ProbeOutcome probe() = 0;

  // Ends every operation in flight on the connection (the reader's pending read, a writer's
  // pending write) and makes later ones fail; the handle itself closes with the last reference.
  virtual void cancel_all() = 0;

  // One frame at a time reaches the pipe.
  std::mutex& write_lock() { return write_lock_; }

 private:
  std::mutex write_lock_;
};

// A failure the opener has already told on the error stream in its own words (the loopback TCP
// door: what is wrong with the endpoint file or with the program at its port): the client
// records the code and adds no line of its own, which would blame the named pipe.
struct ExplainedError {
  std::int32_t code = 0;
};

// The result of opening a pipe: the connection, or the Windows error code of the failure. Code
// 0 means the pipe opened but its connection could not be set up (its events): the failure has
// no error of its own.
using OpenResult = std::variant<std::shared_ptr<Pipe>, std::int32_t, ExplainedError>;

// How the client opens pipes: the platform's open, and the open after waiting for a busy pipe.
struct PipeOpener {
  std::function<OpenResult(const std::string& pipe_name)> open;
  // Waits up to `wait` for the pipe to become free, then opens it once more.
  std::function<OpenResult(const std::string& pipe_name, std::chrono::milliseconds wait)>
      wait_and_open;
};

// The platform's pipes. `pipe_name` is UTF-8: on Windows the pipe's path; elsewhere
// "\\.\pipe\X" for the link's socket of that name, or an absolute socket path.
PipeOpener platform_pipe_opener();

}  // namespace velmora::ipc
