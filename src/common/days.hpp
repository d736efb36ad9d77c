#pragma once
// Day and calendar arithmetic on UTC milliseconds since 1970. Days are counted with floor
// division so that times before 1970 land on the right day.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::common {

inline constexpr std::int64_t kMsPerDay = 86'400'000;
inline constexpr std::int64_t kMsPerSecond = 1'000;

// Floor division and the matching non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  return a - floor_div(a, b) * b;
}

// Day number (days since 1970-01-01) of a UTC millisecond time.
constexpr std::int64_t day_of_ms(std::int64_t ms) {
  return floor_div(ms, kMsPerDay);
}
// Milliseconds since midnight UTC of that day, 0..86,399,999.
constexpr std::int64_t ms_of_day(std::int64_t ms) {
  return floor_mod(ms, kMsPerDay);
}
// 0 = Sunday ... 6 = Saturday (1970-01-01 was a Thursday).
constexpr int weekday_of_day(std::int64_t day) {
  return static_cast<int>(floor_mod(day + 4, 7));
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Proleptic Gregorian conversions (valid far beyond any archive date).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{y + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// "%Y-%m-%d" of a day number (four-digit years are zero-padded like strftime).
std::string format_date(std::int64_t day);
// "%Y-%m-%d %H:%M:%S"-style pieces used by reports: "%Y-%m-%dT%H:%M:%S.mmmZ".
std::string format_iso_ms(std::int64_t ms);
// Strict "YYYY-MM-DD" reader: four-digit year, two-digit month and day, a real date.
std::optional<std::int64_t> parse_date(std::string_view text);

// Wall clock in UTC milliseconds; 0 when the clock reads earlier than 1970.
std::int64_t now_utc_ms();

}  // namespace velmora::common
