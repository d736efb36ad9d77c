#pragma once
// Daily USD exchange rates: the "fx_usd_daily.bin" file format, its parser and writer, the
// day lookup, the dated rates of an instrument and the year-anchored fallback rates.
//
// File layout (little-endian): "ZFX1", version u32 = 1, last_day u32, count n u32 (<= 64),
// n directory entries of 24 bytes {code[3], 0, first_day u32, count u32, offset u32,
// series flag u32 (0/1), 0 u32}, the f64 value blocks, and a CRC-32 of everything before it.
// Rates are currency units per one US dollar.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_core/error_codes.hpp"
#include "zelk_core/instruments.hpp"

namespace zelk::core {

inline constexpr std::uint32_t kFxTableVersion = 1;
inline constexpr std::uint32_t kFxMaxSeries = 64;
inline constexpr std::size_t kFxHeaderSize = 16;
inline constexpr std::size_t kFxEntrySize = 24;
// A series answers this many days before its first and after its last day with its edge value.
inline constexpr std::uint32_t kFxEdgeDays = 31;

struct FxSeries {
  std::string code;  // three capital letters, never "USD"
  std::vector<double> values;
  std::uint32_t first_day = 0;
  std::uint8_t flag = 0;  // 0 or 1; kept with the series, read by nothing

  friend bool operator==(const FxSeries&, const FxSeries&) = default;
};

struct FxRateTable {
  std::uint32_t last_day = 0;
  std::vector<FxSeries> series;  // sorted by code (directory order)

  friend bool operator==(const FxRateTable&, const FxRateTable&) = default;
};

enum class FxTableErrorKind { Truncated, BadMagic, BadVersion, BadCrc, BadDirectory, BadValue };

struct FxTableError {
  FxTableErrorKind kind;
  std::uint32_t version = 0;  // the version read, for BadVersion

  friend bool operator==(const FxTableError&, const FxTableError&) = default;
};

// "Truncated", "BadMagic", "BadVersion(7)", "BadCrc", "BadDirectory", "BadValue".
std::string to_string(const FxTableError& error);

// Parses and fully checks a file image; the first failing check is the result.
[[nodiscard]] std::expected<FxRateTable, FxTableError> parse_fx_table(
    std::span<const std::uint8_t> bytes);

// Writes a table in the file format: directory in list order, value blocks directly after
// it in the same order, CRC last. The caller provides a valid table (the parser tells).
std::vector<std::uint8_t> encode_fx_table(const FxRateTable& table);

// The rate (units per USD) of a currency on a day; "USD" is always 1.
std::optional<double> fx_rate_on_day(const FxRateTable& table, std::string_view code,
                                     std::uint32_t day);

// The rates of an instrument in force at a replay time (the previous UTC day's rates).
struct DatedUsdRate {
  // USD per unit of the quote currency; none for a pair with a USD leg.
  std::optional<double> quote_factor;
  // USD per unit of the base currency; only for forex margin, none for a pair with a USD leg.
  std::optional<double> base_rate;

  friend bool operator==(const DatedUsdRate&, const DatedUsdRate&) = default;
};
DatedUsdRate dated_usd_rate(const InstrumentSpec& spec, const FxRateTable& table,
                            std::int64_t time_msc);

// USD value of one unit of a currency from yearly anchors (EUR, GBP, AUD, NZD, CAD, CHF and
// USD); any other code is INVALID_ANCHOR_RATE.
[[nodiscard]] std::expected<double, EngineErrorCode> anchored_usd_rate(std::string_view code,
                                                                       std::int64_t time_msc);

// Day number of a time, clamped into u32 (negative -> 0, beyond u32 -> the largest u32).
std::uint32_t clamped_day_of_ms(std::int64_t time_msc);

}  // namespace zelk::core
