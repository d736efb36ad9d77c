#pragma once
// The launch's process-wide cells, shared by both launch modes and the cancel command: the
// guard that admits one launch at a time, the cancel flag, the launch request id and the last
// numeric session id. Each is a single atomic; none is ever held across a wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace velmora::launch {

// Set while a launch of either mode runs; only the launch that set it clears it.
std::atomic<bool>& launch_in_progress();
// Set by "cancel_launch"; cleared by every launch right after it took the guard.
std::atomic<bool>& launch_cancel_requested();
// The numeric id of the newest session of either mode (ids rise strictly within the process).
std::atomic<std::uint64_t>& last_engine_session_id();

// (UTC milliseconds << 16) | a 16-bit counter that wraps. The counter is advanced (its old
// value used) before the clock is read, so two ids drawn in one millisecond still differ.
std::uint64_t launch_request_id(const std::function<std::int64_t()>& wall_ms);
std::uint64_t launch_request_id();

// The next numeric session id: one above both the previous id and (now - 1) ms, the largest
// u64 once that overflows; stored in last_engine_session_id by compare-and-swap. Never below
// the current time in ms, and rising even when the wall clock steps back.
std::uint64_t next_engine_session_id(std::int64_t now_ms);

// The launch guard held for one launch: taken by compare-and-swap, released when the holder
// goes, whether the launch returns, fails, is abandoned at a wait or ends by a fault.
class LaunchGuard {
 public:
  // None when another launch holds the guard.
  static std::optional<LaunchGuard> take();
  LaunchGuard(LaunchGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LaunchGuard& operator=(LaunchGuard&&) = delete;
  LaunchGuard(const LaunchGuard&) = delete;
  ~LaunchGuard();

 private:
  LaunchGuard() = default;
  bool held_ = true;
};

}  // namespace velmora::launch
