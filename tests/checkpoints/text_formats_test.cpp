/*
 * Tests the text helpers behind reports: HTML escaping, digit grouping, and money, price, percent,
 * time and duration formatting. Each formatter gets ordinary values, rounding carries and signed
 * zero. The number formatters also get non-finite input, which they render as "n/a". The time
 * tests pin the first and last supported years by searching the library's own day-to-date routine
 * rather than hard-coding them.
 */
#include "checkpoints/text_formats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/days.hpp"

namespace velmora::checkpoints {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(HtmlEscape, ReplacesTheFiveCharactersOnly) {
  EXPECT_EQ(html_escape(R"(a<b & "c" 'd'>)"), "a&lt;b &amp; &quot;c&quot; &#39;d&#39;&gt;");
  // Non-ASCII letters and control characters pass through unchanged.
  EXPECT_EQ(html_escape("Ünïcode € \t\x01"), "Ünïcode € \t\x01");
  EXPECT_EQ(html_escape(""), "");
  // An existing entity is escaped again: its ampersand becomes "&amp;".
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
}

TEST(GroupThousands, InsertsCommasBetweenGroupsOfThree) {
  // Commas are counted from the right, so "1234567" splits as 1, 234, 567, and three digits or
  // fewer stay unchanged.
  EXPECT_EQ(group_thousands("1234"), "1,234");
  EXPECT_EQ(group_thousands("123"), "123");
  EXPECT_EQ(group_thousands("123456"), "123,456");
  EXPECT_EQ(group_thousands("1234567"), "1,234,567");
  EXPECT_EQ(group_thousands(""), "");
}

TEST(FormatMoney, RoundsThenGroups) {
  struct Case {
    double value;
    const char* text;
  };
  // Rounding to cents comes before grouping, so 999.999 becomes 1000.00 and then gains a comma; a
  // negative value that rounds to zero keeps its minus sign.
  const Case cases[] = {
      {1234.5, "1,234.50"},
      {-0.004, "-0.00"},
      {-0.0, "-0.00"},
      {1234567.891, "1,234,567.89"},
      {-123.45, "-123.45"},
      {-1234.5, "-1,234.50"},
      {0, "0.00"},
      {999.999, "1,000.00"},
      {-123456.7, "-123,456.70"},
      {kNaN, "n/a"},
      {kInf, "n/a"},
      {-kInf, "n/a"},
      {1e20, "100,000,000,000,000,000,000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_money(c.value), c.text) << c.value;
}

TEST(FormatPrice, UsesAtMostTwelveDecimals) {
  EXPECT_EQ(format_price(1.234567, 5), "1.23457");
  EXPECT_EQ(format_price(18250.4, 0), "18,250");
  EXPECT_EQ(format_price(2345.6, 2), "2,345.60");
  // A request for 40 decimals is held to 12.
  EXPECT_EQ(format_price(1.5, 40), "1.500000000000");
  // "-1,234" shows that the exact half 1234.5 rounds to the even neighbour at zero decimals.
  EXPECT_EQ(format_price(-1234.5, 0), "-1,234");
  EXPECT_EQ(format_price(kNaN, 5), "n/a");
}

TEST(FormatSignedMoney, WritesThePlusOnNonNegativeTexts) {
  // The plus is added only when the formatted text has no minus sign, so -0.0 and -0.001 stay
  // "-0.00".
  EXPECT_EQ(format_signed_money(0), "+0.00");
  EXPECT_EQ(format_signed_money(-0.0), "-0.00");
  EXPECT_EQ(format_signed_money(12.5), "+12.50");
  EXPECT_EQ(format_signed_money(-0.001), "-0.00");
  EXPECT_EQ(format_signed_money(1234.5), "+1,234.50");
  EXPECT_EQ(format_signed_money(-kInf), "n/a");
}

TEST(FormatPercent, TwoDecimalsWithoutGrouping) {
  EXPECT_EQ(format_percent(1234.5), "1234.50%");
  EXPECT_EQ(format_percent(-3), "-3.00%");
  EXPECT_EQ(format_percent(kNaN), "n/a");
}

TEST(FormatUtcTime, FloorsAndKnowsItsRange) {
  struct Case {
    std::int64_t msc;
    const char* text;
  };
  constexpr std::int64_t kDay = 86'400'000;
  // Times are floored to whole seconds, so -1 ms is the last second of 1969 and 999 ms is still
  // midnight; years past 9999 get five digits.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {999, "1970-01-01 00:00:00 UTC"},
      {1'718'000'000'000, "2024-06-10 06:13:20 UTC"},
      {951'782'400'000, "2000-02-29 00:00:00 UTC"},
      {-62'135'596'800'000, "0001-01-01 00:00:00 UTC"},
      {-62'135'596'800'000 - kDay, "0000-12-31 00:00:00 UTC"},
      {253'402'300'799'000, "9999-12-31 23:59:59 UTC"},
      {253'402'300'800'000, "10000-01-01 00:00:00 UTC"},
      {std::numeric_limits<std::int64_t>::max(), "unknown"},
      {std::numeric_limits<std::int64_t>::min(), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_time(c.msc), c.text) << c.msc;
}

TEST(FormatUtcTime, EdgesOfTheSupportedYears) {
  // 262142-12-31 23:59:59 and the next second; -262143-01-01 and the second before.
  const auto last_day = [] {
    // days from 1970-01-01 to 262143-01-01, found by walking the civil routine's inverse.
    std::int64_t lo = 0, hi = std::int64_t{1} << 40;
    // Binary search for the smallest day number whose civil year is at least 262143, relying on
    // the year never falling as days grow; the upper bound starts far past that year.
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (common::civil_from_days(mid).year >= 262'143)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }();
  // Start of the first unsupported day in milliseconds; one second earlier is the last second
  // still formatted.
  const std::int64_t first_out = last_day * 86'400'000;
  EXPECT_EQ(format_utc_time(first_out - 1'000), "262142-12-31 23:59:59 UTC");
  EXPECT_EQ(format_utc_time(first_out), "unknown");
  const auto first_day = [] {
    std::int64_t lo = -(std::int64_t{1} << 40), hi = 0;
    // The same search from the negative side finds the first day of year -262143, the earliest day
    // that is formatted.
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (common::civil_from_days(mid).year >= -262'143)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }();
  EXPECT_EQ(format_utc_time(first_day * 86'400'000), "-262143-01-01 00:00:00 UTC");
  EXPECT_EQ(format_utc_time(first_day * 86'400'000 - 1), "unknown");
}

TEST(FormatDuration, PicksTheLargestUnits) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Days show days, hours and minutes; under a day, hours and minutes; under an hour, minutes and
  // seconds; otherwise seconds alone. For example, 90,061,000 ms is 86,400,000 + 3,600,000 +
  // 61,000, which gives "1d 1h 1m" with the last second dropped.
  const Case cases[] = {
      {90'061'000, "1d 1h 1m"}, {3'600'000, "1h 0m"},
      {61'000, "1m 1s"},        {999, "0s"},
      {-5'000, "0s"},           {86'400'000, "1d 0h 0m"},
      {86'399'999, "23h 59m"},  {59'999, "59s"},
      {60'000, "1m 0s"},        {std::numeric_limits<std::int64_t>::max(), "106751991167d 7h 12m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace velmora::checkpoints
