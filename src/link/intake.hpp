#pragma once
// The server's frame intake: cuts the bytes read from the terminal into frames and applies each
// to the terminal cells. It resynchronises byte by byte on a missing magic, takes the kinds it
// knows by their fixed sizes (waiting for the rest of a frame that is not complete yet), and
// skips only the 4 header bytes of any other kind. Malformed input never ends the connection.
#include <algorithm>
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

// How the bytes after a frame continue the stream, judged from as many of them as have arrived.
enum class FrameStart { kHeader, kNoHeader, kNotYet };

// Whether `bytes` begin with the header of a frame a terminal may send (magic, then a kind the
// intake takes, or telemetry); kNotYet while the bytes that have arrived could still begin one.
constexpr FrameStart frame_start(std::span<const std::uint8_t> bytes) {
  const auto known_kind = [](std::uint16_t kind) {
    return intake_frame_size(kind).has_value() ||
           kind == static_cast<std::uint16_t>(protocol::FrameKind::Telemetry);
  };
  std::uint8_t header[protocol::kHeaderSize] = {};
  protocol::le::put_u16(header, protocol::kFrameMagic);
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 2); ++i) {
    if (bytes[i] != header[i]) return FrameStart::kNoHeader;
  }
  if (bytes.size() < protocol::kHeaderSize) {
    // The kinds are all below 256: a third byte is the kind's whole value.
    if (bytes.size() == 3 && !known_kind(bytes[2])) return FrameStart::kNoHeader;
    return FrameStart::kNotYet;
  }
  return known_kind(protocol::le::get_u16(bytes.data() + 2)) ? FrameStart::kHeader
                                                             : FrameStart::kNoHeader;
}

// What to make of a telemetry header at the start of `bytes`: the size of the whole frame when it
// is taken whole, 0 when that cannot be told yet, none when only its header is to be skipped.
//
// A telemetry frame is taken whole only when the bytes after it begin another frame's header: a
// stray header with a plausible length would otherwise take the real frames after it along.
// Its text never holds a zero byte (the bridge library sends text up to its terminating zero),
// while every header of a taken kind does, so a zero byte within the claimed text shows at once
// that the length is not a telemetry frame's. A frame that ends where the bytes end waits for the
// next ones, so what is found does not depend on how the stream was cut into reads.
constexpr std::optional<std::size_t> telemetry_to_skip(std::span<const std::uint8_t> bytes) {
  const std::optional<std::size_t> size = telemetry_frame_size(bytes);
  if (!size || *size == 0) return size;
  constexpr std::size_t head = protocol::kHeaderSize + protocol::kTelemetryLengthSize;
  const auto text = bytes.subspan(head, std::min(bytes.size(), *size) - head);
  if (std::find(text.begin(), text.end(), std::uint8_t{0}) != text.end()) return std::nullopt;
  if (bytes.size() <= *size) return 0;
  switch (frame_start(bytes.subspan(*size))) {
    case FrameStart::kHeader:
      return size;
    case FrameStart::kNotYet:
      return 0;
    case FrameStart::kNoHeader:
      break;
  }
  return std::nullopt;
}

// Calls `on_frame(kind, payload)` for every whole frame of a taken kind in `bytes`, in order;
// answers how many bytes are consumed. What is left is an incomplete frame that begins with a
// valid header (a telemetry frame also while the header after it has not arrived), or at most 3
// bytes that may begin the next header.
//
// Telemetry is not taken, but a frame of it is passed over whole when `telemetry_to_skip` says
// so: its text could end in "SZ", and a search that started there would cut into the next frame.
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
      const auto telemetry = telemetry_to_skip(bytes.subspan(pos));
      if (!telemetry) {
        pos += protocol::kHeaderSize;
      } else if (*telemetry == 0) {
        break;  // judged once later reads bring more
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
