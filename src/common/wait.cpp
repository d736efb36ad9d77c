/*
 * Implements Waiter as one latched flag, woken_, under a single mutex, served two ways. Threads
 * block on the condition variable. A task parks a resume callback in resume_, which wake or the
 * deadline timer takes out and calls. wait_id_ numbers each task wait, so a timer from an earlier
 * wait cannot end a later one. WakeList fans one source's change out to its live waiters.
 */
#include "common/wait.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace velmora::common::detail {

namespace net = boost::asio;

void Waiter::wake() {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    // The callback is taken out under the lock and called after the lock is released, so at most
    // one caller runs it and never while holding mutex_.
    resume = std::move(resume_);
  }
  cv_.notify_all();
  if (resume) resume();
}

void Waiter::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return woken_; });
  woken_ = false;
}

bool Waiter::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [this] { return woken_; })) return false;
  woken_ = false;
  return true;
}

Task<bool> Waiter::async_wait(std::shared_ptr<Waiter> self,
                              std::optional<Clock::time_point> deadline) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(self->mutex_);
    // A wake-up latched before this call ends the wait at once, without suspending.
    if (self->woken_) {
      self->woken_ = false;
      co_return true;
    }
    if (deadline && *deadline <= Clock::now()) co_return false;
    // A fresh id makes any pending expire from an earlier wait fail its id check.
    id = ++self->wait_id_;
    self->expired_ = false;
  }
  std::optional<net::steady_timer> timer;
  if (deadline) {
    const auto executor = co_await net::this_coro::executor;
    timer.emplace(executor, *deadline);
    // The timer only touches the waiter's guarded state, so it may fire on any thread.
    timer->async_wait([self, id](const boost::system::error_code& error) {
      if (!error) self->expire(id);
    });
  }
  // The task resumes on its own executor, never inside the waker's call. The initiation is a
  // named object: see the note on temporaries in runtime.hpp.
  const auto initiation = [self, id](auto handler) {
    // park may resume at once if a wake or expiry arrived since the checks above; posting keeps
    // that resumption off the caller's stack.
    self->park([handler = std::move(handler)]() mutable { net::post(std::move(handler)); }, id);
  };
  co_await net::async_initiate<const net::use_awaitable_t<>, void()>(initiation,
                                                                     net::use_awaitable);
  if (timer) timer->cancel();
  std::lock_guard lock(self->mutex_);
  // Advancing the id retires this wait, so a timer completion already queued before cancel finds a
  // stale id and does nothing.
  ++self->wait_id_;
  // Reports whether a wake-up was latched, so a wake that races the deadline still counts as
  // woken.
  const bool woken = self->woken_;
  self->woken_ = false;
  co_return woken;
}

void Waiter::park(std::move_only_function<void()> resume, std::uint64_t wait_id) {
  {
    std::lock_guard lock(mutex_);
    // Resumes at once when a wake is latched or this same wait has already expired; otherwise the
    // callback is stored for wake or expire.
    if (!woken_ && !(expired_ && wait_id == wait_id_)) {
      resume_ = std::move(resume);
      return;
    }
  }
  resume();
}

void Waiter::expire(std::uint64_t wait_id) {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (wait_id != wait_id_) return;
    expired_ = true;
    resume = std::move(resume_);
  }
  if (resume) resume();
}

void WakeList::add(const std::shared_ptr<Waiter>& waiter) {
  entries_.push_back(waiter);
}

void WakeList::remove(const Waiter* waiter) {
  // Also drops entries whose waiter is gone.
  std::erase_if(entries_, [waiter](const std::weak_ptr<Waiter>& entry) {
    const auto live = entry.lock();
    return !live || live.get() == waiter;
  });
}

void WakeList::wake_all() {
  std::erase_if(entries_, [](const std::weak_ptr<Waiter>& entry) {
    const auto live = entry.lock();
    if (!live) return true;
    live->wake();
    return false;
  });
}

}  // namespace velmora::common::detail
