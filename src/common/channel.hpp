#pragma once
// Multi-producer, single-consumer queues between tasks and threads.
//
// A bounded queue holds at most `capacity` items; an unbounded one never refuses for room. The
// queue closes for its producers when the receiver is closed or dropped (whatever was still
// queued is dropped with it), and for its consumer once every Sender is gone and the queue is
// drained. Every send comes in a non-waiting form (try_send, which tells "full" from
// "closed"), a task form, a task form with a time limit and a thread-blocking form.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/select.hpp"
#include "common/wait.hpp"

namespace velmora::common {

enum class SendFailure { Full, Closed, TimedOut };
enum class ReceiveFailure { Empty, Closed };

// The text a caller reports for a failed send.
constexpr std::string_view send_failure_text(SendFailure failure) {
  switch (failure) {
    case SendFailure::Full:
      return "no available capacity";
    case SendFailure::Closed:
      return "channel closed";
    case SendFailure::TimedOut:
      return "timed out waiting on send operation";
  }
  return "channel closed";
}

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool open = true;       // false once the receiver closed the queue or went away
  WakeList item_waiters;  // woken when an item arrives or the last sender leaves
  WakeList slot_waiters;  // woken when a slot frees or the receiver leaves

  // Puts the value in when there is room; otherwise leaves it with the caller. Locked.
  [[nodiscard]] std::expected<void, SendFailure> offer(T& value) {
    if (!open) return std::unexpected(SendFailure::Closed);
    if (items.size() >= capacity) return std::unexpected(SendFailure::Full);
    items.push_back(std::move(value));
    item_waiters.wake_all();
    return {};
  }
  // Locked.
  [[nodiscard]] std::expected<T, ReceiveFailure> take() {
    if (items.empty()) {
      return std::unexpected(senders == 0 ? ReceiveFailure::Closed : ReceiveFailure::Empty);
    }
    T value = std::move(items.front());
    items.pop_front();
    if (capacity != kUnbounded) slot_waiters.wake_all();
    return value;
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel();

template <class T>
class Sender {
 public:
  // An unconnected sender: every send fails with `closed`.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Never waits: `Full` when no slot is free, `Closed` when the receiver is gone. A refused value
  // is dropped.
  [[nodiscard]] std::expected<void, SendFailure> try_send(T value) {
    if (!state_) return std::unexpected(SendFailure::Closed);
    std::lock_guard lock(state_->mutex);
    return state_->offer(value);
  }
  // The same, but a refused value stays with the caller (moved from only when it was taken).
  [[nodiscard]] std::expected<void, SendFailure> try_offer(T& value) {
    if (!state_) return std::unexpected(SendFailure::Closed);
    std::lock_guard lock(state_->mutex);
    return state_->offer(value);
  }

  // Waits for a free slot without blocking a thread; fails only with `closed`.
  Task<std::expected<void, SendFailure>> send(T value) {
    co_return co_await send_until(std::move(value), std::nullopt);
  }
  // Waits at most `timeout` for a free slot (`TimedOut` after that).
  Task<std::expected<void, SendFailure>> send_for(T value, Clock::duration timeout) {
    co_return co_await send_until(std::move(value), Clock::now() + timeout);
  }
  // Blocks the calling thread while the queue is full; for dedicated threads, never for tasks.
  [[nodiscard]] std::expected<void, SendFailure> blocking_send(T value) {
    if (!state_) return std::unexpected(SendFailure::Closed);
    std::shared_ptr<detail::Waiter> waiter;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (waiter) state_->slot_waiters.remove(waiter.get());
        auto offered = state_->offer(value);
        if (offered || offered.error() != SendFailure::Full) return offered;
        if (!waiter) waiter = std::make_shared<detail::Waiter>();
        state_->slot_waiters.add(waiter);
      }
      waiter->wait();
    }
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->open;
  }

 private:
  Task<std::expected<void, SendFailure>> send_until(T value,
                                                    std::optional<Clock::time_point> deadline) {
    if (!state_) co_return std::unexpected(SendFailure::Closed);
    std::shared_ptr<detail::Waiter> waiter;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (waiter) state_->slot_waiters.remove(waiter.get());
        auto offered = state_->offer(value);
        if (offered || offered.error() != SendFailure::Full) co_return offered;
        if (deadline && Clock::now() >= *deadline) {
          co_return std::unexpected(SendFailure::TimedOut);
        }
        if (!waiter) waiter = std::make_shared<detail::Waiter>();
        state_->slot_waiters.add(waiter);
      }
      co_await detail::Waiter::async_wait(waiter, deadline);
    }
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->item_waiters.wake_all();
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), waiter_(std::move(other.waiter_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      waiter_ = std::move(other.waiter_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; none once the queue is closed and drained.
  Task<std::optional<T>> receive() {
    auto item = co_await receive_until(std::nullopt);
    if (!item) co_return std::nullopt;
    co_return std::move(*item);
  }
  // `empty` when nothing came within `timeout`.
  Task<std::expected<T, ReceiveFailure>> receive_for(Clock::duration timeout) {
    co_return co_await receive_until(Clock::now() + timeout);
  }
  // Never waits.
  [[nodiscard]] std::expected<T, ReceiveFailure> try_receive() {
    if (!state_) return std::unexpected(ReceiveFailure::Closed);
    std::lock_guard lock(state_->mutex);
    return state_->take();
  }
  // Thread forms.
  std::optional<T> blocking_receive() {
    auto item = blocking_receive_until(std::nullopt);
    if (!item) return std::nullopt;
    return std::move(*item);
  }
  [[nodiscard]] std::expected<T, ReceiveFailure> blocking_receive_for(Clock::duration timeout) {
    return blocking_receive_until(Clock::now() + timeout);
  }

  // Refuses further sends; what is already queued can still be taken.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    state_->slot_waiters.wake_all();
  }

  void listen(Select& select) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->item_waiters.add(select.listener());
  }

 private:
  Task<std::expected<T, ReceiveFailure>> receive_until(std::optional<Clock::time_point> deadline) {
    if (!state_) co_return std::unexpected(ReceiveFailure::Closed);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (waiter_) state_->item_waiters.remove(waiter_.get());
        auto item = state_->take();
        if (item || item.error() == ReceiveFailure::Closed) co_return item;
        if (deadline && Clock::now() >= *deadline) co_return item;
        if (!waiter_) waiter_ = std::make_shared<detail::Waiter>();
        state_->item_waiters.add(waiter_);
      }
      co_await detail::Waiter::async_wait(waiter_, deadline);
    }
  }

  [[nodiscard]] std::expected<T, ReceiveFailure> blocking_receive_until(
      std::optional<Clock::time_point> deadline) {
    if (!state_) return std::unexpected(ReceiveFailure::Closed);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (waiter_) state_->item_waiters.remove(waiter_.get());
        auto item = state_->take();
        if (item || item.error() == ReceiveFailure::Closed) return item;
        if (deadline && Clock::now() >= *deadline) return item;
        if (!waiter_) waiter_ = std::make_shared<detail::Waiter>();
        state_->item_waiters.add(waiter_);
      }
      if (deadline) {
        waiter_->wait_until(*deadline);
      } else {
        waiter_->wait();
      }
    }
  }

  // Closes the queue and drops what it still holds, outside the lock: items may own other
  // channel ends (a reply slot, for instance) whose release takes their own locks.
  void drop() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->open = false;
      left.swap(state_->items);
      state_->slot_waiters.wake_all();
    }
    state_.reset();
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::shared_ptr<detail::Waiter> waiter_;
};

// A bounded queue (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(kUnbounded);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::common
