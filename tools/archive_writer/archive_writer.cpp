/*
 * Builds tick archive images in memory. encode_tick_stream turns ticks into per-day delta streams,
 * build_day_block zlib-compresses each stream behind a 16-byte header, and build_archive lays out
 * a 20-byte file header, then a table of 8-byte block offsets with one slot per day, then the
 * blocks in day order. spec_from_ticks chains these steps to make valid files. The optional fields
 * of BlockOptions and ArchiveSpec replace single header values, offsets or lengths after the true
 * ones are computed. Fixed-width fields are written little-endian.
 */
#include "archive_writer.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmora::archive_writer {

namespace {

// Writes the lowest byte first into bytes that already exist, so callers size the vector before
// calling.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Zigzag maps signed values to unsigned ones so that small magnitudes stay short (0 to 0, -1 to 1,
// 1 to 2), then writes 7 bits per byte, low group first, with the high bit set on every byte but
// the last. For example, 300 becomes 600, which is written as 0xD8 0x04.
std::vector<std::uint8_t> encode_zigzag_varint(std::int64_t value) {
  std::uint64_t u =
      (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  std::vector<std::uint8_t> out;
  do {
    std::uint8_t b = u & 0x7F;
    u >>= 7;
    if (u != 0) b |= 0x80;
    out.push_back(b);
  } while (u != 0);
  return out;
}

StreamBuilder& StreamBuilder::flag(std::uint8_t f) {
  bytes_.push_back(f);
  return *this;
}
StreamBuilder& StreamBuilder::varint(std::int64_t value) {
  const auto v = encode_zigzag_varint(value);
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}
StreamBuilder& StreamBuilder::raw(std::initializer_list<std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}
// Writes the deltas as given and does not check that their count matches the flag.
StreamBuilder& StreamBuilder::entry(std::uint8_t f, std::initializer_list<std::int64_t> deltas) {
  flag(f);
  for (std::int64_t d : deltas) varint(d);
  return *this;
}

std::vector<std::uint8_t> encode_tick_stream(std::span<const WriterTick> ticks, FlagStyle style) {
  StreamBuilder b;
  // The previous values start at zero, so the first entry carries the absolute second, bid and ask
  // as its deltas.
  std::uint32_t second = 0;
  std::int32_t bid = 0;
  std::int32_t ask = 0;
  bool first = true;
  for (const WriterTick& t : ticks) {
    // The first tick always opens a new second, even when its second is 0.
    const bool new_second = first || t.second != second;
    // Differences in 32-bit wrapping arithmetic, the way the reader applies them.
    const auto ds = static_cast<std::int32_t>(t.second - second);
    const auto db = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.bid_points) -
                                              static_cast<std::uint32_t>(bid));
    const auto da = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.ask_points) -
                                              static_cast<std::uint32_t>(ask));
    // Minimal style chooses by what changed. When both prices changed it uses 0xFF or 0x2F; when
    // only the ask changed, 0xC4 or 0x04; otherwise the bid delta alone, which is 0 when neither
    // price changed. The first flag of each pair also carries the seconds delta. For example, (10,
    // 100, 105) then (10, 101, 105) gives 0xFF {10,100,105} then 0x00 {1}.
    const bool both = style == FlagStyle::AlwaysBoth || (db != 0 && da != 0);
    if (both) {
      if (new_second) {
        b.entry(0xFF, {ds, db, da});
      } else {
        b.entry(0x2F, {db, da});
      }
    } else if (da != 0) {
      if (new_second) {
        b.entry(0xC4, {ds, da});
      } else {
        b.entry(0x04, {da});
      }
    } else if (new_second) {
      b.entry(0xC0, {ds, db});
    } else {
      b.entry(0x00, {db});
    }
    second = t.second;
    bid = t.bid_points;
    ask = t.ask_points;
    first = false;
  }
  return b.bytes();
}

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> raw, int level) {
  // compressBound is zlib's worst-case output size, so one compress2 call is enough. The buffer is
  // then shrunk to the real length; on failure an empty vector comes back.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(len);
  if (compress2(out.data(), &len, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
    return {};
  }
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> build_day_block(std::span<const std::uint8_t> raw_stream,
                                          std::uint32_t tick_count, const BlockOptions& o) {
  // An override payload is used as it is, and no compression is done.
  std::vector<std::uint8_t> payload = o.payload ? *o.payload : zlib_compress(raw_stream, o.level);
  // Measured before the cut, so a shortened payload still declares its full compressed length.
  const auto true_comp = static_cast<std::uint32_t>(payload.size());
  // std::min keeps a cut larger than the payload from underflowing; such a cut leaves the payload
  // empty.
  payload.resize(payload.size() - std::min(o.cut_payload, payload.size()));
  // The checksum covers the uncompressed stream, not the payload, and it is computed even when the
  // payload is replaced.
  const std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32(0, raw_stream.data(), static_cast<uInt>(raw_stream.size())));
  std::vector<std::uint8_t> out(16 + payload.size());
  // The header holds the raw length, compressed length, tick count and CRC-32 at offsets 0, 4, 8
  // and 12; each one can be replaced through the options.
  put_u32(out, 0, o.raw_len.value_or(static_cast<std::uint32_t>(raw_stream.size())));
  put_u32(out, 4, o.comp_len.value_or(true_comp));
  put_u32(out, 8, o.tick_count.value_or(tick_count));
  put_u32(out, 12, o.crc32.value_or(crc));
  std::copy(payload.begin(), payload.end(), out.begin() + 16);
  return out;
}

namespace {
// An explicit length comes first. Otherwise the full table runs from start_day through kLastDay,
// and the short one from start_day through end_day, both inclusive and 0 when empty. For example,
// days 10 to 12 without the full table give 3 slots, so payload_start is 20 + 8 x 3 = 44.
std::uint64_t table_slots(const ArchiveSpec& s) {
  if (s.table_slots) return *s.table_slots;
  if (s.reserve_full_table) return s.start_day <= kLastDay + 1 ? kLastDay + 1 - s.start_day : 0;
  return s.end_day >= s.start_day ? std::uint64_t{s.end_day} - s.start_day + 1 : 0;
}
}  // namespace

// There is no range check here; build_archive tests the day against the table before it calls
// this.
std::uint64_t slot_offset(const ArchiveSpec& spec, std::uint32_t day) {
  return 20 + 8 * (std::uint64_t{day} - spec.start_day);
}

std::uint64_t payload_start(const ArchiveSpec& spec) {
  return 20 + 8 * table_slots(spec);
}

std::vector<std::uint8_t> build_archive(const ArchiveSpec& spec) {
  const std::uint64_t slots = table_slots(spec);
  // Zero-filled, so every day without a block keeps offset 0 in its slot.
  std::vector<std::uint8_t> out(20 + 8 * slots, 0);
  put_u32(out, 0, spec.magic);
  put_u32(out, 4, spec.start_day);
  put_u32(out, 8, spec.end_day);
  put_u32(out, 12, spec.digits);
  put_u32(out, 16, spec.version);
  for (const auto& [day, block] : spec.blocks) {
    const std::uint64_t at = out.size();
    // A block whose day lies outside the table is still appended, just with no slot pointing to
    // it.
    if (day >= spec.start_day && std::uint64_t{day} - spec.start_day < slots) {
      put_u64(out, slot_offset(spec, day), at);
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  // Applied after the layout, so these replace the computed offsets; days outside the table are
  // ignored.
  for (const auto& [day, value] : spec.slot_overrides) {
    if (day >= spec.start_day && std::uint64_t{day} - spec.start_day < slots) {
      put_u64(out, slot_offset(spec, day), value);
    }
  }
  out.insert(out.end(), spec.trailing.begin(), spec.trailing.end());
  // A truncate_to that is not shorter than the file leaves the file unchanged.
  if (spec.truncate_to && *spec.truncate_to < out.size()) out.resize(*spec.truncate_to);
  return out;
}

ArchiveSpec spec_from_ticks(std::span<const WriterTick> ticks, const TickArchiveOptions& o) {
  std::map<std::uint32_t, std::vector<WriterTick>> days;
  // The day is the second divided by 86,400, so second 172,900 falls on day 2. Ticks keep their
  // input order within a day.
  for (const WriterTick& t : ticks) days[t.second / 86'400].push_back(t);
  ArchiveSpec spec;
  spec.digits = o.digits;
  spec.reserve_full_table = o.reserve_full_table;
  // With no ticks the archive covers day 1 only, unless the options give other days.
  spec.start_day = o.start_day.value_or(days.empty() ? 1 : days.begin()->first);
  spec.end_day = o.end_day.value_or(days.empty() ? spec.start_day : days.rbegin()->first);
  // These are default options, so every block header holds the true values.
  BlockOptions bo;
  bo.level = o.level;
  for (const auto& [day, list] : days) {
    const auto stream = encode_tick_stream(list, o.style);
    spec.blocks[day] = build_day_block(stream, static_cast<std::uint32_t>(list.size()), bo);
  }
  return spec;
}

std::vector<std::uint8_t> archive_from_ticks(std::span<const WriterTick> ticks,
                                             const TickArchiveOptions& options) {
  return build_archive(spec_from_ticks(ticks, options));
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::unexpected(fmt::format("cannot create {}", path.string()));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close result is checked too, because buffered data can fail to reach the file only at that
  // point.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

std::int32_t to_points(double price, std::uint32_t digits) {
  // At 5 digits, 1.23456 gives 123456; llround also absorbs binary error such as 123455.99999.
  return static_cast<std::int32_t>(std::llround(price * std::pow(10.0, digits)));
}

std::vector<WriterTick> synthetic_fx_day(std::uint32_t day, std::size_t ticks, std::uint64_t seed,
                                         std::int32_t base_points) {
  // Seeds a xorshift generator for each day, so the same seed and day always give the same ticks.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + day + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<WriterTick> out;
  out.reserve(ticks);
  std::int32_t bid = base_points;
  std::int32_t spread = 8;
  const std::uint64_t day_start = std::uint64_t{day} * 86'400;
  for (std::size_t i = 0; i < ticks; ++i) {
    const std::uint64_t r = next();
    // r % 4 picks the move. On 0 the bid moves by -3 to +3; on 1 a new spread of 1 to 20 is set;
    // otherwise the bid moves by -2 to +2 and the spread by -1 to +1, never going below 1.
    switch (r % 4) {
      case 0:
        bid += static_cast<std::int32_t>((r >> 8) % 7) - 3;
        break;
      case 1:
        spread = 1 + static_cast<std::int32_t>((r >> 8) % 20);
        break;
      default:
        bid += static_cast<std::int32_t>((r >> 8) % 5) - 2;
        spread += static_cast<std::int32_t>((r >> 16) % 3) - 1;
        if (spread < 1) spread = 1;
        break;
    }
    // Tick i lands at i x 86,400 / ticks seconds into the day, so seconds repeat only when there
    // are more than 86,400 ticks; max guards against dividing by zero.
    const std::uint64_t sec =
        day_start + (std::uint64_t{i} * 86'400) / std::max<std::size_t>(ticks, 1);
    out.push_back(WriterTick{static_cast<std::uint32_t>(sec), bid, bid + spread});
  }
  return out;
}

namespace {
std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must parse, so empty text and trailing characters such as in 0.9x are refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
std::string_view strip(std::string_view s) {
  // Carriage returns are stripped too, so CRLF input reads like LF input.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}
}  // namespace

std::expected<std::vector<WriterTick>, std::string> parse_tick_csv(std::string_view text,
                                                                   std::uint32_t digits) {
  std::vector<WriterTick> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    // A final line without a newline is taken as the rest of the text.
    const std::size_t nl = text.find('\n');
    std::string_view line = strip(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counted before any skipping, so errors name the physical line, with comments and blank lines
    // included.
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f;
    // Splits on every comma, so a trailing comma adds an empty fourth field and the line is
    // refused.
    for (std::size_t c = line.find(',');; c = line.find(',')) {
      f.push_back(strip(line.substr(0, c)));
      if (c == std::string_view::npos) break;
      line = line.substr(c + 1);
    }
    std::uint32_t second = 0;
    const bool three = f.size() == 3;
    // With the wrong field count nothing is parsed and a failed result is set, so the single check
    // below reports the error.
    const auto sec = three ? std::from_chars(f[0].data(), f[0].data() + f[0].size(), second)
                           : std::from_chars_result{nullptr, std::errc::invalid_argument};
    const auto bid = three ? parse_double(f[1]) : std::nullopt;
    const auto ask = three ? parse_double(f[2]) : std::nullopt;
    // The second must be a whole unsigned integer that fills the entire field.
    if (!three || sec.ec != std::errc() || sec.ptr != f[0].data() + f[0].size() || !bid || !ask) {
      return std::unexpected(fmt::format("line {}: expected second,bid,ask", line_no));
    }
    out.push_back(WriterTick{second, to_points(*bid, digits), to_points(*ask, digits)});
  }
  return out;
}

}  // namespace velmora::archive_writer
