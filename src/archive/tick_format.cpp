#include "archive/tick_format.hpp"

#include <libdeflate.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace velmora::archive {

ArchiveHeader parse_header_fields(const std::uint8_t* bytes) {
  return ArchiveHeader{load_u32le(bytes), load_u32le(bytes + 4), load_u32le(bytes + 8),
                       load_u32le(bytes + 12), load_u32le(bytes + 16)};
}

DayBlockHeader parse_block_header(const std::uint8_t* bytes) {
  return DayBlockHeader{load_u32le(bytes), load_u32le(bytes + 4), load_u32le(bytes + 8),
                        load_u32le(bytes + 12)};
}

double price_scale(std::uint32_t digits) {
  return std::pow(10.0, static_cast<double>(static_cast<std::int32_t>(digits)));
}

namespace {

// LEB128 body shared by the public reader and the decoder's hot loop.
inline bool read_varint_raw(const std::uint8_t* s, std::size_t n, std::size_t& pos,
                            std::uint64_t& u) {
  if (pos < n && s[pos] < 0x80) {
    u = s[pos++];
    return true;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= n) return false;
    const std::uint8_t b = s[pos++];
    if (i == 9) {
      if (b & 0x80) return false;
      v |= std::uint64_t{b & 1u} << 63;
      u = v;
      return true;
    }
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      u = v;
      return true;
    }
  }
  return false;  // not reached: the tenth byte always returns
}

inline std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

// 2 Mi ticks (64 MiB of records): more than any real day, little next to a 32 MiB stream.
constexpr std::size_t kDecodeReserveCap = std::size_t{1} << 21;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

std::optional<std::int64_t> read_zigzag_varint(std::span<const std::uint8_t> stream,
                                               std::size_t& pos) {
  std::uint64_t u = 0;
  if (!read_varint_raw(stream.data(), stream.size(), pos, u)) return std::nullopt;
  return unzigzag(u);
}

std::optional<std::vector<std::uint8_t>> inflate_day_block(std::span<const std::uint8_t> buffer,
                                                           std::uint64_t offset) {
  if (offset > UINT64_MAX - kBlockHeaderSize || offset + kBlockHeaderSize > buffer.size()) {
    return std::nullopt;
  }
  const DayBlockHeader h = parse_block_header(buffer.data() + offset);
  if (h.raw_len < 1 || h.comp_len < 1 || h.raw_len > kMaxRawLen) return std::nullopt;
  const std::uint64_t payload = offset + kBlockHeaderSize;
  if (std::uint64_t{h.comp_len} > buffer.size() - payload) return std::nullopt;

  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(h.raw_len);
  // A null actual-size pointer makes libdeflate insist on exactly raw_len bytes; it stops at
  // the end of the zlib stream, checks Adler-32 and never writes past raw_len.
  const libdeflate_result r = libdeflate_zlib_decompress(d, buffer.data() + payload, h.comp_len,
                                                         out.data(), out.size(), nullptr);
  if (r != LIBDEFLATE_SUCCESS) return std::nullopt;
  return out;
}

namespace {

// How the fast path reads an entry of a given flag when all its varints are one byte: the
// bytes after the flag arrive as a little-endian word w; each part is (w >> shift) & mask.
struct FastEntry {
  std::uint32_t high_bits = 0;  // continuation bits that must be clear; 0 marks "no fast path"
  std::uint8_t sec_mask = 0;
  std::uint8_t bid_shift = 0;
  std::uint8_t bid_mask = 0;
  std::uint8_t ask_shift = 0;
  std::uint8_t ask_mask = 0;
  std::uint8_t new_second = 0;
};
// Signed value (as 32-bit wrapping delta) of a one-byte zigzag varint.
constexpr std::array<std::uint32_t, 256> kZigzag = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) t[b] = (b >> 1) ^ (0u - (b & 1));
  return t;
}();

