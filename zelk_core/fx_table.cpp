/*
 * Reads and writes the little-endian daily USD-rate file and answers rate queries over a parsed
 * table. parse_fx_table checks the header, the directory, block bounds and overlap, then the CRC,
 * and only then decodes values. A table it returns therefore has strictly ascending codes,
 * non-empty series and only finite positive rates. encode_fx_table lays out the same format.
 * fx_rate_on_day binary-searches the sorted series, and dated_usd_rate turns its units-per-USD
 * values into USD-per-unit factors for the previous day. anchored_usd_rate serves a fixed set of
 * currencies from yearly anchors without any table.
 */
#include "zelk_core/fx_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/crc32.hpp"
#include "common/days.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace zelk::core {
namespace {

// The byte at `at` is the lowest, so bytes 01 00 00 00 read as 1. The caller must have checked
// that at + 3 is in range.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Builds the 64-bit pattern from byte at+7 down to byte at, so the first byte ends lowest, then
// reinterprets the bits as a double through memcpy.
double read_f64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t bits = 0;
  for (int k = 7; k >= 0; --k) bits = (bits << 8) | b[at + static_cast<std::size_t>(k)];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Rejects NaN, infinities, zero and negatives. Parsed rates and their reciprocals both have to
// pass this test.
bool usable(double v) {
  return std::isfinite(v) && v > 0.0;
}

// One directory entry as read from the file. Entries are held until the CRC has passed, and only
// then are value blocks decoded.
struct Entry {
  char code[3];
  std::uint32_t first_day;
  std::uint32_t count;
  std::uint32_t offset;
  std::uint32_t flag;
};

}  // namespace

std::string to_string(const FxTableError& error) {
  switch (error.kind) {
    case FxTableErrorKind::Truncated:
      return "Truncated";
    case FxTableErrorKind::BadMagic:
      return "BadMagic";
    case FxTableErrorKind::BadVersion:
      return "BadVersion(" + std::to_string(error.version) + ")";
    case FxTableErrorKind::BadCrc:
      return "BadCrc";
    case FxTableErrorKind::BadDirectory:
      return "BadDirectory";
    case FxTableErrorKind::BadValue:
      return "BadValue";
  }
  // An enum value outside the listed kinds reaches this return and prints as BadDirectory.
  return "BadDirectory";
}

