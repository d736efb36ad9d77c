#pragma once
// A wait on several sources at once, served in the caller's fixed order.
//
// The sources (channel and one-shot receivers, watch receivers, Notify) are added once; each
// wakes the Select whenever its state changes. The loop then polls the sources itself, highest
// priority first, and waits only when none of them is ready:
//
//   Select select;
//   select.add(stop, requests, wake);
//   for (;;) {
//     if (stop.has_changed()) { ... }
//     else if (auto request = requests.try_receive()) { ... }
//     else if (wake.try_acquire()) { ... }
//     else if (pacing.try_tick()) { ... }
//     else co_await select.wait_until(pacing.deadline());
//   }
//
// A change that lands between the polls and the wait is latched, so the wait returns at once and
// nothing is missed; a lower source is served only when every higher one was idle.
#include <memory>

#include "common/wait.hpp"

namespace velmora::common {

class Select {
 public:
  Select() : waiter_(std::make_shared<detail::Waiter>()) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class... Sources>
  void add(Sources&... sources) {
    (sources.listen(*this), ...);
  }

  // Until some added source changed since the previous wait returned (or the deadline passed).
  Task<void> wait() { co_await detail::Waiter::async_wait(waiter_, std::nullopt); }
  Task<void> wait_until(Clock::time_point deadline) {
    co_await detail::Waiter::async_wait(waiter_, deadline);
  }
  // The same for a dedicated thread.
  void blocking_wait() { waiter_->wait(); }
  void blocking_wait_until(Clock::time_point deadline) { waiter_->wait_until(deadline); }

  // For sources: the waiter they wake.
  const std::shared_ptr<detail::Waiter>& listener() const { return waiter_; }

 private:
  std::shared_ptr<detail::Waiter> waiter_;
};

}  // namespace velmora::common