constexpr std::array<FastEntry, 256> kFastEntries = [] {
  std::array<FastEntry, 256> t{};
  t[0x00] = {0x80, 0, 0, 0xFF, 0, 0, 0};
  t[0x04] = {0x80, 0, 0, 0, 0, 0xFF, 0};
  t[0x2F] = {0x8080, 0, 0, 0xFF, 8, 0xFF, 0};
  t[0xC0] = {0x8080, 0xFF, 8, 0xFF, 0, 0, 1};
  t[0xC4] = {0x8080, 0xFF, 0, 0, 8, 0xFF, 1};
  t[0xFF] = {0x808080, 0xFF, 8, 0xFF, 16, 0xFF, 1};
  return t;
}();

// Points -> price for the fast path. Divisions are among the costliest steps of an entry,
// while a day's prices stay within a few thousand points: a small direct-mapped memo of exact
// quotients (per thread, reset when the scale changes) answers nearly every lookup.
class PriceMemo {
 public:
  struct Slot {
    std::int32_t points;
    double price;
  };
  static PriceMemo& for_scale(double scale) {
    thread_local PriceMemo memo;
    if (!(memo.scale_ == scale)) memo.reset(scale);
    return memo;
  }
  Slot* slots() { return slots_.data(); }
  static double price(Slot* slots, std::int32_t points, double scale) {
    Slot& slot = slots[static_cast<std::uint32_t>(points) & (kSlots - 1)];
    if (slot.points != points) [[unlikely]] {
      slot.points = points;
      slot.price = static_cast<double>(points) / scale;
    }
    return slot.price;
  }

 private:
  static constexpr std::uint32_t kSlots = 2048;
  void reset(double scale) {
    scale_ = scale;
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      slots_[i].points = static_cast<std::int32_t>(i);
      slots_[i].price = static_cast<double>(static_cast<std::int32_t>(i)) / scale;
    }
  }
  double scale_ = std::numeric_limits<double>::quiet_NaN();  // never equal: first use resets
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

