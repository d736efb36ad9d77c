#pragma once
// Framing of the terminal link, shared by the program's pipe server and the terminal's bridge
// library. A frame is a 4-byte header (u16 magic 0x5A53, u16 kind) and the kind's payload.
// Every integer is little-endian, every float IEEE binary64 little-endian; records are written
// field by field at their fixed offsets (never a struct copied onto the wire), so the layout
// does not depend on the compiler. Text travels in fixed-width UTF-8 fields, zero-padded, with
// no terminating zero when the field is exactly full.
//
// Nothing here depends on the rest of the program.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::protocol {

inline constexpr std::uint16_t kFrameMagic = 0x5A53;
inline constexpr std::size_t kHeaderSize = 4;
// What the bridge library reports as its protocol version; no frame carries it.
inline constexpr std::uint32_t kProtocolVersion = 0x1000F;

enum class FrameKind : std::uint16_t {
  PipeCommand = 1,
  Telemetry = 2,
  KeepAlive = 3,
  SimWireState = 4,
  LaunchRequest = 5,
  ExportRequest = 6,
  LaunchAck = 7,
  ExportAck = 8,
  DirectivePurge = 32,
  TerminalInput = 33,
  DealsSnapshot = 34,
  CalendarSnapshot = 37,
  PositionsBegin = 38,
  PositionsChunk = 39,
  PositionsCommit = 40,
  DisplayListBegin = 41,
  DisplayListChunk = 42,
  DisplayListCommit = 43,
  SymbolSpecMessage = 44,
};

// Payload sizes of the fixed-size kinds.
inline constexpr std::size_t kPipeCommandSize = 40;
inline constexpr std::size_t kSimWireStateSize = 128;
inline constexpr std::size_t kLaunchRequestSize = 80;
inline constexpr std::size_t kExportRequestSize = 56;
inline constexpr std::size_t kLaunchAckSize = 152;
inline constexpr std::size_t kExportAckSize = 152;
inline constexpr std::size_t kDirectivePurgeSize = 16;
inline constexpr std::size_t kTerminalInputSize = 32;
inline constexpr std::size_t kDealRowSize = 112;
inline constexpr std::size_t kDealsSnapshotRows = 256;
inline constexpr std::size_t kDealsSnapshotSize = 16 + kDealsSnapshotRows * kDealRowSize;
inline constexpr std::size_t kCalendarItemSize = 128;
inline constexpr std::size_t kCalendarSnapshotItems = 48;
inline constexpr std::size_t kCalendarSnapshotSize =
    24 + kCalendarSnapshotItems * kCalendarItemSize;
inline constexpr std::size_t kListChunkItems = 32;
inline constexpr std::size_t kPositionItemSize = 64;
inline constexpr std::size_t kStagingStateSize = 80;
inline constexpr std::size_t kPositionsFrameSize = 112 + kListChunkItems * kPositionItemSize;
inline constexpr std::size_t kDisplayItemSize = 64;
inline constexpr std::size_t kDisplayListFrameSize = 32 + kListChunkItems * kDisplayItemSize;
inline constexpr std::size_t kSymbolSpecSize = 88;
inline constexpr std::size_t kTelemetryLengthSize = 4;
// The longest telemetry text a receiver takes whole: the bridge library sends at most 4,097
// UTF-16 units, at most 12,291 bytes of UTF-8. A longer claimed length is not a frame.
inline constexpr std::size_t kTelemetryMaxText = 16'384;

