#pragma once
// Number and date texts shared by the checkpoint list, the CSV export and the HTML report, and
// the HTML report's money, price, percent, time and duration texts and escaping (locale-free,
// UTC only; every value that is not finite reads "n/a").
// Dates are proleptic Gregorian in UTC from signed 64-bit milliseconds, worked out with 64-bit
// day arithmetic; a day outside the supported years gives no text, which each caller renders
// its own way ("unknown", or the empty text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr std::string_view kNotANumberText = "n/a";
inline constexpr std::string_view kUnknownTimeText = "unknown";

// The five HTML-special characters replaced by entities (" & ' < >); nothing else is touched.
std::string html_escape(std::string_view text);
// Digits with "," between groups of three from the right: 1234 -> 1,234.
std::string group_thousands(std::string_view digits);
// Two decimals, correctly rounded, grouped integer part: -1234.5 -> -1,234.50.
std::string format_money(double value);
// min(decimals, 12) decimals, grouped integer part; no point when there are no decimals.
std::string format_price(double value, std::uint32_t decimals);
// format_money with "+" in front of a text without "-": 0 -> +0.00.
std::string format_signed_money(double value);
// Two decimals and "%", no grouping, no "+": -3 -> -3.00%.
std::string format_percent(double value);
// "%Y-%m-%d %H:%M:%S UTC" (milliseconds dropped, floor division before 1970), or "unknown"
// when the date lies outside the years -262,143 to 262,142.
std::string format_utc_time(std::int64_t msc);
// "{}d {}h {}m", "{}h {}m", "{}m {}s" or "{}s"; a negative duration reads "0s".
std::string format_duration(std::int64_t duration_ms);

}  // namespace velmora::checkpoints
