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
// bytes after the flag arrive as the low 32 bits of a 64-bit word w whose upper half is zero,
// and each delta is the low byte of w >> shift; a shift of 32 reads the zero of a part the flag
// does not carry.
struct alignas(16) FastEntry {
  std::uint32_t high_bits;  // continuation bits that must be clear
  std::uint32_t keep_ms;    // 0 on a new second: the synthetic millisecond starts again
  std::uint8_t sec_shift;
  std::uint8_t bid_shift;
  std::uint8_t ask_shift;
};
// Bit 31 of w is always set (it lies past the entry's bytes): rows of flags the fast path does
// not take test it, so one test rejects both those flags and long varints.
constexpr std::uint32_t kNotFast = 0x8000'0000;

constexpr std::array<FastEntry, 256> kFastEntries = [] {
  std::array<FastEntry, 256> t{};
  for (FastEntry& e : t) e = {kNotFast, 0, 32, 32, 32};
  t[0x00] = {0x80, ~0u, 32, 0, 32};
  t[0x04] = {0x80, ~0u, 32, 32, 0};
  t[0x2F] = {0x8080, ~0u, 32, 0, 8};
  t[0xC0] = {0x8080, 0, 0, 8, 32};
  t[0xC4] = {0x8080, 0, 0, 32, 8};
  t[0xFF] = {0x808080, 0, 0, 8, 16};
  return t;
}();

// Signed value (as 32-bit wrapping delta) of a one-byte zigzag varint.
constexpr std::array<std::uint32_t, 256> kZigzag = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) t[b] = (b >> 1) ^ (0u - (b & 1));
  return t;
}();

// Length of an entry the fast path takes, by arithmetic on its flag (new-second flags have the
// high bit, both-price flags the low bit): the next entry's position then waits on one load,
// not on a table lookup too.
inline std::uint32_t fast_entry_length(std::uint32_t flag) {
  return 2 + (flag >> 7) + (flag & 1);
}

// Ticks decoded per step into a buffer that stays in cache before they are appended to a list.
constexpr std::size_t kDecodeStep = 1024;

}  // namespace

TickStreamDecoder::TickStreamDecoder(std::span<const std::uint8_t> stream, double scale)
    : stream_(stream), scale_(scale), bid_(0.0 / scale), ask_(0.0 / scale) {
  // Slot i starts with points whose low bits are not i, so no lookup matches before a fill.
  for (std::uint32_t i = 0; i < kMemoSlots; ++i) memo_points_[i] = static_cast<std::int32_t>(~i);
  memo_prices_.fill(0.0);
}

