/*
 * Each cell is a function-local static, created on first use and shared by every caller; request
 * ids and session ids combine the wall clock with these atomics.
 */
#include "launch/launch_cells.hpp"

#include <algorithm>
#include <limits>

#include "common/days.hpp"

namespace velmora::launch {

std::atomic<bool>& launch_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& launch_cancel_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::uint64_t>& last_engine_session_id() {
  static std::atomic<std::uint64_t> id{0};
  return id;
}

namespace {
std::atomic<std::uint16_t>& request_counter() {
  static std::atomic<std::uint16_t> counter{0};
  return counter;
}
}  // namespace

std::uint64_t launch_request_id(const std::function<std::int64_t()>& wall_ms) {
  const std::uint16_t count = request_counter().fetch_add(1);
  const auto ms = static_cast<std::uint64_t>(wall_ms());
  // E.g. 1,000 ms and count 5 give 65,536,000 | 5 = 65,536,005.
  return (ms << 16) | count;
}

std::uint64_t launch_request_id() {
  return launch_request_id(common::now_utc_ms);
}

std::uint64_t next_engine_session_id(std::int64_t now_ms) {
  // Zero or negative times give c = 0. E.g. now 1,000 with previous 999 gives 1,000; with previous
  // 1,500 it gives 1,501.
  const std::uint64_t c = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 1)) - 1;
  std::atomic<std::uint64_t>& last = last_engine_session_id();
  std::uint64_t previous = last.load();
  for (;;) {
    const std::uint64_t base = std::max(c, previous);
    const std::uint64_t next = base == std::numeric_limits<std::uint64_t>::max() ? base : base + 1;
    // On failure compare_exchange_weak reloads previous and the loop recomputes from it.
    if (last.compare_exchange_weak(previous, next)) return next;
  }
}

std::optional<LaunchGuard> LaunchGuard::take() {
  bool expected = false;
  if (!launch_in_progress().compare_exchange_strong(expected, true)) return std::nullopt;
  return LaunchGuard();
}

// A moved-from guard has held_ false, so only one guard clears the flag.
LaunchGuard::~LaunchGuard() {
  if (held_) launch_in_progress().store(false);
}

}  // namespace velmora::launch
