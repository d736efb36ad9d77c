/*
 * Hands wake-ups to waiters in arrival order, with one mutex guarding the permit, the ticket queue
 * and the listeners. A waiter takes the permit or queues a ticket in one locked step, then sleeps
 * until notify_one marks its ticket granted. notify_one serves the oldest ticket first, and keeps
 * a permit and wakes Select listeners only when no ticket waits.
 */
#include "common/notify.hpp"

#include <utility>

namespace velmora::common {

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    // Handed straight to a waiter, so a poller cannot take it from under that waiter.
    auto ticket = std::move(queue_.front());
    queue_.pop_front();
    ticket->granted = true;
    ticket->waiter->wake();
    return;
  }
  // A second call before anyone takes the permit still leaves one permit, not two.
  permit_ = true;
  listeners_.wake_all();
}

bool Notify::try_acquire() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

std::shared_ptr<Notify::Ticket> Notify::take_or_queue() {
  std::lock_guard lock(mutex_);
  if (std::exchange(permit_, false)) return nullptr;
  auto ticket = std::make_shared<Ticket>();
  queue_.push_back(ticket);
  return ticket;
}

bool Notify::granted(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  return ticket.granted;
}

Task<void> Notify::notified() {
  const auto ticket = take_or_queue();
  if (!ticket) co_return;
  while (!granted(*ticket)) co_await detail::Waiter::async_wait(ticket->waiter, std::nullopt);
}

void Notify::blocking_wait() {
  const auto ticket = take_or_queue();
  if (!ticket) return;
  while (!granted(*ticket)) ticket->waiter->wait();
}

void Notify::listen(Select& select) {
  std::lock_guard lock(mutex_);
  listeners_.add(select.listener());
}

}  // namespace velmora::common