std::expected<FxRateTable, FxTableError> parse_fx_table(std::span<const std::uint8_t> bytes) {
  using K = FxTableErrorKind;
  auto fail = [](K kind, std::uint32_t version = 0) {
    return std::unexpected(FxTableError{kind, version});
  };
  // All size arithmetic is 64-bit: counts and offsets come from the file and would wrap u32.
  const std::uint64_t size = bytes.size();
  // The smallest accepted image is the 16-byte header plus the 4-byte CRC, that is 20 bytes with
  // no series.
  if (size < kFxHeaderSize + 4) return fail(K::Truncated);
  if (std::memcmp(bytes.data(), "ZFX1", 4) != 0) return fail(K::BadMagic);
  const std::uint32_t version = read_u32(bytes, 4);
  if (version != kFxTableVersion) return fail(K::BadVersion, version);
  const std::uint32_t last_day = read_u32(bytes, 8);
  const std::uint32_t n = read_u32(bytes, 12);
  // The count is capped before any size arithmetic, which keeps the reserve below and the pairwise
  // overlap loop small.
  if (n > kFxMaxSeries) return fail(K::BadDirectory);
  const std::uint64_t directory_end = kFxHeaderSize + std::uint64_t{kFxEntrySize} * n;
  // For example, n = 2 needs at least 16 + 48 + 4 = 68 bytes before any entry is read.
  if (size < directory_end + 4) return fail(K::Truncated);

  std::vector<Entry> entries;
  entries.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t at = kFxHeaderSize + kFxEntrySize * i;
    Entry e{};
    for (int k = 0; k < 3; ++k) {
      const auto c = bytes[at + static_cast<std::size_t>(k)];
      // Only ASCII A to Z is accepted, so a lower-case or zero-padded code fails here instead of
      // never matching at lookup.
      if (c < 'A' || c > 'Z') return fail(K::BadDirectory);
      e.code[k] = static_cast<char>(c);
    }
    if (bytes[at + 3] != 0) return fail(K::BadDirectory);
    // USD is never stored, because fx_rate_on_day answers it with 1.0 before searching.
    if (std::string_view(e.code, 3) == "USD") return fail(K::BadDirectory);
    e.first_day = read_u32(bytes, at + 4);
    e.count = read_u32(bytes, at + 8);
    e.offset = read_u32(bytes, at + 12);
    e.flag = read_u32(bytes, at + 16);
    const std::uint32_t reserved = read_u32(bytes, at + 20);
    if (e.count == 0) return fail(K::BadDirectory);
    if (e.flag > 1 || reserved != 0) return fail(K::BadDirectory);
    // Codes must rise strictly. That gives both uniqueness and the order that the lower_bound in
    // fx_rate_on_day depends on.
    if (!entries.empty() &&
        std::string_view(e.code, 3) <= std::string_view(entries.back().code, 3)) {
      return fail(K::BadDirectory);
    }
    // A value block may not start inside the header or directory. With n = 2, the lowest allowed
    // offset is 16 + 48 = 64.
    if (e.offset < directory_end) return fail(K::BadDirectory);
    const std::uint64_t begin = e.offset;
    const std::uint64_t end = begin + 8 * std::uint64_t{e.count};
    // A block must end at or before the CRC; with size 100, the bound is 96. A count up to 2^32 -
    // 1 times 8 still fits in 64 bits here.
    if (end > size - 4) return fail(K::Truncated);
    // Each block is compared with all earlier ones as half-open ranges. Blocks that touch end to
    // start are allowed, and any shared byte is a directory error.
    for (const Entry& prev : entries) {
      const std::uint64_t pb = prev.offset;
      const std::uint64_t pe = pb + 8 * std::uint64_t{prev.count};
      if (begin < pe && pb < end) return fail(K::BadDirectory);
    }
    entries.push_back(e);
  }

  // The CRC covers every byte before the last four, value blocks included. It is checked only once
  // every block is known to be in bounds.
  const std::uint32_t stored_crc = read_u32(bytes, static_cast<std::size_t>(size - 4));
  if (velmora::common::crc32(bytes.first(static_cast<std::size_t>(size - 4))) != stored_crc) {
    return fail(K::BadCrc);
  }

  FxRateTable table;
  table.last_day = last_day;
  table.series.reserve(entries.size());
  for (const Entry& e : entries) {
    FxSeries s;
    s.code.assign(e.code, 3);
    s.first_day = e.first_day;
    s.flag = static_cast<std::uint8_t>(e.flag);
    s.values.resize(e.count);
    for (std::uint32_t k = 0; k < e.count; ++k) {
      // The offset plus 8·k stays inside the range checked above for every k below count.
      const double v = read_f64(bytes, std::size_t{e.offset} + 8 * std::size_t{k});
      // One NaN, infinite, zero or negative value rejects the whole file, not only its series.
      if (!usable(v)) return fail(K::BadValue);
      s.values[k] = v;
    }
    table.series.push_back(std::move(s));
  }
  return table;
}