static_assert(kDealsSnapshotSize == 28'688);
static_assert(kCalendarSnapshotSize == 6'168);
static_assert(kPositionsFrameSize == 2'160);
static_assert(kDisplayListFrameSize == 2'080);

// The payload size of a kind with one fixed size; none for telemetry (variable) and for any
// value that is not a kind.
constexpr std::optional<std::size_t> fixed_payload_size(std::uint16_t kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::PipeCommand:
      return kPipeCommandSize;
    case FrameKind::KeepAlive:
      return 0;
    case FrameKind::SimWireState:
      return kSimWireStateSize;
    case FrameKind::LaunchRequest:
      return kLaunchRequestSize;
    case FrameKind::ExportRequest:
      return kExportRequestSize;
    case FrameKind::LaunchAck:
      return kLaunchAckSize;
    case FrameKind::ExportAck:
      return kExportAckSize;
    case FrameKind::DirectivePurge:
      return kDirectivePurgeSize;
    case FrameKind::TerminalInput:
      return kTerminalInputSize;
    case FrameKind::DealsSnapshot:
      return kDealsSnapshotSize;
    case FrameKind::CalendarSnapshot:
      return kCalendarSnapshotSize;
    case FrameKind::PositionsBegin:
    case FrameKind::PositionsChunk:
    case FrameKind::PositionsCommit:
      return kPositionsFrameSize;
    case FrameKind::DisplayListBegin:
    case FrameKind::DisplayListChunk:
    case FrameKind::DisplayListCommit:
      return kDisplayListFrameSize;
    case FrameKind::SymbolSpecMessage:
      return kSymbolSpecSize;
    case FrameKind::Telemetry:
      break;
  }
  return std::nullopt;
}

// Frame sizes of the kinds as the tables give them (header included).
static_assert(*fixed_payload_size(1) + kHeaderSize == 44);
static_assert(*fixed_payload_size(3) + kHeaderSize == 4);
static_assert(*fixed_payload_size(4) + kHeaderSize == 132);
static_assert(*fixed_payload_size(5) + kHeaderSize == 84);
static_assert(*fixed_payload_size(6) + kHeaderSize == 60);
static_assert(*fixed_payload_size(7) + kHeaderSize == 156);
static_assert(*fixed_payload_size(8) + kHeaderSize == 156);
static_assert(*fixed_payload_size(32) + kHeaderSize == 20);
static_assert(*fixed_payload_size(33) + kHeaderSize == 36);
static_assert(*fixed_payload_size(34) + kHeaderSize == 28'692);
static_assert(*fixed_payload_size(37) + kHeaderSize == 6'172);
static_assert(*fixed_payload_size(38) + kHeaderSize == 2'164);
static_assert(*fixed_payload_size(40) + kHeaderSize == 2'164);
static_assert(*fixed_payload_size(41) + kHeaderSize == 2'084);
static_assert(*fixed_payload_size(43) + kHeaderSize == 2'084);
static_assert(*fixed_payload_size(44) + kHeaderSize == 92);
static_assert(!fixed_payload_size(2) && !fixed_payload_size(0) && !fixed_payload_size(99));

// The largest frame of any fixed-size kind.
inline constexpr std::size_t kLargestFixedFrame = kHeaderSize + kDealsSnapshotSize;

// ---- little-endian bytes ----

namespace le {

constexpr void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
constexpr std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace le

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence: a cut moves back to the start of the character it would split.
constexpr std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Writes the fields of one record into a zeroed buffer of exactly its size. Offsets are
// template arguments, so a field outside the record or off its natural alignment does not
// compile: the record tables are checked where they are written down.
template <std::size_t N>
class FieldWriter {
 public:
  explicit FieldWriter(std::span<std::uint8_t, N> out) : out_(out) {
    std::fill(out_.begin(), out_.end(), std::uint8_t{0});
  }

  template <std::size_t Off>
  void u8(std::uint8_t v) {
    static_assert(Off + 1 <= N);
    out_[Off] = v;
  }
  template <std::size_t Off>
  void u16(std::uint16_t v) {
    static_assert(Off % 2 == 0 && Off + 2 <= N);
    le::put_u16(out_.data() + Off, v);
  }
  template <std::size_t Off>
  void u32(std::uint32_t v) {
    static_assert(Off % 4 == 0 && Off + 4 <= N);
    le::put_u32(out_.data() + Off, v);
  }
  template <std::size_t Off>
  void i32(std::int32_t v) {
    u32<Off>(static_cast<std::uint32_t>(v));
  }
  template <std::size_t Off>
  void u64(std::uint64_t v) {
    static_assert(Off % 8 == 0 && Off + 8 <= N);
    le::put_u64(out_.data() + Off, v);
  }
  template <std::size_t Off>
  void i64(std::int64_t v) {
    u64<Off>(static_cast<std::uint64_t>(v));
  }
  template <std::size_t Off>
  void f64(double v) {
    u64<Off>(std::bit_cast<std::uint64_t>(v));
  }
  // UTF-8 text cut at a character boundary to at most `MaxBytes` (the field's width, or less
  // where the field must keep a terminating zero); the rest of the field stays zero.
  template <std::size_t Off, std::size_t Width, std::size_t MaxBytes = Width>
  void text(std::string_view s) {
    static_assert(Off + Width <= N && MaxBytes <= Width);
    const std::string_view cut = cut_utf8(s, MaxBytes);
    std::memcpy(out_.data() + Off, cut.data(), cut.size());
  }
  template <std::size_t Off, std::size_t Width>
  void bytes(std::span<const std::uint8_t, Width> b) {
    static_assert(Off + Width <= N);
    std::memcpy(out_.data() + Off, b.data(), Width);
  }

 private:
  std::span<std::uint8_t, N> out_;
};

// Reads the fields of one record of exactly its size.
template <std::size_t N>
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t, N> in) : in_(in) {}

  template <std::size_t Off>
  std::uint8_t u8() const {
    static_assert(Off + 1 <= N);
    return in_[Off];
  }
  template <std::size_t Off>
  std::uint16_t u16() const {
    static_assert(Off % 2 == 0 && Off + 2 <= N);
    return le::get_u16(in_.data() + Off);
  }
  template <std::size_t Off>
  std::uint32_t u32() const {
    static_assert(Off % 4 == 0 && Off + 4 <= N);
    return le::get_u32(in_.data() + Off);
  }
  template <std::size_t Off>
  std::int32_t i32() const {
    return static_cast<std::int32_t>(u32<Off>());
  }
  template <std::size_t Off>
  std::uint64_t u64() const {
    static_assert(Off % 8 == 0 && Off + 8 <= N);
    return le::get_u64(in_.data() + Off);
  }
  template <std::size_t Off>
  std::int64_t i64() const {
    return static_cast<std::int64_t>(u64<Off>());
  }
  template <std::size_t Off>
  double f64() const {
    return std::bit_cast<double>(u64<Off>());
  }
  // The text up to the first zero byte, or the whole field when it holds none.
  template <std::size_t Off, std::size_t Width>
  std::string text() const {
    static_assert(Off + Width <= N);
    const auto* begin = reinterpret_cast<const char*>(in_.data() + Off);
    const std::size_t length = std::find(begin, begin + Width, '\0') - begin;
    return std::string(begin, length);
  }
  template <std::size_t Off, std::size_t Width>
  std::array<std::uint8_t, Width> bytes() const {
    static_assert(Off + Width <= N);
    std::array<std::uint8_t, Width> out{};
    std::memcpy(out.data(), in_.data() + Off, Width);
    return out;
  }

 private:
  std::span<const std::uint8_t, N> in_;
};

// ---- frames ----

struct FrameHeader {
  std::uint16_t magic = kFrameMagic;
  std::uint16_t kind = 0;
};

constexpr void put_header(std::uint8_t* out, FrameKind kind) {
  le::put_u16(out, kFrameMagic);
  le::put_u16(out + 2, static_cast<std::uint16_t>(kind));
}
constexpr FrameHeader read_header(const std::uint8_t* in) {
  return {le::get_u16(in), le::get_u16(in + 2)};
}

}  // namespace velmora::protocol
