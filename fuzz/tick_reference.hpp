#pragma once
// A plain reference of the archive reading rules, written straight from the format's
// description with no fast path: the varint, the day decoder, the day read, the two time
// lookups and the inspect walk. The archive harnesses compare the library against it.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/tick_format.hpp"

namespace velmora::fuzz::reference {

using archive::TickRecord;

inline std::optional<std::int64_t> varint(std::span<const std::uint8_t> s, std::size_t& pos) {
  std::uint64_t u = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= s.size()) return std::nullopt;
    const std::uint8_t b = s[pos++];
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      u |= std::uint64_t{b & 1u} << 63;
      break;
    }
    u |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) break;
  }
  return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

inline std::vector<TickRecord> decode(std::span<const std::uint8_t> s, double scale) {
  std::vector<TickRecord> out;
  std::size_t pos = 0;
  std::uint32_t second = 0;
  std::uint32_t ms = 0;
  std::uint32_t bid = 0;  // signed 32-bit points, kept as their wrapping bit pattern
  std::uint32_t ask = 0;
  const auto low32 = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  const auto price = [scale](std::uint32_t points) {
    return static_cast<double>(static_cast<std::int32_t>(points)) / scale;
  };
  for (;;) {
    if (pos >= s.size()) break;
    const std::uint8_t flag = s[pos++];
    if (flag >= 0xC0) {
      const auto d = varint(s, pos);
      if (!d) break;
      second += low32(*d);
      ms = 0;
    } else {
      if (out.empty()) break;
      ms = std::min<std::uint32_t>(ms + 1, 999);
    }
    const bool has_bid = flag == 0x00 || flag == 0xC0 || flag == 0x2F || flag == 0xFF;
    const bool has_ask = flag == 0x04 || flag == 0xC4 || flag == 0x2F || flag == 0xFF;
    if (!has_bid && !has_ask) break;
    if (has_bid) {
      const auto d = varint(s, pos);
      if (!d) break;
      bid += low32(*d);
    }
    if (has_ask) {
      const auto d = varint(s, pos);
      if (!d) break;
      ask += low32(*d);
    }
    out.push_back(TickRecord{std::int64_t{second} * 1000 + ms, price(bid), price(ask), second});
  }
  return out;
}

// Ticks compare by their bits: a scale of 0 or infinity makes NaN prices, which are equal here
// when both sides computed them the same way.
inline bool same_tick(const TickRecord& a, const TickRecord& b) {
  return a.time_msc == b.time_msc && a.second == b.second &&
         std::bit_cast<std::uint64_t>(a.bid) == std::bit_cast<std::uint64_t>(b.bid) &&
         std::bit_cast<std::uint64_t>(a.ask) == std::bit_cast<std::uint64_t>(b.ask);
}

inline bool same_ticks(std::span<const TickRecord> a, std::span<const TickRecord> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_tick(a[i], b[i])) return false;
  }
  return true;
}

// An archive image held whole in memory.
struct Image {
  std::span<const std::uint8_t> bytes;
  archive::ArchiveHeader header;

  std::uint64_t slot(std::uint32_t day) const {
    if (day < header.start_day || day > header.end_day) return 0;
    const std::uint64_t at = archive::kHeaderSize + 8 * std::uint64_t{day - header.start_day};
    return at + 8 <= bytes.size() ? archive::load_u64le(bytes.data() + at) : 0;
  }
  double scale() const { return archive::price_scale(header.digits); }
};

// The day read: empty for a zero slot or a block that does not inflate. The 64 MiB limit on
// comp_len never matters for inputs smaller than that.
inline std::vector<TickRecord> read_day(const Image& a, std::uint32_t day) {
  const std::uint64_t slot = a.slot(day);
  if (slot == 0) return {};
  const auto stream = archive::inflate_day_block(a.bytes, slot);
  if (!stream) return {};
  return decode(*stream, a.scale());
}

inline std::uint32_t day_of(std::int64_t ms) {
  if (ms < 0) return 0;
  const std::int64_t day = ms / archive::kMsPerDay;
  return day > std::int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<std::uint32_t>(day);
}

inline std::optional<TickRecord> next_after(const Image& a, std::int64_t after_msc) {
  const std::uint64_t d0 = std::max(day_of(after_msc), a.header.start_day);
  for (std::uint64_t d = d0; d <= a.header.end_day && d < d0 + 366; ++d) {
    for (const TickRecord& t : read_day(a, static_cast<std::uint32_t>(d))) {
      if (t.time_msc > after_msc) return t;
    }
  }
  return std::nullopt;
}

inline std::optional<TickRecord> last_at_or_before(const Image& a, std::int64_t at_msc) {
  const std::int64_t d0 = std::min(day_of(at_msc), a.header.end_day);
  for (std::int64_t d = d0; d >= a.header.start_day && d > d0 - 366; --d) {
    const auto ticks = read_day(a, static_cast<std::uint32_t>(d));
    if (ticks.empty() || ticks.front().time_msc > at_msc) continue;
    std::size_t i = 0;
    while (i + 1 < ticks.size() && ticks[i + 1].time_msc <= at_msc) ++i;
    return ticks[i];
  }
  return std::nullopt;
}

// The ticks the inspect command reports: table slots in order while they lie inside the file,
// zero slots skipped, stopping silently at the first block that does not inflate.
inline std::vector<TickRecord> inspect_ticks(const Image& a) {
  std::vector<TickRecord> all;
  if (a.header.end_day < a.header.start_day) return all;
  for (std::uint64_t i = 0; i <= std::uint64_t{a.header.end_day} - a.header.start_day; ++i) {
    const std::uint64_t at = archive::kHeaderSize + 8 * i;
    if (at + 8 > a.bytes.size()) break;
    const std::uint64_t offset = archive::load_u64le(a.bytes.data() + at);
    if (offset == 0) continue;
    const auto stream = archive::inflate_day_block(a.bytes, offset);
    if (!stream) break;
    const auto ticks = decode(*stream, a.scale());
    all.insert(all.end(), ticks.begin(), ticks.end());
  }
  return all;
}

}  // namespace velmora::fuzz::reference
