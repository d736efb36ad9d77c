#pragma once
// A lock for tasks: waiting for it suspends the task instead of blocking a thread, and the lock
// passes to the waiters in the order they asked. The guard may be held across co_await.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/wait.hpp"

namespace velmora::common {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        if (owner_) owner_->unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Ticket {
    std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
    bool granted = false;
  };
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Ticket>> queue_;
};

}  // namespace velmora::common
