#pragma once
// A latest-value slot: one writer replaces the value and advances its version; any number of
// readers see the newest value and whether a version came that they have not seen yet. Only the
// newest value matters, so nothing queues up behind a slow reader.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "common/channel.hpp"
#include "common/select.hpp"
#include "common/wait.hpp"

namespace velmora::common {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 1;
  WakeList waiters;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  // A copy reads the same slot and starts with the same seen version.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_), waiter_(std::move(other.waiter_)) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    std::swap(waiter_, other.waiter_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The newest value (not marked as seen).
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The newest value, marked as seen.
  T get_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // True once the writer is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Waits for a version not seen yet and marks it seen: true. False when the writer went away
  // and there is nothing new.
  Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (waiter_) state_->waiters.remove(waiter_.get());
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
        if (!waiter_) waiter_ = std::make_shared<detail::Waiter>();
        state_->waiters.add(waiter_);
      }
      co_await detail::Waiter::async_wait(waiter_, std::nullopt);
    }
  }

  void listen(Select& select) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.add(select.listener());
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<detail::Waiter> waiter_;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value, advances the version and wakes the readers; `closed` (and the value is
  // not stored) when no reader is left.
  [[nodiscard]] std::expected<void, SendFailure> send(T value) {
    if (!state_) return std::unexpected(SendFailure::Closed);
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(SendFailure::Closed);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
    return {};
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // A new reader that has seen the current version.
  WatchReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace velmora::common
