/*
 * Checks day arithmetic on millisecond timestamps: floor division into a day number and an offset
 * within the day, weekdays, civil dates both ways, and strict formatting and parsing of date text.
 */
#include "common/days.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

TEST(Days, FloorDivisionPutsNegativeTimesOnThePreviousDay) {
  struct Case {
    std::int64_t ms, day, in_day;
  } cases[] = {
      {0, 0, 0},
      {86'399'999, 0, 86'399'999},
      {86'400'000, 1, 0},
      {-1, -1, 86'399'999},
      {-86'400'000, -1, 0},
      {-86'400'001, -2, 86'399'999},
  };
  // Each row holds both results, and day × 86'400'000 + in_day gives back ms; for example, -1 is
  // day -1 at 86'399'999, not day 0 at -1.
  for (const auto& c : cases) {
    EXPECT_EQ(day_of_ms(c.ms), c.day) << c.ms;
    EXPECT_EQ(ms_of_day(c.ms), c.in_day) << c.ms;
  }
}

TEST(Days, WeekdayIsNonNegative) {
  EXPECT_EQ(weekday_of_day(0), 4);      // 1970-01-01 Thursday
  EXPECT_EQ(weekday_of_day(-4), 0);     // 1969-12-28 Sunday
  EXPECT_EQ(weekday_of_day(-5), 6);     // Saturday
  EXPECT_EQ(weekday_of_day(20094), 1);  // 2025-01-06 Monday
}

TEST(Days, CivilRoundTripAndKnownDates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2100, 12, 31), 47846);
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(civil_from_days(19782), (CivilDate{2024, 2, 29}));
  // Steps of 997 days span about 2,190 years on each side of the epoch and land on varied months
  // and leap days; each date must convert back to the same day number.
  for (std::int64_t d = -800'000; d <= 800'000; d += 997) {
    const CivilDate c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

TEST(Days, FormatAndParseDates) {
  EXPECT_EQ(format_date(0), "1970-01-01");
  EXPECT_EQ(format_date(20094), "2025-01-06");
  EXPECT_EQ(format_iso_ms(1'736'121'600'123), "2025-01-06T00:00:00.123Z");
  EXPECT_EQ(format_iso_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parse_date("2025-01-06"), 20094);
  EXPECT_EQ(parse_date("2024-02-29"), 19782);
  for (const char* bad : {"2023-02-29", "2025-13-01", "2025-1-06", "2025-01-06 ", "abcd-01-01",
                          "2025-00-10", "2025-04-31", ""}) {
    EXPECT_FALSE(parse_date(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmora::common
