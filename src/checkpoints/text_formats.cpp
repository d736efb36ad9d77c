#include "checkpoints/text_formats.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/days.hpp"

namespace velmora::checkpoints {
namespace {

// Years are written with at least four digits, as strftime does ("0001", "-001").
std::optional<common::CivilDate> supported_date(std::int64_t ms) {
  const common::CivilDate c = common::civil_from_days(common::day_of_ms(ms));
  if (c.year < kFirstSupportedYear || c.year > kLastSupportedYear) return std::nullopt;
  return c;
}

std::string date_text(const common::CivilDate& c) {
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace

std::optional<std::string> format_utc_date(std::int64_t ms) {
  const auto c = supported_date(ms);
  if (!c) return std::nullopt;
  return date_text(*c);
}

std::optional<std::string> format_utc_date_time(std::int64_t ms) {
  const auto c = supported_date(ms);
  if (!c) return std::nullopt;
  const std::int64_t in_day = common::ms_of_day(ms);
  return fmt::format("{} {:02}:{:02}:{:02}", date_text(*c), in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60);
}

std::string format_utc_iso_ms(std::int64_t ms) {
  const auto c = supported_date(ms);
  if (!c) return "unknown";
  const std::int64_t in_day = common::ms_of_day(ms);
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", date_text(*c), in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::string format_fixed_or_na(double value, int decimals) {
  if (!std::isfinite(value)) return "n/a";
  // The largest double has 309 integer digits; 12 decimals at most are asked for here.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return "n/a";
  return std::string(buf, r.ptr);
}

}  // namespace velmora::checkpoints