std::size_t TickStreamDecoder::next(std::span<TickRecord> out_span) {
  if (done_) return 0;
  // The state lives in locals for the loop: stores of emitted records could otherwise alias
  // the members and force reloads on every tick.
  const std::uint8_t* const s = stream_.data();
  const std::size_t n = stream_.size();
  const double scale = scale_;
  TickRecord* const first = out_span.data();
  TickRecord* const last = first + out_span.size();
  TickRecord* out = first;
  std::size_t pos = pos_;
  std::uint32_t second = second_;
  std::uint32_t ms = millisecond_;
  std::uint32_t bid_points = static_cast<std::uint32_t>(bid_points_);
  std::uint32_t ask_points = static_cast<std::uint32_t>(ask_points_);
  double bid = bid_;
  double ask = ask_;
  bool emitted = emitted_;
  bool stopped = false;
  std::uint64_t u = 0;
  // Only the low 32 bits of a delta apply, in wrapping arithmetic.
  const auto delta = [](std::uint32_t raw) { return (raw >> 1) ^ (0u - (raw & 1)); };
  const auto delta64 = [&delta](std::uint64_t raw) {
    return delta(static_cast<std::uint32_t>(raw)) ^ (static_cast<std::uint32_t>(raw >> 32) << 31);
  };
  const auto price = [this, scale](std::uint32_t points) {
    const std::uint32_t i = points & (kMemoSlots - 1);
    const auto p = static_cast<std::int32_t>(points);
    if (memo_points_[i] != p) [[unlikely]] {
      memo_points_[i] = p;
      memo_prices_[i] = static_cast<double>(p) / scale;
    }
    return memo_prices_[i];
  };
  // One fast entry, read by shifts from its flag's row: nothing branches on the flag.
  const auto emit_fast = [&](const FastEntry& e, std::uint64_t w) {
    second += kZigzag[(w >> e.sec_shift) & 0xFF];
    bid_points += kZigzag[(w >> e.bid_shift) & 0xFF];
    ask_points += kZigzag[(w >> e.ask_shift) & 0xFF];
    ms = std::min(ms + 1, 999u) & e.keep_ms;
    bid = price(bid_points);
    ask = price(ask_points);
    *out++ = TickRecord{std::int64_t{second} * 1000 + ms, bid, ask, second};
  };
  while (out != last) {
    // Fast path: nearly every entry of a real day has one-byte varints and takes 2 to 4 bytes,
    // so one 8-byte load holds two whole entries. Anything else, and the last slot of the
    // output, takes the careful path.
    if (emitted && n >= 8) {
      const std::uint8_t* p = s + pos;
      const std::uint8_t* const p_end = s + n - 8;
      TickRecord* const room_for_two = last - 1;
      while (p <= p_end && out < room_for_two) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
        const auto f1 = static_cast<std::uint32_t>(x & 0xFF);
        const std::uint64_t w1 = static_cast<std::uint32_t>(x >> 8) | kNotFast;
        const FastEntry& e1 = kFastEntries[f1];
        if ((w1 & e1.high_bits) != 0) break;
        const std::uint32_t len1 = fast_entry_length(f1);
        emit_fast(e1, w1);
        // The second entry starts at most 4 bytes in and takes at most 4: all loaded already.
        const std::uint64_t y = x >> (8 * len1);
        const auto f2 = static_cast<std::uint32_t>(y & 0xFF);
        const std::uint64_t w2 = static_cast<std::uint32_t>(y >> 8) | kNotFast;
        const FastEntry& e2 = kFastEntries[f2];
        if ((w2 & e2.high_bits) != 0) [[unlikely]] {
          p += len1;  // the next load sends that entry to the careful path
          continue;
        }
        emit_fast(e2, w2);
        p += len1 + fast_entry_length(f2);
      }
      pos = static_cast<std::size_t>(p - s);
      if (out == last) break;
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
    *out++ = TickRecord{std::int64_t{second} * 1000 + ms, bid, ask, second};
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
  return static_cast<std::size_t>(out - first);
}

std::span<const TickRecord> decode_tick_stream(std::span<const std::uint8_t> stream, double scale,
                                               DayTickBuffer& out) {
  std::vector<TickRecord>& storage = out.storage_;
  out.count_ = 0;
  // Every entry takes at least two bytes, so the stream bounds the count; the first growth is
  // capped so that a large hostile stream grows the list only as ticks really come.
  const std::size_t bound = std::min(stream.size() / 2 + 1, kDecodeReserveCap);
  if (storage.size() < bound) storage.resize(bound);
  TickStreamDecoder dec(stream, scale);
  for (;;) {
    const std::span<TickRecord> room(storage.data() + out.count_, storage.size() - out.count_);
    const std::size_t got = dec.next(room);
    out.count_ += got;
    if (got < room.size()) break;  // fewer than asked for only when the stream is finished
    storage.resize(storage.size() + std::max(storage.size() / 2, kDecodeStep));
  }
  return out.ticks();
}

std::vector<TickRecord> decode_tick_stream(std::span<const std::uint8_t> stream, double scale) {
  std::vector<TickRecord> ticks;
  // Every entry takes at least two bytes, so the stream bounds the count; the reservation is
  // capped so that a large hostile stream grows the list only as ticks really come.
  ticks.reserve(std::min(stream.size() / 2 + 1, kDecodeReserveCap));
  TickStreamDecoder dec(stream, scale);
  // Decoding straight into the list would first have to zero-fill it: a cached step buffer
  // appended with one copy writes the list only once.
  std::array<TickRecord, kDecodeStep> step;
  for (;;) {
    const std::size_t got = dec.next(step);
    ticks.insert(ticks.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < step.size()) break;  // fewer than asked for only when the stream is finished
  }
  return ticks;
}

}  // namespace velmora::archive
