#include "common/numbers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

namespace velmora::common {

std::string format_fixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of a double needs at most ~330 characters (smallest subnormal).
  std::array<char, 400> buf;
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

namespace {
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
}  // namespace

std::int64_t saturating_round_i64(double value) {
  return saturate(std::round(value));
}
std::int64_t saturating_trunc_i64(double value) {
  return saturate(std::trunc(value));
}

}  // namespace velmora::common
