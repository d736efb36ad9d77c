// The failure texts every reader speaks, in one table: how found values are named and how each
// failure is worded and placed.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/json/errors.hpp"

namespace velmora::json {
namespace {

// Builds a Number tagged as unsigned with the other two value fields zero, so the tag alone
// decides which field found_number must use.
Number u64(std::uint64_t v) {
  return {Number::Type::kU64, v, 0, 0};
}
Number i64(std::int64_t v) {
  return {Number::Type::kI64, 0, v, 0};
}
// The float rows show plain notation with a decimal point: 2.0 stays `2.0`, -0.0 keeps its sign,
// and 1e21 is spelled out in all 22 digits.
Number f64(double v) {
  return {Number::Type::kF64, 0, 0, v};
}

TEST(JsonErrors, EveryFailureTextInOneTable) {
  // The name lists have one, two and three entries because each count is worded differently: a
  // lone name, "A or B", and "one of" followed by the list.
  constexpr std::array<std::string_view, 1> one = {"costs"};
  constexpr std::array<std::string_view, 2> two = {"Stop", "Limit"};
  constexpr std::array<std::string_view, 3> three = {"symbol", "commission_mode", "x"};
  // Each row pairs a produced text with its exact expected wording, so a change to any format
  // shows up as one failing row.
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {found_number(u64(18446744073709551615ull)), "integer `18446744073709551615`"},
      {found_number(i64(-5)), "integer `-5`"},
      {found_number(f64(2.0)), "floating point `2.0`"},
      {found_number(f64(-0.0)), "floating point `-0.0`"},
      {found_number(f64(1e21)), "floating point `1000000000000000000000.0`"},
      {found_string("a\"b\\c"), R"(string "a\"b\\c")"},
      {found_string(std::string("\n\r\t\0\x01\x7f\xC3\xA9", 8)),
       "string \"\\n\\r\\t\\0\\u{1}\\u{7f}\xC3\xA9\""},
      {invalid_type("map", "a sequence"), "invalid type: map, expected a sequence"},
      {invalid_value("integer `-1`", "u64"), "invalid value: integer `-1`, expected u64"},
      {invalid_length(2, "struct CausalityTuple with 4 elements"),
       "invalid length 2, expected struct CausalityTuple with 4 elements"},
      {struct_with_elements("CostFileDocument", 1), "struct CostFileDocument with 1 element"},
      {struct_with_elements("CostFileRow", 5), "struct CostFileRow with 5 elements"},
      {missing_field("bid"), "missing field `bid`"},
      {duplicate_field("bid"), "duplicate field `bid`"},
      {unknown_field("extra", one), "unknown field `extra`, expected `costs`"},
      {unknown_field("x", two), "unknown field `x`, expected `Stop` or `Limit`"},
      {unknown_field("note", three),
       "unknown field `note`, expected one of `symbol`, `commission_mode`, `x`"},
      {unknown_field("x", {}), "unknown field `x`, there are no fields"},
      {unknown_variant("Market", two), "unknown variant `Market`, expected `Stop` or `Limit`"},
      {unknown_variant("percent", three),
       "unknown variant `percent`, expected one of `symbol`, `commission_mode`, `x`"},
      // Lines count from 1; the column is the number of bytes before the place on its line.
      {at_position("m", "", 0), "m at line 1 column 0"},
      {at_position("m", "ab\ncd\nef", 5), "m at line 2 column 2"},
      {at_position("m", "ab\ncd\nef", 6), "m at line 3 column 0"},
      {at_position("m", "ab\n", 99), "m at line 2 column 0"},  // past the end: at the end
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace velmora::json
