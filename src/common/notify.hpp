#pragma once
// A wake-up notification. notify_one() wakes the earliest waiter; when nobody waits it keeps one
// permit (never more), so the next wait returns at once and a wake-up sent just before the
// waiter arrives is not lost.
#include <deque>
#include <memory>
#include <mutex>

#include "common/select.hpp"
#include "common/wait.hpp"

namespace velmora::common {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Takes the kept permit, if any; never waits.
  bool try_acquire();
  // Until notified (or at once with the kept permit, which it takes).
  Task<void> notified();
  void blocking_wait();

  // The Select polls try_acquire(); it is woken whenever a permit is kept.
  void listen(Select& select);

 private:
  struct Ticket {
    std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
    bool granted = false;
  };
  // The permit, or a ticket to wait on (registered in the queue). Locked.
  std::shared_ptr<Ticket> take_or_queue();
  bool granted(const Ticket& ticket);

  std::mutex mutex_;
  bool permit_ = false;
  std::deque<std::shared_ptr<Ticket>> queue_;
  detail::WakeList listeners_;
};

}  // namespace velmora::common