std::size_t TickStreamDecoder::next(std::span<TickRecord> out_span) {
  if (done_) return 0;
  // The state lives in locals for the loop: stores of emitted records could otherwise alias
  // the members and force reloads on every tick.
  const std::uint8_t* const s = stream_.data();
  const std::size_t n = stream_.size();
  const double scale = scale_;
  TickRecord* const out = out_span.data();
  const std::size_t max = out_span.size();
  std::size_t pos = pos_;
  std::uint32_t second = second_;
  std::uint32_t ms = millisecond_;
  std::uint32_t bid_points = static_cast<std::uint32_t>(bid_points_);
  std::uint32_t ask_points = static_cast<std::uint32_t>(ask_points_);
  double bid = bid_;
  double ask = ask_;
  bool emitted = emitted_;
  bool stopped = false;
  std::size_t count = 0;
  std::uint64_t u = 0;
  PriceMemo::Slot* const memo = PriceMemo::for_scale(scale).slots();
  // Only the low 32 bits of a delta apply, in wrapping arithmetic.
  const auto delta = [](std::uint32_t raw) { return (raw >> 1) ^ (0u - (raw & 1)); };
  const auto delta64 = [&delta](std::uint64_t raw) {
    return delta(static_cast<std::uint32_t>(raw)) ^ (static_cast<std::uint32_t>(raw >> 32) << 31);
  };
  while (count < max) {
    // Fast path: an entry whose varints are all one byte (nearly every entry of a real day) is
    // decoded without branching on its flag, so the position advances by a short arithmetic
    // chain instead of a chain of unpredictable branches. Anything else takes the careful path.
    if (emitted) {
      while (count < max && pos + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, s + pos, 8);
        if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
        const auto f = static_cast<std::uint32_t>(x & 0xFF);
        const FastEntry& e = kFastEntries[f];
        const auto w = static_cast<std::uint32_t>(x >> 8);
        if ((w & e.high_bits) != 0 || e.high_bits == 0) break;
        // The length from the flag by arithmetic (valid flags only): the next entry's position
        // then waits on one load, not on a table lookup too.
        pos += 2 + (f >= 0xC0) + ((f & 0x2F) == 0x2F);
        second += kZigzag[w & e.sec_mask];
        bid_points += kZigzag[(w >> e.bid_shift) & e.bid_mask];
        ask_points += kZigzag[(w >> e.ask_shift) & e.ask_mask];
        // 0 on a new second, else one more up to 999; no branch on the flag.
        ms = (ms + (ms < 999)) & (std::uint32_t{e.new_second} - 1);
        bid = PriceMemo::price(memo, static_cast<std::int32_t>(bid_points), scale);
        ask = PriceMemo::price(memo, static_cast<std::int32_t>(ask_points), scale);
        out[count++] = TickRecord{std::int64_t{second} * 1000 + ms, bid, ask, second};
      }
      if (count == max) break;
    }
    // Careful path: one entry with every check of the format.
    if (pos >= n) {
      stopped = true;
      break;
    }
    const std::uint8_t flag = s[pos++];
    if (flag >= 0xC0) {
      if (!read_varint_raw(s, n, pos, u)) {
        stopped = true;
        break;
      }
      second += delta64(u);
      ms = 0;
    } else {
      if (!emitted) {
        stopped = true;
        break;
      }
      if (ms < 999) ++ms;
    }
    if (flag == 0x2F || flag == 0xFF) {
      if (!read_varint_raw(s, n, pos, u)) {
        stopped = true;
        break;
      }
      bid_points += delta64(u);
      if (!read_varint_raw(s, n, pos, u)) {
        stopped = true;
        break;
      }
      ask_points += delta64(u);
      bid = static_cast<double>(static_cast<std::int32_t>(bid_points)) / scale;
      ask = static_cast<double>(static_cast<std::int32_t>(ask_points)) / scale;
    } else if (flag == 0x00 || flag == 0xC0) {
      if (!read_varint_raw(s, n, pos, u)) {
        stopped = true;
        break;
      }
      bid_points += delta64(u);
      bid = static_cast<double>(static_cast<std::int32_t>(bid_points)) / scale;
    } else if (flag == 0x04 || flag == 0xC4) {
      if (!read_varint_raw(s, n, pos, u)) {
        stopped = true;
        break;
      }
      ask_points += delta64(u);
      ask = static_cast<double>(static_cast<std::int32_t>(ask_points)) / scale;
    } else {
      stopped = true;
      break;
    }
    out[count++] = TickRecord{std::int64_t{second} * 1000 + ms, bid, ask, second};
    emitted = true;
  }
  done_ = stopped;
  pos_ = pos;
  second_ = second;
  millisecond_ = ms;
  bid_points_ = static_cast<std::int32_t>(bid_points);
  ask_points_ = static_cast<std::int32_t>(ask_points);
  bid_ = bid;
  ask_ = ask;
  emitted_ = emitted;
  return count;
}

std::vector<TickRecord> decode_tick_stream(std::span<const std::uint8_t> stream, double scale) {
  std::vector<TickRecord> ticks;
  // Every entry takes at least two bytes, so the stream bounds the count; the reservation is
  // capped so that a large hostile stream grows the list only as ticks really come.
  const std::size_t bound = stream.size() / 2 + 1;
  ticks.reserve(std::min(bound, kDecodeReserveCap));
  TickStreamDecoder dec(stream, scale);
  // Decode straight into the list, a slice at a time.
  constexpr std::size_t kSlice = 16'384;
  for (;;) {
    const std::size_t have = ticks.size();
    ticks.resize(have + std::min(kSlice, bound - std::min(bound, have) + 1));
    const std::size_t got = dec.next(std::span(ticks.data() + have, ticks.size() - have));
    ticks.resize(have + got);
    if (got == 0 || dec.finished()) break;
  }
  return ticks;
}

}  // namespace velmora::archive
