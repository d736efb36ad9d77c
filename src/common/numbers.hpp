#pragma once
// Number helpers: text forms of f64, saturating conversions and NaN-ignoring extremes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace velmora::common {

// Fixed notation with exactly `decimals` digits after the point ("%.*f").
std::string format_fixed(double value, int decimals);

// Shortest decimal text that reads back to the same f64, never in exponent form:
// 1.0 -> "1", 0.1 -> "0.1", 1e-7 -> "0.0000001", -0.0 -> "-0"; "NaN", "inf", "-inf".
std::string format_shortest(double value);

// f64 -> i64 after rounding half away from zero; NaN -> 0, beyond range -> the limit.
std::int64_t saturating_round_i64(double value);
// f64 -> i64 by truncation toward zero, with the same saturation.
std::int64_t saturating_trunc_i64(double value);

// i64 sums and differences that stop at the limits instead of wrapping.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Extremes that ignore a NaN operand (NaN only when both are NaN).
inline double nan_max(double a, double b) {
  return std::fmax(a, b);
}
inline double nan_min(double a, double b) {
  return std::fmin(a, b);
}

}  // namespace velmora::common
