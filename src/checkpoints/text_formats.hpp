#pragma once
// How numbers, times and free text read in checkpoint reports and exports: locale-free, UTC
// only, no state. Every value that is not finite reads "n/a".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::checkpoints {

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

// One proleptic Gregorian date.
struct CivilDate {
  std::int64_t year = 0;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};
// The date of a day count since 1970-01-01, in 64-bit arithmetic over its whole range (no
// calendar library limit), or none when the year would overflow.
std::optional<CivilDate> civil_from_days(std::int64_t days);

}  // namespace velmora::checkpoints
