#pragma once
// Number and date texts shared by the checkpoint list, the CSV export and the HTML report.
// Dates are proleptic Gregorian in UTC from signed 64-bit milliseconds, worked out with 64-bit
// day arithmetic; a day outside the supported years gives no text, which each caller renders
// its own way ("unknown", or the empty text).
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::checkpoints {

// The years a date text is given for.
inline constexpr std::int64_t kFirstSupportedYear = -262'143;
inline constexpr std::int64_t kLastSupportedYear = 262'142;

// "%Y-%m-%d" of the UTC day of `ms` (floor division); none outside the supported years.
std::optional<std::string> format_utc_date(std::int64_t ms);
// "%Y-%m-%d %H:%M:%S" of `ms`, seconds by floor division; none outside the supported years.
std::optional<std::string> format_utc_date_time(std::int64_t ms);
// "%Y-%m-%dT%H:%M:%S.mmmZ", for example 2024-03-01T14:05:09.123Z; -1 is
// 1969-12-31T23:59:59.999Z; "unknown" outside the supported years.
std::string format_utc_iso_ms(std::int64_t ms);

// Fixed notation with exactly `decimals` digits after the point (none and no point for 0),
// correctly rounded from the exact value, no grouping; "n/a" for NaN and the infinities.
std::string format_fixed_or_na(double value, int decimals);

}  // namespace velmora::checkpoints
