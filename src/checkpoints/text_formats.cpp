#include "checkpoints/text_formats.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::checkpoints {
namespace {

constexpr std::int64_t kMinYear = -262'143;
constexpr std::int64_t kMaxYear = 262'142;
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
  if (!rest.empty() && rest.front() == '-') {
    out.push_back('-');
    rest.remove_prefix(1);
  }
  const auto point = rest.find('.');
  out += group_thousands(rest.substr(0, point));
  if (point != std::string_view::npos && point + 1 < rest.size()) {
    out.push_back('.');
    out.append(rest.substr(point + 1));
  }
  return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only ASCII bytes are replaced, so multi-byte UTF-8 sequences pass through unchanged.
  for (char c : text) {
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
  return grouped(value, static_cast<int>(std::min(decimals, kMaxPriceDecimals)));
}

std::string format_signed_money(double value) {
  if (!std::isfinite(value)) return std::string{kNotANumberText};
  std::string text = format_money(value);
  if (text.starts_with('-')) return text;
  return "+" + text;
}

std::string format_percent(double value) {
  if (!std::isfinite(value)) return std::string{kNotANumberText};
  return fixed(value, 2) + "%";
}

std::optional<CivilDate> civil_from_days(std::int64_t days) {
  // Days-to-civil over 400-year eras; every intermediate fits in 64 bits for any day count
  // whose year is within ±2^62.
  constexpr std::int64_t kEpochShift = 719'468;  // 0000-03-01 to 1970-01-01
  if (days > std::numeric_limits<std::int64_t>::max() - kEpochShift) return std::nullopt;
  const std::int64_t z = days + kEpochShift;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::string format_utc_time(std::int64_t msc) {
  const std::int64_t seconds = floor_div(msc, 1'000);
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t second_of_day = seconds - days * 86'400;
  const auto date = civil_from_days(days);
  if (!date || date->year < kMinYear || date->year > kMaxYear) {
    return std::string{kUnknownTimeText};
  }
  // "%Y" writes at least four digits, the sign counting not as a digit.
  const std::string year =
      date->year < 0 ? fmt::format("-{:04}", -date->year) : fmt::format("{:04}", date->year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, date->month, date->day,
                     second_of_day / 3'600, (second_of_day % 3'600) / 60, second_of_day % 60);
}

std::string format_duration(std::int64_t duration_ms) {
  const std::int64_t c = duration_ms >= 1 ? duration_ms : 0;
  const std::int64_t s = c / 1'000;
  const std::int64_t hours = (s % 86'400) / 3'600;
  const std::int64_t minutes = (s % 3'600) / 60;
  if (duration_ms > 86'399'999) {
    return fmt::format("{}d {}h {}m", c / 86'400'000, hours, minutes);
  }
  if (s % 86'400 > 3'599) return fmt::format("{}h {}m", hours, minutes);
  if (s % 3'600 > 59) return fmt::format("{}m {}s", minutes, s % 60);
  return fmt::format("{}s", s % 60);
}

}  // namespace velmora::checkpoints