std::vector<std::uint8_t> encode_fx_table(const FxRateTable& table) {
  // Sized up front and filled by position (growing writes trip GCC 12's overflow checker).
  std::size_t total = kFxHeaderSize + kFxEntrySize * table.series.size() + 4;
  for (const FxSeries& s : table.series) total += 8 * s.values.size();
  std::vector<std::uint8_t> out(total, 0);
  std::size_t at = 0;
  auto u32 = [&out, &at](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at++] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  for (char c : std::string_view("ZFX1")) out[at++] = static_cast<std::uint8_t>(c);
  u32(kFxTableVersion);
  u32(table.last_day);
  u32(static_cast<std::uint32_t>(table.series.size()));
  // The first value block starts right after the directory, and each next block right after the
  // previous one. With two series, the first offset is 64.
  std::size_t offset = kFxHeaderSize + kFxEntrySize * table.series.size();
  for (const FxSeries& s : table.series) {
    for (std::size_t k = 0; k < 3; ++k) {
      // Codes shorter than three characters are padded with zero bytes and longer ones are cut.
      // The parser accepts only three capital letters.
      out[at++] = k < s.code.size() ? static_cast<std::uint8_t>(s.code[k]) : 0;
    }
    out[at++] = 0;
    u32(s.first_day);
    u32(static_cast<std::uint32_t>(s.values.size()));
    u32(static_cast<std::uint32_t>(offset));
    u32(s.flag);
    u32(0);
    offset += 8 * s.values.size();
  }
  for (const FxSeries& s : table.series) {
    for (double v : s.values) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      for (int k = 0; k < 8; ++k) out[at++] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
  }
  // Here `at` equals total - 4, so the CRC of everything written so far fills the last four bytes.
  u32(velmora::common::crc32(std::span<const std::uint8_t>(out).first(total - 4)));
  return out;
}

std::optional<double> fx_rate_on_day(const FxRateTable& table, std::string_view code,
                                     std::uint32_t day) {
  if (code == "USD") return 1.0;
  // The binary search needs series sorted by code. Parsed tables guarantee this, and a table built
  // by hand has to keep that order.
  const auto it = std::lower_bound(
      table.series.begin(), table.series.end(), code,
      [](const FxSeries& s, std::string_view c) { return std::string_view(s.code) < c; });
  if (it == table.series.end() || it->code != code) return std::nullopt;
  const std::uint64_t f = it->first_day;
  const std::uint64_t c = it->values.size();
  const std::uint64_t d = day;
  // An empty series can only come from a hand-built table; it yields no rate.
  if (c == 0) return std::nullopt;
  // With first_day 100 and 10 values, days 100 to 109 are covered, so day 105 gives values[5].
  if (d >= f && d < f + c) return it->values[static_cast<std::size_t>(d - f)];
  if (d < f) {
    // With first_day 100, day 69 is 31 days early and gets the first value, while day 68 gets
    // none.
    if (f - d <= kFxEdgeDays) return it->values.front();
    return std::nullopt;
  }
  // The last covered day is f + c - 1, computed in 64 bits so it cannot wrap. With last day 109,
  // day 140 gets the last value and day 141 gets none.
  if (d - (f + c - 1) <= kFxEdgeDays) return it->values.back();
  return std::nullopt;
}

