/*
 * Turns bytes read from the terminal into applied frames. run_intake_pass lets scan_frames find
 * the whole frames; apply_inbound_frame decodes each one by kind and updates the terminal cells.
 * The consumed prefix is then erased, so the remainder waits for the next read. Terminal input is
 * checked and queued for the engine, and DropNote limits tracing to one line per run of drops.
 */
#include "link/intake.hpp"

#include <atomic>
#include <cmath>

#include "link/link_cells.hpp"
#include "link/link_hooks.hpp"
#include "link/terminal_input.hpp"
#include "protocol/records.hpp"

namespace velmora::link {

namespace {

namespace proto = protocol;

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(std::span<const std::uint8_t> payload) {
  // Assumes the payload holds at least N bytes; scan_frames passes exactly the fixed payload size
  // of each taken kind.
  return std::span<const std::uint8_t, N>(payload.data(), N);
}

// One trace line per run of drops of one kind: a peer that floods must not flood the log too.
class DropNote {
 public:
  explicit DropNote(const char* detail) : detail_(detail) {}
  void dropped() {
    // exchange answers the previous flag, so only the first drop after an acceptance is traced,
    // and accepted() rearms it.
    if (!noted_.exchange(true)) link_trace("terminal_input_dropped", detail_);
  }
  void accepted() { noted_.store(false); }

 private:
  const char* detail_;
  std::atomic<bool> noted_{false};
};

DropNote& queue_full_note() {
  static DropNote note("reason=queue_full");
  return note;
}
DropNote& non_finite_note() {
  static DropNote note("reason=non_finite");
  return note;
}

void apply_state(const proto::SimWireState& state) {
  learn_terminal_session_id(state.session_id);
  latest_terminal_state().store(state);
  // After the lock: the windows may take their time.
  emit_state_update(state);
}

void apply_launch_ack(const proto::LaunchAck& ack) {
  const auto session = static_cast<std::uint64_t>(ack.session_id);
  // Only an acknowledgement with a nonzero session touches the id, so a zero id is never stored as
  // the session.
  if (ack.status == proto::kLaunchStarted && session != 0) {
    learn_terminal_session_id(session);
    auto cell = latest_terminal_state().lock();
    // A poisoned cell is left as it is; the acknowledgement is still stored below.
    if (!cell.poisoned()) {
      if (cell->has_value()) {
        (*cell)->session_id = session;
      } else {
        // No state is stored yet, so a seeded one with speed 1, digits 5 and the current wire
        // version carries the session until the terminal's own state replaces it.
        proto::SimWireState seeded;
        seeded.session_id = session;
        seeded.speed = 1;
        seeded.digits = 5;
        seeded.wire_version = proto::kWireVersion;
        *cell = seeded;
      }
    }
  } else if (ack.status == proto::kLaunchAlreadyActive && session != 0) {
    learn_terminal_session_id(session);
  }
  launch_ack_slot().store(ack);
}

void queue_input(const proto::TerminalInput& input) {
  // A price that is not a number would reach the engine's arithmetic as one.
  if (!std::isfinite(input.value)) {
    non_finite_note().dropped();
    return;
  }
  non_finite_note().accepted();
  // A true answer from push counts as a dropped record.
  if (terminal_input_queue().push(input)) {
    queue_full_note().dropped();
  } else {
    queue_full_note().accepted();
  }
  // The engine is woken after a queue-full drop as well as after a queued record.
  engine_wake().notify_one();
}

}  // namespace

void apply_inbound_frame(proto::FrameKind kind, std::span<const std::uint8_t> payload) {
  switch (kind) {
    case proto::FrameKind::SimWireState:
      apply_state(proto::decode_sim_wire_state(fixed<proto::kSimWireStateSize>(payload)));
      break;
    case proto::FrameKind::LaunchAck:
      apply_launch_ack(proto::decode_launch_ack(fixed<proto::kLaunchAckSize>(payload)));
      break;
    case proto::FrameKind::ExportAck:
      export_ack_slot().store(proto::decode_export_ack(fixed<proto::kExportAckSize>(payload)));
      break;
    case proto::FrameKind::TerminalInput:
      queue_input(proto::decode_terminal_input(fixed<proto::kTerminalInputSize>(payload)));
      break;
    default:
      break;  // the program's own kinds: consumed whole, no effect
  }
}

void run_intake_pass(std::vector<std::uint8_t>& intake_buffer) {
  const std::size_t consumed = scan_frames(intake_buffer, apply_inbound_frame);
  // The bytes past `consumed` stay: an incomplete frame, or the few bytes that may begin the next
  // header.
  intake_buffer.erase(intake_buffer.begin(),
                      intake_buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
}

}  // namespace velmora::link
