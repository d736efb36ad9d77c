/*
 * Implements the handle's stop signal, session mode and drag-candidate delivery. The stop sender
 * is taken out under its own lock and sent outside it, the mode is kept as an atomic byte, and
 * each stored drag candidate is followed by a wake-up of the engine loop, whose terminal pass
 * picks it up.
 */
#include "engine/engine_handle.hpp"

#include "link/terminal_input.hpp"

namespace velmora::engine {

EngineHandle::EngineHandle(Ends ends, SessionMode mode, std::uint64_t engine_session_id)
    : requests_(std::move(ends.requests)),
      drag_candidate_(std::move(ends.drag_candidate)),
      pointer_reports_(std::move(ends.pointer_reports)),
      prefetch_(std::move(ends.prefetch)),
      purge_targets_(std::move(ends.purge_targets)),
      state_queries_(std::move(ends.state_queries)),
      cells_(std::move(ends.cells)),
      session_mode_(static_cast<std::uint8_t>(mode)),
      engine_session_id_(engine_session_id),
      stop_(std::move(ends.stop)) {}

void EngineHandle::signal_stop() {
  std::optional<common::WatchSender<bool>> sender;
  {
    std::lock_guard lock(stop_mutex_);
    // Swapping leaves stop_ empty, so only the first caller gets the sender and the send happens
    // after the lock is released.
    sender.swap(stop_);
  }
  if (sender) (void)sender->send(true);  // a loop that already ended has no reader left
}

SessionMode EngineHandle::session_mode() const {
  return static_cast<SessionMode>(session_mode_.load());
}

void EngineHandle::set_session_mode(SessionMode mode) {
  session_mode_.store(static_cast<std::uint8_t>(mode));
}

std::expected<void, std::string> EngineHandle::store_drag_candidate(
    std::optional<DragCandidate> candidate) {
  {
    std::lock_guard lock(drag_mutex_);
    // Held across the send so two writers cannot reorder a candidate and its wake-up.
    if (auto sent = drag_candidate_.send(std::move(candidate)); !sent) {
      return std::unexpected(std::string(common::send_failure_text(sent.error())));
    }
  }
  // Notified outside the lock; the loop reads the candidate through sync_drag_candidate when it
  // serves this wake-up.
  link::engine_wake().notify_one();
  return {};
}

}  // namespace velmora::engine
