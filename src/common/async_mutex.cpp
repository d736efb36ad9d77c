/*
 * Implements the hand-off for the task lock. lock() either takes a free lock at once or queues a
 * ticket and sleeps; unlock() keeps the lock taken and marks the earliest ticket granted, so a
 * woken waiter never competes with new callers for the lock.
 */
#include "common/async_mutex.hpp"

namespace velmora::common {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    ticket = std::make_shared<Ticket>();
    queue_.push_back(ticket);
  }
  // The grant is read under the mutex, and the task waits again until it is set.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ticket->granted) break;
    }
    co_await detail::Waiter::async_wait(ticket->waiter, std::nullopt);
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // The lock stays taken and passes to the earliest waiter.
  auto ticket = std::move(queue_.front());
  queue_.pop_front();
  ticket->granted = true;
  ticket->waiter->wake();
}

}  // namespace velmora::common