std::uint32_t clamped_day_of_ms(std::int64_t time_msc) {
  // Negative times become day 0 before day_of_ms sees them.
  if (time_msc < 0) return 0;
  const std::int64_t day = velmora::common::day_of_ms(time_msc);
  if (day > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(day);
}

DatedUsdRate dated_usd_rate(const InstrumentSpec& spec, const FxRateTable& table,
                            std::int64_t time_msc) {
  DatedUsdRate out;
  // A pair with a USD leg leaves both fields empty, so no table lookup is needed for it.
  if (spec.quote_currency == "USD" || spec.base_currency == "USD") return out;
  // The rate of the previous UTC day is the one in force.
  const std::uint32_t day = clamped_day_of_ms(time_msc);
  // Day 0 has no previous day, so day 0 itself is looked up instead of wrapping to the largest
  // u32.
  const std::uint32_t lookup = day == 0 ? 0 : day - 1;
  auto usd_per_unit = [&](const std::string& code) -> std::optional<double> {
    const std::optional<double> v = fx_rate_on_day(table, code, lookup);
    // The table holds units per USD, and the reciprocal gives USD per unit. For example, 0.92 per
    // USD gives about 1.087 USD per unit.
    if (!v || !usable(*v)) return std::nullopt;
    const double inverse = 1.0 / *v;
    // The reciprocal is checked again because dividing by a tiny positive value can overflow to
    // infinity.
    if (!usable(inverse)) return std::nullopt;
    return inverse;
  };
  out.quote_factor = usd_per_unit(spec.quote_currency);
  // Only forex margin mode gets a base rate; other modes leave it empty.
  if (spec.margin_mode == kModeForex) out.base_rate = usd_per_unit(spec.base_currency);
  return out;
}

std::expected<double, EngineErrorCode> anchored_usd_rate(std::string_view code,
                                                         std::int64_t time_msc) {
  // Trimming and upper-casing let " eur" match "EUR". Any code that is not three bytes long
  // afterwards is rejected.
  const std::string c = velmora::common::to_upper_unicode(velmora::common::trim(code));
  if (c.size() != 3) return std::unexpected(EngineErrorCode::INVALID_ANCHOR_RATE);
  const std::int64_t year =
      velmora::common::civil_from_days(velmora::common::day_of_ms(time_msc)).year;
  if (c == "USD") return 1.0;

  struct Interpolated {
    std::string_view code;
    double before, a2015, a2020, a2024, after;
  };
  static constexpr Interpolated kInterpolated[] = {
      {"EUR", 1.11, 1.11, 1.14, 1.08, 1.17},
      {"GBP", 1.53, 1.53, 1.28, 1.30, 1.35},
      {"AUD", 0.75, 0.75, 0.69, 0.66, 0.65},
      {"NZD", 0.68, 0.68, 0.65, 0.60, 0.59},
  };
  for (const Interpolated& a : kInterpolated) {
    if (c != a.code) continue;
    // Years up to 2015 take `before` and years from 2025 take `after`. The years between blend
    // linearly between the anchors.
    if (year < 2016) return a.before;
    if (year > 2024) return a.after;
    if (year <= 2020) {
      // EUR in 2018 gives 1.11 + (3/5)·(1.14 - 1.11) = 1.128.
      return a.a2015 + (static_cast<double>(year - 2015) / 5.0) * (a.a2020 - a.a2015);
    }
    // GBP in 2022 gives 1.28 + (2/4)·(1.30 - 1.28) = 1.29.
    return a.a2020 + (static_cast<double>(year - 2020) / 4.0) * (a.a2024 - a.a2020);
  }

  // Currency units per USD at the anchor years; the USD value is the reciprocal.
  struct PerUsd {
    std::string_view code;
    double p2015, p2020, p2024, p2025;
  };
  static constexpr PerUsd kPerUsd[] = {
      {"CAD", 1.28, 1.34, 1.36, 1.44},
      {"CHF", 0.96, 0.94, 0.88, 0.90},
  };
  for (const PerUsd& a : kPerUsd) {
    if (c != a.code) continue;
    auto segment = [year](double y0, double v0, double y1, double v1) {
      return v0 + (v1 - v0) * ((static_cast<double>(year) - y0) / (y1 - y0));
    };
    double p;
    if (year <= 2015) {
      p = a.p2015;
    } else if (year >= 2025) {
      p = a.p2025;
    } else if (year <= 2020) {
      p = segment(2015, a.p2015, 2020, a.p2020);
    } else {
      // Whole years never fall strictly inside (2024, 2025), so 2021..2024 is the last span.
      p = segment(2020, a.p2020, 2024, a.p2024);
    }
    // CAD in 2022 gives p = 1.34 + (2/4)·(1.36 - 1.34) = 1.35, so the result is 1/1.35, about
    // 0.741 USD per unit.
    return 1.0 / p;
  }
  // A three-letter code missing from both tables returns the same error as a code of the wrong
  // length.
  return std::unexpected(EngineErrorCode::INVALID_ANCHOR_RATE);
}

}  // namespace zelk::core
