/*
 * Formats and strictly reads calendar dates on top of the header's day arithmetic, and reads the
 * wall clock in UTC milliseconds.
 */
#include "common/days.hpp"

#include <fmt/format.h>

#include <chrono>

namespace velmora::common {

std::string format_date(std::int64_t day) {
  const CivilDate c = civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_iso_ms(std::int64_t ms) {
  const std::int64_t day = day_of_ms(ms);
  const std::int64_t in_day = ms_of_day(ms);
  const CivilDate c = civil_from_days(day);
  // The millisecond-of-day value is split into fields: 45,296,789 gives 12:34:56.789.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day,
                     in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  // Length and dashes are checked first, so the digit reads below always stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4);
  const auto m = digits(5, 2);
  const auto d = digits(8, 2);
  // The month is range-checked before days_in_month, which indexes its table with m - 1;
  // 2023-02-29 fails because February 2023 has 28 days.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) {
    return std::nullopt;
  }
  return days_from_civil(*y, *m, *d);
}

std::int64_t now_utc_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count means the clock reads before 1970, and it becomes 0.
  return ms < 0 ? 0 : ms;
}

}  // namespace velmora::common
