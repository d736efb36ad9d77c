#pragma once
// How terminal input reaches the engine: the pipe server appends every input record to one
// process-wide queue and signals `engine_wake`; the engine loop takes records one at a time.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/notify.hpp"
#include "protocol/terminal_input.hpp"

namespace velmora::link {

// First in, first out, behind one lock. Bounded: a full queue drops its oldest record (the
// engine has fallen far behind and the newest pointer price matters most).
class TerminalInputQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Appends at the back; answers whether an older record was dropped to make room.
  bool push(const protocol::TerminalInput& input);
  std::optional<protocol::TerminalInput> pop_front();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<protocol::TerminalInput> queue_;
};

TerminalInputQueue& terminal_input_queue();

// Signalled after each append (and by a drag-candidate update); the engine loop waits on it.
common::Notify& engine_wake();

}  // namespace velmora::link
