/*
 * Turns milliseconds, money, prices, percents and durations into locale-free text, and escapes
 * HTML. Date texts go through supported_date, which turns the day number into a civil date and
 * gives none outside the supported years; each public date function then chooses between no text,
 * "unknown" or a formatted string. Number texts rely on std::to_chars in fixed notation for
 * rounding, and grouped adds thousands separators to the integer part only. Every public number
 * formatter tests finiteness first, so the private helpers only see finite values.
 */
#include "checkpoints/text_formats.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>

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

constexpr std::uint32_t kMaxPriceDecimals = 12;

// Fixed-precision text of a finite value: std::to_chars is locale-free and rounds from the
// exact binary value.
std::string fixed(double value, int decimals) {
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return std::string{kNotANumberText};
  return std::string(buffer, end);
}

// Splits a fixed text into sign, grouped integer part and fraction.
std::string grouped(double value, int decimals) {
  const std::string text = fixed(value, decimals);
  std::string_view rest = text;
  std::string out;
  // Trace for -1234.5 with 2 decimals: fixed gives "-1234.50". The sign is set aside, "1234"
  // becomes "1,234" and ".50" is appended, which gives "-1,234.50".
  if (!rest.empty() && rest.front() == '-') {
    out.push_back('-');
    rest.remove_prefix(1);
  }
  const auto point = rest.find('.');
  out += group_thousands(rest.substr(0, point));
  // With 0 decimals to_chars writes no point. find then gives npos, substr takes the whole text,
  // and no fraction is added.
  if (point != std::string_view::npos && point + 1 < rest.size()) {
    out.push_back('.');
    out.append(rest.substr(point + 1));
  }
  return out;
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
  // ms_of_day counts from the start of the UTC day, so -1 gives 86,399,999. That is 86,399,999 /
  // 3,600,000 = 23 hours, then 59 minutes and 59 seconds.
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

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only ASCII bytes are replaced, so multi-byte UTF-8 sequences pass through unchanged.
  for (char c : text) {
    // Both quote kinds are replaced, so the result fits inside single- or double-quoted attributes
    // as well as element text.
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string group_thousands(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose count of remaining digits, itself included, is a
    // multiple of three. For "1234567" (7 digits) the commas land before index 1 and index 4,
    // which gives "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_money(double value) {
  if (!std::isfinite(value)) return std::string{kNotANumberText};
  return grouped(value, 2);
}

std::string format_price(double value, std::uint32_t decimals) {
  if (!std::isfinite(value)) return std::string{kNotANumberText};
  // The clamp keeps the decimal count within what the fixed buffer is sized for; a request for 15
  // decimals yields 12.
  return grouped(value, static_cast<int>(std::min(decimals, kMaxPriceDecimals)));
}

std::string format_signed_money(double value) {
  if (!std::isfinite(value)) return std::string{kNotANumberText};
  std::string text = format_money(value);
  // Zero and positive values get "+", so 12.5 reads "+12.50".
  if (text.starts_with('-')) return text;
  return "+" + text;
}

std::string format_percent(double value) {
  if (!std::isfinite(value)) return std::string{kNotANumberText};
  return fixed(value, 2) + "%";
}

std::string format_utc_time(std::int64_t msc) {
  const auto text = format_utc_date_time(msc);
  if (!text) return std::string{kUnknownTimeText};
  return *text + " UTC";
}

std::string format_duration(std::int64_t duration_ms) {
  const std::int64_t c = duration_ms >= 1 ? duration_ms : 0;
  const std::int64_t s = c / 1'000;
  const std::int64_t hours = (s % 86'400) / 3'600;
  const std::int64_t minutes = (s % 3'600) / 60;
  // 86,399,999 ms is the last value below a whole day. For example, 90,061,000 ms gives 1 day,
  // (90,061 % 86,400) / 3,600 = 1 hour and 1 minute, so "1d 1h 1m"; 3,725,000 ms gives "1h 2m",
  // and 125,000 ms gives "2m 5s".
  if (duration_ms > 86'399'999) {
    return fmt::format("{}d {}h {}m", c / 86'400'000, hours, minutes);
  }
  if (s % 86'400 > 3'599) return fmt::format("{}h {}m", hours, minutes);
  if (s % 3'600 > 59) return fmt::format("{}m {}s", minutes, s % 60);
  return fmt::format("{}s", s % 60);
}

}  // namespace velmora::checkpoints
