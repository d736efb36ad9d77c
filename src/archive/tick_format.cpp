#include "archive/tick_format.hpp"

#include <libdeflate.h>

#include <cmath>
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

std::size_t TickStreamDecoder::next(std::span<TickRecord> out) {
  if (done_) return 0;
  const std::uint8_t* s = stream_.data();
  const std::size_t n = stream_.size();
  std::size_t pos = pos_;
  std::size_t count = 0;
  std::uint64_t u = 0;
  while (count < out.size()) {
    if (pos >= n) {
      done_ = true;
      break;
    }
    const std::uint8_t flag = s[pos++];
    if (flag >= 0xC0) {
      if (!read_varint_raw(s, n, pos, u)) {
        done_ = true;
        break;
      }
      second_ += static_cast<std::uint32_t>(u >> 1) ^ -static_cast<std::uint32_t>(u & 1);
      millisecond_ = 0;
    } else {
      if (!emitted_) {
        done_ = true;
        break;
      }
      if (millisecond_ < 999) ++millisecond_;
    }
    // Only the low 32 bits of a delta apply, in wrapping arithmetic.
    auto add = [](std::int32_t& points, std::uint64_t raw) {
      points = static_cast<std::int32_t>(static_cast<std::uint32_t>(points) +
                                         static_cast<std::uint32_t>(unzigzag(raw)));
    };
    switch (flag) {
      case 0x00:
      case 0xC0:
        if (!read_varint_raw(s, n, pos, u)) goto stop;
        add(bid_points_, u);
        bid_ = static_cast<double>(bid_points_) / scale_;
        break;
      case 0x04:
      case 0xC4:
        if (!read_varint_raw(s, n, pos, u)) goto stop;
        add(ask_points_, u);
        ask_ = static_cast<double>(ask_points_) / scale_;
        break;
      case 0x2F:
      case 0xFF:
        if (!read_varint_raw(s, n, pos, u)) goto stop;
        add(bid_points_, u);
        if (!read_varint_raw(s, n, pos, u)) goto stop;
        add(ask_points_, u);
        bid_ = static_cast<double>(bid_points_) / scale_;
        ask_ = static_cast<double>(ask_points_) / scale_;
        break;
      default:
        goto stop;
    }
    out[count++] = TickRecord{std::int64_t{second_} * 1000 + millisecond_, bid_, ask_, second_};
    emitted_ = true;
    continue;
  stop:
    done_ = true;
    break;
  }
  pos_ = pos;
  return count;
}

std::vector<TickRecord> decode_tick_stream(std::span<const std::uint8_t> stream, double scale) {
  std::vector<TickRecord> ticks;
  for_each_tick_chunk(stream, scale, kTickChunk, [&](std::span<const TickRecord> chunk) {
    ticks.insert(ticks.end(), chunk.begin(), chunk.end());
    return true;
  });
  return ticks;
}

}  // namespace velmora::archive
