#pragma once
// The waiting core under the runtime's channels, one-shots, watches and notifications.
//
// A Waiter is a latched wake-up that one party waits on, either a thread (blocking forms) or a
// coroutine on the runtime (task forms). A source of events keeps a WakeList of the waiters
// interested in it and wakes them when its state changes; the woken party re-checks the state
// under the source's lock, so a wake-up is only a hint and a spurious one is harmless.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::common {

// A coroutine on the runtime; `co_await` it from another task or hand it to spawn().
template <class T = void>
using Task = boost::asio::awaitable<T>;

// Every deadline of the runtime is on the monotonic clock.
using Clock = std::chrono::steady_clock;

namespace detail {

class Waiter {
 public:
  // Latches the wake-up and releases whoever waits for it now.
  void wake();

  // Thread forms: wait until woken (and consume the wake-up); wait_until answers false when the
  // deadline passed first.
  void wait();
  bool wait_until(Clock::time_point deadline);

  // Task form: true when woken, false when the deadline passed first. Consumes the wake-up.
  static Task<bool> async_wait(std::shared_ptr<Waiter> self,
                               std::optional<Clock::time_point> deadline);

 private:
  // `resume` posts the suspended task back to its own executor.
  void park(std::move_only_function<void()> resume, std::uint64_t wait_id);
  void expire(std::uint64_t wait_id);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  // Identifies the current task-form wait, so that a late deadline of an earlier wait is ignored.
  std::uint64_t wait_id_ = 0;
  bool expired_ = false;
  std::move_only_function<void()> resume_;
};

// The waiters of one source. Entries are weak: a waiter that went away is dropped on the next
// wake-up. Guarded by the source's own lock.
class WakeList {
 public:
  void add(const std::shared_ptr<Waiter>& waiter);
  void remove(const Waiter* waiter);
  void wake_all();

 private:
  std::vector<std::weak_ptr<Waiter>> entries_;
};

}  // namespace detail
}  // namespace velmora::common
