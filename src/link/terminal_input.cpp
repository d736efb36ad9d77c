/*
 * Implements the bounded queue with every operation under the one mutex, and provides the
 * process-wide queue and wake signal as function-local statics, built on first use.
 */
#include "link/terminal_input.hpp"

namespace velmora::link {

bool TerminalInputQueue::push(const protocol::TerminalInput& input) {
  std::lock_guard lock(mutex_);
  bool dropped = false;
  // At 4096 records a push drops the front record and then appends, so the size stays 4096 and
  // true is returned.
  if (queue_.size() >= kCapacity) {
    queue_.pop_front();
    dropped = true;
  }
  queue_.push_back(input);
  return dropped;
}

std::optional<protocol::TerminalInput> TerminalInputQueue::pop_front() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto front = queue_.front();
  queue_.pop_front();
  return front;
}

void TerminalInputQueue::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

std::size_t TerminalInputQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

TerminalInputQueue& terminal_input_queue() {
  static TerminalInputQueue queue;
  return queue;
}

common::Notify& engine_wake() {
  static common::Notify wake;
  return wake;
}

}  // namespace velmora::link
