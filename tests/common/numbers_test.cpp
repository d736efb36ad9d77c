/*
 * Checks the numeric helpers: fixed-decimal and shortest exponent-free text, double to int64
 * conversions that clamp instead of overflowing, and min and max that skip a NaN operand.
 */
#include "common/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora::common {
namespace {

TEST(Numbers, FixedDecimals) {
  EXPECT_EQ(format_fixed(1.23456789, 5), "1.23457");
  EXPECT_EQ(format_fixed(0.0, 5), "0.00000");
  // Rounding 99.95 to one decimal carries into a new integer digit.
  EXPECT_EQ(format_fixed(99.95, 1), "100.0");
}

TEST(Numbers, ShortestTextReadsBackWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1"},    {0.1, "0.1"},        {1.10001, "1.10001"},
               {-0.0, "-0"},  {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
               {-2.5, "-2.5"}};
  // Unlike the JSON form, whole numbers get no ".0" and no exponent is used; even 1e21 is written
  // in full.
  for (const auto& c : cases) EXPECT_EQ(format_shortest(c.v), c.text);
  for (double v : {0.30000000000000004, 1.0 / 3.0, 123456.789e-3, 5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(format_shortest(v).c_str(), nullptr), v);
  }
  EXPECT_EQ(format_shortest(std::nan("")), "NaN");
  EXPECT_EQ(format_shortest(-INFINITY), "-inf");
}

TEST(Numbers, SaturatingConversions) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Halves round away from zero in both directions.
  EXPECT_EQ(saturating_round_i64(2.5), 3);
  EXPECT_EQ(saturating_round_i64(-2.5), -3);
  // NaN maps to zero and out-of-range values clamp to the nearest limit.
  EXPECT_EQ(saturating_round_i64(std::nan("")), 0);
  EXPECT_EQ(saturating_round_i64(1e300), kMax);
  EXPECT_EQ(saturating_round_i64(-INFINITY), kMin);
  EXPECT_EQ(saturating_round_i64(9223372036854775807.0), kMax);  // rounds to 2^63
  // Truncation drops the fraction toward zero.
  EXPECT_EQ(saturating_trunc_i64(-2.9), -2);
  EXPECT_EQ(saturating_trunc_i64(INFINITY), kMax);
}

TEST(Numbers, ExtremesIgnoreNaN) {
  const double nan = std::nan("");
  EXPECT_EQ(nan_max(nan, 1.0), 1.0);
  EXPECT_EQ(nan_max(1.0, nan), 1.0);
  EXPECT_EQ(nan_min(nan, -1.0), -1.0);
  // Only when both are NaN is NaN returned.
  EXPECT_TRUE(std::isnan(nan_max(nan, nan)));
}

}  // namespace
}  // namespace velmora::common
