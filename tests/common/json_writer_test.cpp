// Number and string forms of both writers, and the layout of the pretty writer.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/json/writer.hpp"

namespace velmora::json {
namespace {

// Fixed notation covers 1e-5 up to 1e15 and an exponent is used outside: 1e15 prints in full with
// ".0" while 1e16 becomes "1e16", and 1e-6 becomes "1e-6". Exponents carry no plus sign or leading
// zeros.
TEST(JsonFormat, F64TextIsShortestWithFixedExponentSwitch) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    // The literal 9007199254740993.0 cannot be held exactly and rounds to 9007199254740992.0,
    // which is what gets printed.
    double value;
    // Digits are the fewest that read back to the same double, so 0.30000000000000004 needs
    // seventeen.
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0845, "1.0845"},
      {0.30000000000000004, "0.30000000000000004"},
      {100000.0, "100000.0"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},  // the largest power of ten without an exponent
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {-1.2345e100, "-1.2345e100"},
      {1e-5, "0.00001"},  // the smallest power of ten without an exponent
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  // NaN and both infinities have no JSON number form and come out as the literal null.
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

// The decimal form names a found float in read errors: no exponent, always a decimal point.
TEST(JsonFormat, F64DecimalTextNeverUsesAnExponent) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e16, "10000000000000000.0"},
      {1e21, "1000000000000000000000.0"},
      {-1.5e22, "-15000000000000000000000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {1e-5, "0.00001"},
      {1e-7, "0.0000001"},
      {-1.5e-8, "-0.000000015"},
      {std::nan(""), "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // Digits stay the shortest that read back, padded with zeros: 18446744073709551616.0 prints as
  // 18446744073709552000.0. Non-finite values get words instead of null.
  for (const auto& c : cases) EXPECT_EQ(f64_decimal_text(c.value), c.text) << c.text;
}

TEST(JsonFormat, F64TextReadsBackExactly) {
  std::mt19937_64 gen(20240501);
  auto reads_back = [](const std::string& text, double v) {
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(back, v) << text;
  };
  for (int i = 0; i < 20000; ++i) {
    const double v = std::bit_cast<double>(gen());
    // NaN and infinities are skipped: f64_text writes null for them, and NaN never compares equal.
    if (!std::isfinite(v)) continue;
    reads_back(f64_text(v), v);
    const std::string decimal = f64_decimal_text(v);
    ASSERT_EQ(decimal.find_first_of("eE"), std::string::npos) << decimal;
    ASSERT_NE(decimal.find('.'), std::string::npos) << decimal;
    reads_back(decimal, v);
  }
}

TEST(JsonFormat, StringsAreEscapedOnlyWhereJsonNeedsIt) {
  std::string out;
  append_string(out, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\xE2\x82\xAC\"");
}

TEST(JsonFormat, InvalidUtf8IsReplacedSoTheTextParsesAgain) {
  std::string out;
  // The literal is split because a hex escape takes every following hex digit, so "\xffb" would
  // swallow the b.
  append_string(out,
                "a\xff"
                "b\xC3");
  // The stray byte and the lead byte cut off at the end each become one three-byte replacement
  // sequence.
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong form
}

// Exercises both integer extremes, nested and empty containers, a bool and a NaN float, with each
// begin closed by its end.
void write_sample(Writer& w) {
  w.begin_object();
  w.key("id");
  w.u64_value(18446744073709551615ull);
  w.key("delta");
  // The minimum is built by subtraction because 9223372036854775808 does not fit in a long long
  // before negation.
  w.i64_value(-9223372036854775807ll - 1);
  w.key("rows");
  w.begin_array();
  w.begin_object();
  w.key("ok");
  w.bool_value(true);
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("none");
  w.begin_object();
  w.end_object();
  w.key("price");
  w.f64_value(std::nan(""));
  w.end_object();
}

TEST(JsonFormat, CompactAndPrettyDifferOnlyInWhiteSpace) {
  Writer compact(Style::kCompact);
  write_sample(compact);
  EXPECT_EQ(compact.text(),
            R"({"id":18446744073709551615,"delta":-9223372036854775808,"rows":[{"ok":true},[]],)"
            R"("none":{},"price":null})");
  Writer pretty(Style::kPretty);
  write_sample(pretty);
  // Pretty output indents two spaces per level, writes ": " after keys, and keeps empty containers
  // on one line.
  EXPECT_EQ(pretty.text(), R"({
  "id": 18446744073709551615,
  "delta": -9223372036854775808,
  "rows": [
    {
      "ok": true
    },
    []
  ],
  "none": {},
  "price": null
})");
}

}  // namespace
}  // namespace velmora::json
