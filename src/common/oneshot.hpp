#pragma once
// One-shot replies: a slot for exactly one value. The receiver learns when the sender went away
// without answering, and the sender learns when nobody waits for the answer any more.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/channel.hpp"
#include "common/select.hpp"
#include "common/wait.hpp"

namespace velmora::common {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WakeList waiters;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the answer and uses the sender up. False (the value is dropped) when the receiver
  // is gone or the sender was already used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return true;
  }

  // True when nobody will read an answer.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&& other) noexcept
      : state_(std::move(other.state_)), waiter_(std::move(other.waiter_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      waiter_ = std::move(other.waiter_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The answer; none when the sender went away without one (or it was already taken).
  Task<std::optional<T>> receive() {
    for (;;) {
      if (auto done = poll()) co_return std::move(*done);
      co_await detail::Waiter::async_wait(waiter_, std::nullopt);
    }
  }
  std::optional<T> blocking_receive() {
    for (;;) {
      if (auto done = poll()) return std::move(*done);
      waiter_->wait();
    }
  }
  // `empty` when no answer came within `timeout`.
  [[nodiscard]] std::expected<T, ReceiveFailure> blocking_receive_for(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto done = poll()) {
        if (!*done) return std::unexpected(ReceiveFailure::Closed);
        return std::move(**done);
      }
      if (Clock::now() >= deadline) return std::unexpected(ReceiveFailure::Empty);
      waiter_->wait_until(deadline);
    }
  }
  // Never waits.
  [[nodiscard]] std::expected<T, ReceiveFailure> try_receive() {
    if (!state_) return std::unexpected(ReceiveFailure::Closed);
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take_locked();
    if (!state_->sender_alive) return std::unexpected(ReceiveFailure::Closed);
    return std::unexpected(ReceiveFailure::Empty);
  }

  void listen(Select& select) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.add(select.listener());
  }

 private:
  // Finished: the answer, or none when there will be none. Unfinished: registers the waiter.
  std::optional<std::optional<T>> poll() {
    using Finished = std::optional<std::optional<T>>;
    if (!state_) return Finished(std::in_place);
    std::lock_guard lock(state_->mutex);
    if (waiter_) state_->waiters.remove(waiter_.get());
    if (state_->value) return Finished(std::in_place, take_locked());
    if (!state_->sender_alive) return Finished(std::in_place);
    if (!waiter_) waiter_ = std::make_shared<detail::Waiter>();
    state_->waiters.add(waiter_);
    return std::nullopt;
  }

  T take_locked() {
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  void drop() {
    if (!state_) return;
    std::optional<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->value);
    }
    state_.reset();
  }

  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
  std::shared_ptr<detail::Waiter> waiter_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace velmora::common
