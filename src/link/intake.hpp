#pragma once
// The server's frame intake: cuts the bytes read from the terminal into frames and applies each
// to the terminal cells. It resynchronises byte by byte on a missing magic, takes the kinds it
// knows by their fixed sizes (waiting for the rest of a frame that is not complete yet), and
// skips only the 4 header bytes of any other kind. Malformed input never ends the connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/wire.hpp"

namespace velmora::link {

// The whole size of an inbound frame of a kind the intake takes (header included): the
// terminal's state, acknowledgements and input, and the program's own outbound kinds, which are
// consumed whole without effect. None for any other kind, telemetry included.
constexpr std::optional<std::size_t> intake_frame_size(std::uint16_t kind) {
  using protocol::FrameKind;
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::SimWireState:
    case FrameKind::LaunchAck:
    case FrameKind::ExportAck:
    case FrameKind::TerminalInput:
    case FrameKind::DirectivePurge:
    case FrameKind::DealsSnapshot:
    case FrameKind::CalendarSnapshot:
    case FrameKind::PositionsBegin:
    case FrameKind::PositionsChunk:
    case FrameKind::PositionsCommit:
    case FrameKind::DisplayListBegin:
    case FrameKind::DisplayListChunk:
    case FrameKind::DisplayListCommit:
      return protocol::kHeaderSize + *protocol::fixed_payload_size(kind);
    default:
      return std::nullopt;
  }
}

// The whole size of a telemetry frame whose header is at the start of `bytes`: 0 while its
// length field has not all arrived, none when the length is not one a terminal sends.
constexpr std::optional<std::size_t> telemetry_frame_size(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t head = protocol::kHeaderSize + protocol::kTelemetryLengthSize;
  if (bytes.size() < head) return 0;
  const std::uint32_t length = protocol::le::get_u32(bytes.data() + protocol::kHeaderSize);
  if (length == 0 || length > protocol::kTelemetryMaxText) return std::nullopt;
  return head + length;
}

// Calls `on_frame(kind, payload)` for every whole frame of a taken kind in `bytes`, in order;
// answers how many bytes are consumed. What is left is an incomplete frame that begins with a
// valid header, or at most 3 bytes that may begin the next header.
//
// Telemetry is not taken, but a frame of it with a plausible length is passed over whole: its
// text could end in "SZ", and a search that started there would cut into the next frame.
template <class OnFrame>
std::size_t scan_frames(std::span<const std::uint8_t> bytes, OnFrame&& on_frame) {
  std::size_t pos = 0;
  while (bytes.size() - pos >= protocol::kHeaderSize) {
    const protocol::FrameHeader header = protocol::read_header(bytes.data() + pos);
    if (header.magic != protocol::kFrameMagic) {
      ++pos;
      continue;
    }
    if (header.kind == static_cast<std::uint16_t>(protocol::FrameKind::Telemetry)) {
      const auto telemetry = telemetry_frame_size(bytes.subspan(pos));
      if (!telemetry) {
        pos += protocol::kHeaderSize;
      } else if (*telemetry == 0 || bytes.size() - pos < *telemetry) {
        break;  // the rest of it comes with a later read
      } else {
        pos += *telemetry;
      }
      continue;
    }
    const auto size = intake_frame_size(header.kind);
    if (!size) {
      pos += protocol::kHeaderSize;
      continue;
    }
    if (bytes.size() - pos < *size) break;
    on_frame(static_cast<protocol::FrameKind>(header.kind),
             bytes.subspan(pos + protocol::kHeaderSize, *size - protocol::kHeaderSize));
    pos += *size;
  }
  return pos;
}

// Applies one inbound frame (its whole payload) to the terminal cells:
//   state (4): the session id is learnt (unless a chart session runs), the state stored and
//     announced to the windows;
//   launch acknowledgement (7): on status 0 with a session id, the id is learnt and the stored
//     state takes it (a state is seeded when none is stored); on status 2 with a session id only
//     the id is learnt; every acknowledgement is stored in `launch_ack_slot`;
//   export acknowledgement (8): stored in `export_ack_slot`;
//   terminal input (33): queued for the engine, which is woken; a record with a value that is
//     not finite is refused, and a drop is traced;
//   every other kind: nothing.
void apply_inbound_frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload);

// One intake pass over the connection's buffer (new bytes already appended): every whole frame
// applied in order, and the consumed bytes removed.
void run_intake_pass(std::vector<std::uint8_t>& intake_buffer);

}  // namespace velmora::link
