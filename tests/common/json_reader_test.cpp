// The reader's rules shared by every record: value kinds and their messages, members in any
// order, unknown/duplicate/missing members, the array form, nesting limit, trailing text and
// the " at line L column C" position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value_reader.hpp"

namespace velmora::json {
namespace {

// A small record of four integers, as a sample of every record table.
struct CausalityTuple {
  std::uint64_t timeline_id = 0;
  std::int64_t intent_sim_time_msc = 0;
  std::uint64_t market_event_seq_at_admission = 0;
  std::uint64_t engine_intent_seq = 0;

  bool operator==(const CausalityTuple&) const = default;
};

// Found by its std::type_identity argument, this returns the record table: the struct's name and
// each member's JSON name with its pointer to member. The declaration order is the order of the
// array form and the order in which missing members are reported.
constexpr auto describe(std::type_identity<CausalityTuple>) {
  using R = CausalityTuple;
  return record<R>("CausalityTuple", member("timeline_id", &R::timeline_id),
                   member("intent_sim_time_msc", &R::intent_sim_time_msc),
                   member("market_event_seq_at_admission", &R::market_event_seq_at_admission),
                   member("engine_intent_seq", &R::engine_intent_seq));
}

// Turns a text read into one comparable string: the error message, or the marker "<no error>" on
// success, so either outcome is checked with a single EXPECT_EQ.
template <class T>
std::string error_of(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string("<no error>") : r.error();
}

// The same for an already parsed nlohmann::json value, whose messages carry no position.
template <class T>
std::string parsed_error_of(const nlohmann::json& value) {
  auto r = from_value<T>(value);
  return r ? std::string("<no error>") : r.error();
}

TEST(JsonReader, ValueKindsAndTheirMessages) {
  struct Case {
    // A function pointer lets each row pick its target type, since error_of is instantiated once
    // per type.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  } cases[] = {
      {error_of<std::uint64_t>, "null", "invalid type: null, expected u64 at line 1 column 4"},
      {error_of<std::uint64_t>, "true",
       "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {error_of<std::uint64_t>, "-3",
       "invalid value: integer `-3`, expected u64 at line 1 column 2"},
      {error_of<std::uint64_t>, "1.5",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {error_of<std::uint64_t>, "1e2",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
      {error_of<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {error_of<std::uint64_t>, " \"7\"",
       "invalid type: string \"7\", expected u64 at line 1 column 4"},
      {error_of<std::uint64_t>, "[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {error_of<std::uint64_t>, "{}", "invalid type: map, expected u64 at line 1 column 0"},
      {error_of<std::uint32_t>, "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {error_of<std::int32_t>, "2147483648",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {error_of<std::int32_t>, "-2147483649",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {error_of<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {error_of<double>, "\"1.0\"",
       "invalid type: string \"1.0\", expected f64 at line 1 column 5"},
      {error_of<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {error_of<std::string>, "false",
       "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {error_of<std::vector<double>>, "{\"a\":1}",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {error_of<std::vector<double>>, "[1,\"a\\\"b\"]",
       "invalid type: string \"a\\\"b\", expected f64 at line 1 column 9"},
  };
  // For a scalar, the column is where it ends: "-3" gives column 2, and " \"7\"" with its leading
  // space gives column 4. A sequence or a map is placed at column 0. One past the u64 maximum
  // reads as a float, so it gets the type error rather than the value error.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonReader, NumbersReadInTheirFullRange) {
  // Each bound reads exactly, including the most negative values, which have no positive
  // counterpart in their type.
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
  EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(from_text<std::int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(from_text<double>("12").value(), 12.0);
  EXPECT_EQ(from_text<double>("-0.5e-3").value(), -0.0005);
  // An underflowing exponent rounds to zero and succeeds, while an overflowing one fails as out of
  // range, placed at column 5 after the whole number.
  EXPECT_EQ(from_text<double>("1e-400").value(), 0.0);
  EXPECT_EQ(from_text<double>("1e400").error(), "number out of range at line 1 column 5");
}

// A found float is named in plain notation with a decimal point, whichever reader meets it.
TEST(JsonReader, FoundFloatsAreNamedWithADecimalPointByBothReaders) {
  struct Case {
    const char* text;
    const char* found;
  } cases[] = {
      {"1.5", "1.5"},
      {"1e2", "100.0"},
      {"1e21", "1000000000000000000000.0"},
      {"-2.5e22", "-25000000000000000000000.0"},
      {"1e-7", "0.0000001"},
      {"1.25e-9", "0.00000000125"},
      {"18446744073709551616", "18446744073709552000.0"},
      {"-0.0", "-0.0"},
  };
  // Each input is a single number, so the text reader places the error at the text's length; the
  // value reader gives the same wording without a position.
  for (const auto& c : cases) {
    const std::string expected =
        std::string("invalid type: floating point `") + c.found + "`, expected u64";
    EXPECT_EQ(error_of<std::uint64_t>(c.text),
              expected + " at line 1 column " + std::to_string(std::strlen(c.text)));
    EXPECT_EQ(parsed_error_of<std::uint64_t>(nlohmann::json::parse(c.text)), expected);
  }
}

// "-0" is the integer zero for both readers, and so is a signed zero built in code (which the
// parser also makes of "-0" and which writes itself back as "0"): what the value reader reads of
// a value, the text reader reads of its text. "-0.0" stays a float and keeps its sign.
TEST(JsonReader, MinusZeroIsTheIntegerZeroForBothReaders) {
  struct Case {
    std::string (*from_text)(std::string_view);
    std::string (*from_parsed)(const nlohmann::json&);
    const char* name;
  } cases[] = {
      {error_of<std::uint64_t>, parsed_error_of<std::uint64_t>, "u64"},
      {error_of<std::uint32_t>, parsed_error_of<std::uint32_t>, "u32"},
      {error_of<std::int64_t>, parsed_error_of<std::int64_t>, "i64"},
      {error_of<std::int32_t>, parsed_error_of<std::int32_t>, "i32"},
  };
  // Three zeros: the parse of "-0" and two built in code. Each is also dumped back to text for the
  // text reader, so both readers must agree on every one.
  const nlohmann::json signed_zeros[] = {nlohmann::json::parse("-0"), nlohmann::json(0),
                                         nlohmann::json(std::int64_t{0})};
  for (const auto& c : cases) {
    EXPECT_EQ(c.from_text("-0"), "<no error>") << c.name;
    for (const auto& zero : signed_zeros) {
      EXPECT_EQ(c.from_parsed(zero), "<no error>") << c.name;
      EXPECT_EQ(c.from_text(zero.dump()), "<no error>") << c.name;
    }
  }
  const auto text_i64 = from_text<std::int64_t>("-0");
  const auto parsed_u64 = from_value<std::uint64_t>(signed_zeros[0]);
  ASSERT_TRUE(text_i64 && parsed_u64);
  EXPECT_EQ(*text_i64, 0);
  EXPECT_EQ(*parsed_u64, 0u);
  // Read into a double, "-0" still counts as the integer zero, so both readers give positive zero
  // without the sign bit.
  const auto text_f64 = from_text<double>("-0");
  const auto parsed_f64 = from_value<double>(signed_zeros[0]);
  ASSERT_TRUE(text_f64 && parsed_f64);
  EXPECT_TRUE(*text_f64 == 0 && !std::signbit(*text_f64));
  EXPECT_TRUE(*parsed_f64 == 0 && !std::signbit(*parsed_f64));

  // With a fraction part the sign survives, and an integer target refuses the value as a float;
  // column 4 is the end of "-0.0".
  const auto text_float_zero = from_text<double>("-0.0");
  const auto parsed_float_zero = from_value<double>(nlohmann::json::parse("-0.0"));
  ASSERT_TRUE(text_float_zero && parsed_float_zero);
  EXPECT_TRUE(std::signbit(*text_float_zero) && std::signbit(*parsed_float_zero));
  EXPECT_EQ(error_of<std::int64_t>("-0.0"),
            "invalid type: floating point `-0.0`, expected i64 at line 1 column 4");
  EXPECT_EQ(parsed_error_of<std::int64_t>(nlohmann::json::parse("-0.0")),
            "invalid type: floating point `-0.0`, expected i64");
}

// A complete tuple in declaration order, reused as a valid base; its length also sets the expected
// column for trailing text.
constexpr std::string_view kCausality =
    R"({"timeline_id":1,"intent_sim_time_msc":-5,"market_event_seq_at_admission":3,"engine_intent_seq":4})";
const CausalityTuple kCausalityValue{1, -5, 3, 4};

TEST(JsonReader, MembersInAnyOrderUnknownOnesSkipped) {
  // The input mixes in a name that differs only by case, an unknown member holding nested arrays
  // and objects, and a repeated unknown "x". All are skipped without error, and the repeated "x"
  // shows that repeats are counted only among known members.
  const auto r = from_text<CausalityTuple>(
      R"({"engine_intent_seq":4,"Timeline_id":"case differs","x":{"y":[1,{"z":null}]},)"
      R"("market_event_seq_at_admission":3,"x":true,"intent_sim_time_msc":-5,"timeline_id":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kCausalityValue);
}

TEST(JsonReader, RecordLevelFailures) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // A repeated member fails when its name is read, even with an equal value.
      {R"({"timeline_id":1,"timeline_id":1})", "duplicate field `timeline_id` at line 1 column 30"},
      // The first absent required member in declaration order, reported at the closing brace.
      {R"({"timeline_id":1})", "missing field `intent_sim_time_msc` at line 1 column 17"},
      {R"({"engine_intent_seq":4})", "missing field `timeline_id` at line 1 column 23"},
      {"\"abc\"",
       "invalid type: string \"abc\", expected struct CausalityTuple at line 1 column 5"},
      {"null", "invalid type: null, expected struct CausalityTuple at line 1 column 4"},
      {"[1,-5,3,4]", "<no error>"},
      {"[1,-5]",
       "invalid length 2, expected struct CausalityTuple with 4 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct CausalityTuple with 4 elements at line 1 column 2"},
      {"[1,-5,3,4,5]", "trailing characters at line 1 column 11"},
      // The position of a second value is its first byte.
      {std::string(kCausality) + " {}",
       "trailing characters at line 1 column " + std::to_string(kCausality.size() + 2)},
      {std::string(kCausality) + " \r\n\t ", "<no error>"},
      // Positions count lines from 1 and bytes within the line.
      {"{\n  \"timeline_id\": 1,\n  \"timeline_id\": 2\n}",
       "duplicate field `timeline_id` at line 3 column 15"},
      {"{\n  \"timeline_id\": 1\n}", "missing field `intent_sim_time_msc` at line 3 column 1"},
  };
  // In {"timeline_id":1,"timeline_id":1} the second name's closing quote ends at byte 30, so the
  // duplicate is placed there, before its colon. The missing member in {"timeline_id":1} is placed
  // at 17, just past the closing brace. A fifth array element is read and then reported as
  // trailing characters at column 11, just after it.
  for (const auto& c : cases) EXPECT_EQ(error_of<CausalityTuple>(c.text), c.error) << c.text;
}

// A member name the record does not know fails instead of being skipped when the read asks so;
// the place is after the name, where the reader stopped.
TEST(JsonReader, UnknownMembersFailWhenTheReadRefusesThem) {
  // The designated initializer sets only deny_unknown_members; every other option keeps its
  // default.
  const ReadOptions strict{.deny_unknown_members = true};
  auto strict_error = [&](std::string_view text) {
    const auto r = from_text<CausalityTuple>(text, strict);
    return r ? std::string("<no error>") : r.error();
  };
  // All four names appear in declaration order, worded "one of" because there are more than two.
  const std::string expected_names =
      "expected one of `timeline_id`, `intent_sim_time_msc`, `market_event_seq_at_admission`, "
      "`engine_intent_seq`";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(kCausality), "<no error>"},
      {"[1,-5,3,4]", "<no error>"},
      {R"({"timeline_id":1,"x":{"y":[1]}})",
       "unknown field `x`, " + expected_names + " at line 1 column 20"},
      {R"({"Timeline_id":1})",
       "unknown field `Timeline_id`, " + expected_names + " at line 1 column 14"},
      {"{\n  \"x\" : 1}", "unknown field `x`, " + expected_names + " at line 2 column 6"},
      // The first problem in the text decides.
      {R"({"timeline_id":1,"timeline_id":1,"x":1})",
       "duplicate field `timeline_id` at line 1 column 30"},
  };
  // In {"timeline_id":1,"x":{"y":[1]}} the name "x" ends at byte 20, so the failure lands there
  // before its value is read. The array form has no names, so it passes even when strict.
  for (const auto& c : cases) EXPECT_EQ(strict_error(c.text), c.error) << c.text;
}

// One member is "1 element" in the length failure of the array form.
struct Single {
  std::uint64_t value = 0;
  bool operator==(const Single&) const = default;
};

constexpr auto describe(std::type_identity<Single>) {
  return record<Single>("Single", member("value", &Single::value));
}

TEST(JsonReader, ArrayFormOfAOneMemberRecord) {
  EXPECT_EQ(from_text<Single>("[7]").value(), Single{7});
  EXPECT_EQ(error_of<Single>("[]"),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
  // As with four members, an extra element is read and reported as trailing characters just past
  // it, at column 4 after the 8.
  EXPECT_EQ(error_of<Single>("[7,8]"), "trailing characters at line 1 column 4");
}

// Builds a valid tuple whose unknown member "x" holds depth nested empty arrays, so only the
// nesting changes between calls.
std::string nested_member(int depth) {
  return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"timeline_id":1,"intent_sim_time_msc":2,"market_event_seq_at_admission":3,)"
         R"("engine_intent_seq":4})";
}

TEST(JsonReader, NestingStopsAt127Levels) {
  // The record is the first level: 126 arrays inside it make 127 levels.
  EXPECT_TRUE(from_text<CausalityTuple>(nested_member(126)));
  // The 127th array opens the 128th level; the position is that bracket.
  EXPECT_EQ(error_of<CausalityTuple>(nested_member(127)),
            "recursion limit exceeded at line 1 column 132");
  // Objects count the same way.
  auto nested_objects = [](int depth) {
    // {"x": is 5 bytes and each inner level adds 5 more, so the 127th inner brace ends at 5 + 126
    // × 5 + 1 = 636. The array case likewise gives 5 + 127 = 132.
    std::string inner;
    for (int i = 0; i < depth; ++i) inner += "{\"y\":";
    return "{\"x\":" + inner + "0" + std::string(depth, '}') +
           R"(,"timeline_id":1,"intent_sim_time_msc":2,"market_event_seq_at_admission":3,)"
           R"("engine_intent_seq":4})";
  };
  EXPECT_TRUE(from_text<CausalityTuple>(nested_objects(126)));
  EXPECT_EQ(error_of<CausalityTuple>(nested_objects(127)),
            "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, MalformedTextFailsWithAPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"timeline_id":1)", "EOF while parsing an object at line 1 column 16"},
      {R"({"timeline_id" 1})", "expected `:` at line 1 column 16"},
      {R"({"timeline_id":1 "x":2})", "expected `,` or `}` at line 1 column 18"},
      {R"({"timeline_id":1,})", "trailing comma at line 1 column 18"},
      {R"({timeline_id:1})", "key must be a string at line 1 column 2"},
      {R"({"timeline_id":01})", "invalid number at line 1 column 17"},
      {R"({"timeline_id":1.})", "invalid number at line 1 column 18"},
      {R"({"timeline_id":nul})", "expected ident at line 1 column 19"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {"{\"x\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\ud800"})", "unexpected end of hex escape at line 1 column 12"},
      {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":#})", "expected value at line 1 column 6"},
  };
  // Each failure is placed just past the byte that broke the grammar. In {"timeline_id":01} that
  // byte is the second digit, at column 17. In {"timeline_id":nul} it is the closing brace read
  // where an l was due, at column 19.
  for (const auto& c : cases) EXPECT_EQ(error_of<CausalityTuple>(c.text), c.error) << c.text;
}

TEST(JsonReader, StringEscapesDecode) {
  const auto r = from_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// A NaN or an infinity is written as null; reading null back into an f64 gives NaN, so a record
// the program wrote always loads again.
TEST(JsonReader, NullInAnF64ReadsBackAsNaN) {
  // to_compact writes both NaN and infinity as null, and null reads back as NaN, so the infinity
  // returns as NaN rather than as infinity.
  const auto list = from_text<std::vector<double>>(
      to_compact(std::vector<double>{1.5, std::nan(""), std::numeric_limits<double>::infinity()}));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], 1.5);
  EXPECT_TRUE(std::isnan((*list)[1]));
  EXPECT_TRUE(std::isnan((*list)[2]));
  // Readers that must refuse null can still ask for it.
  EXPECT_EQ(from_text<double>("null", ReadOptions{.null_f64_as_nan = false}).error(),
            "invalid type: null, expected f64 at line 1 column 4");
  // Only f64 members take null: integers and texts still refuse it.
  EXPECT_EQ(error_of<std::uint64_t>("null"), "invalid type: null, expected u64 at line 1 column 4");
}

TEST(JsonReader, ParsedValuesFailWithoutPosition) {
  // From a parsed value, an extra element has its own wording, "expected fewer elements in array",
  // where the text reader reports trailing characters.
  EXPECT_EQ(from_value<CausalityTuple>(nlohmann::json::parse("[1,-5,3,4,5]")).error(),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(from_value<CausalityTuple>(nlohmann::json::parse("[1,-5]")).error(),
            "invalid length 2, expected struct CausalityTuple with 4 elements");
  EXPECT_EQ(from_value<CausalityTuple>(nlohmann::json::parse(R"({"timeline_id":1})")).error(),
            "missing field `intent_sim_time_msc`");
  EXPECT_EQ(from_value<double>(nlohmann::json(nullptr)).error(),
            "invalid type: null, expected f64");
  // A parsed value with the right members reads to the same tuple as the text does.
  const auto r = from_value<CausalityTuple>(nlohmann::json::parse(kCausality));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kCausalityValue);
}

}  // namespace
}  // namespace velmora::json
