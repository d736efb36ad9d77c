#pragma once
// The tick archive format: header and block layouts, the zigzag varint, the day-block
// inflater and the tick-stream decoder. Everything here works on bytes in memory.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace velmora::archive {

inline constexpr std::uint32_t kArchiveMagic = 0x5A454C4B;  // "KLEZ" on disk
inline constexpr std::uint32_t kArchiveVersion = 2;
inline constexpr std::uint32_t kLastArchiveDay = 47846;  // 2100-12-31
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kBlockHeaderSize = 16;
inline constexpr std::uint32_t kMaxRawLen = 33'554'432;   // 32 MiB
inline constexpr std::uint32_t kMaxCompLen = 67'108'864;  // 64 MiB (readers' limit)
inline constexpr std::uint32_t kMaxDaySpan = 999'999;     // end_day - start_day
inline constexpr std::int64_t kMsPerDay = 86'400'000;

// Ticks handed over per chunk by the streaming readers: bounds the memory of one day.
inline constexpr std::size_t kTickChunk = 65'536;

// Length of a head with its table reserved through kLastArchiveDay.
constexpr std::uint64_t reserved_head_len(std::uint32_t start_day) {
  return kHeaderSize + 8ull * (std::uint64_t{kLastArchiveDay} + 1 - start_day);
}
// Header plus the table slots start_day..=end_day.
constexpr std::uint64_t table_prefix_len(std::uint32_t start_day, std::uint32_t end_day) {
  return kHeaderSize + 8ull * (std::uint64_t{end_day} - start_day + 1);
}

inline std::uint32_t load_u32le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_u64le(const std::uint8_t* p) {
  return std::uint64_t{load_u32le(p)} | std::uint64_t{load_u32le(p + 4)} << 32;
}

struct ArchiveHeader {
  std::uint32_t magic = 0;
  std::uint32_t start_day = 0;
  std::uint32_t end_day = 0;
  std::uint32_t digits = 0;
  std::uint32_t version = 0;
};
// Field split of the first 20 bytes; no check.
ArchiveHeader parse_header_fields(const std::uint8_t* bytes);

struct DayBlockHeader {
  std::uint32_t raw_len = 0;
  std::uint32_t comp_len = 0;
  std::uint32_t tick_count = 0;
  std::uint32_t crc32 = 0;
};
DayBlockHeader parse_block_header(const std::uint8_t* bytes);

// One tick as the engine consumes it.
struct TickRecord {
  std::int64_t time_msc = 0;  // second * 1000 + synthetic millisecond
  double bid = 0.0;
  double ask = 0.0;
  std::uint32_t second = 0;
  friend bool operator==(const TickRecord&, const TickRecord&) = default;
};

// 10^digits with the digits read as a signed 32-bit exponent.
double price_scale(std::uint32_t digits);

// Reads one zigzag LEB128 varint at `pos` (advanced past it); none when the stream ends
// inside it or its tenth byte has the high bit set.
std::optional<std::int64_t> read_zigzag_varint(std::span<const std::uint8_t> stream,
                                               std::size_t& pos);

// Inflates the day block at `offset` of `buffer` (16-byte header, then a zlib stream) into
// exactly raw_len bytes; none on any failure.
std::optional<std::vector<std::uint8_t>> inflate_day_block(std::span<const std::uint8_t> buffer,
                                                           std::uint64_t offset);

// Decodes one day's tick stream from a fresh state, a bounded number of ticks per call, so
// that a hostile stream never needs more memory than the caller's chunk.
class TickStreamDecoder {
 public:
  TickStreamDecoder(std::span<const std::uint8_t> stream, double scale);
  // Writes up to out.size() ticks; returns how many. Zero means the stream is finished.
  std::size_t next(std::span<TickRecord> out);
  bool finished() const { return done_; }

  // Points -> price memo: a day's prices stay within a few thousand points, so a small
  // direct-mapped table of exact quotients spares the division for nearly every price.
  static constexpr std::uint32_t kMemoSlots = 2048;

 private:
  std::span<const std::uint8_t> stream_;
  double scale_;
  std::size_t pos_ = 0;
  std::uint32_t second_ = 0;
  std::uint32_t millisecond_ = 0;
  std::int32_t bid_points_ = 0;
  std::int32_t ask_points_ = 0;
  double bid_;
  double ask_;
  bool emitted_ = false;
  bool done_ = false;
  // Owned by the decoder rather than the thread: the hot loop then reaches it from the
  // decoder's address instead of looking up a thread-local block for every tick.
  std::array<std::int32_t, kMemoSlots> memo_points_;
  std::array<double, kMemoSlots> memo_prices_;
};

// The whole day as one list (callers that keep every tick of the day).
std::vector<TickRecord> decode_tick_stream(std::span<const std::uint8_t> stream, double scale);

// A caller-owned list of one day's ticks that the decoder writes straight into and that keeps
// its storage from day to day: a reader of many days neither copies each tick out of a step
// buffer nor fills and faults in a fresh list per day. Only growth writes memory no tick uses.
class DayTickBuffer {
 public:
  std::span<const TickRecord> ticks() const { return {storage_.data(), count_}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() { count_ = 0; }

 private:
  friend std::span<const TickRecord> decode_tick_stream(std::span<const std::uint8_t>, double,
                                                        DayTickBuffer&);
  std::vector<TickRecord> storage_;
  std::size_t count_ = 0;
};

// Decodes the whole stream into `out` (its previous ticks are replaced) and returns them.
std::span<const TickRecord> decode_tick_stream(std::span<const std::uint8_t> stream, double scale,
                                               DayTickBuffer& out);

// Calls sink(std::span<const TickRecord>) with consecutive chunks of at most `chunk` ticks;
// a sink returning false ends the walk. Returns false when it was ended by the sink.
template <class Sink>
bool for_each_tick_chunk(std::span<const std::uint8_t> stream, double scale, std::size_t chunk,
                         Sink&& sink) {
  std::vector<TickRecord> buf(std::min(chunk == 0 ? kTickChunk : chunk, stream.size() / 2 + 1));
  TickStreamDecoder dec(stream, scale);
  for (;;) {
    const std::size_t n = dec.next(buf);
    if (n == 0) return true;
    if (!sink(std::span<const TickRecord>(buf.data(), n))) return false;
  }
}

}  // namespace velmora::archive
