/*
 * Checks the JSON forms of three enums. PlaybackState and VirtualOrderType read an integer code,
 * the code as a string, or a name, and they write the integer code. SizingMode reads a variant
 * name, or a map with that name as its only key and a null value, and writes the upper-case name.
 * The message and position of each refusal are pinned.
 */
#include "domain/enums.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace velmora::domain {
namespace {

// Shared tail of every PlaybackState type-error message.
constexpr std::string_view kPlaybackExpectation =
    "PlaybackState as integer 0, 1, 2 or string Stopped/Paused/Playing";

TEST(Enums, PlaybackStateForms) {
  // The code, the code as a string and the name all read as the same value.
  for (const char* text : {"1", "\"1\"", "\"Paused\""}) {
    const auto r = json::from_text<PlaybackState>(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, PlaybackState::Paused) << text;
  }
  EXPECT_EQ(json::from_text<PlaybackState>("\"0\"").value(), PlaybackState::Stopped);
  EXPECT_EQ(json::from_text<PlaybackState>("\"Playing\"").value(), PlaybackState::Playing);
  EXPECT_EQ(json::to_compact(PlaybackState::Playing), "2");

  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"1.0", "invalid type: floating point `1.0`, expected " + std::string(kPlaybackExpectation) +
                  " at line 1 column 3"},
      {"\"paused\"", "unknown PlaybackState: paused at line 1 column 8"},
      {"3", "invalid PlaybackState: 3 at line 1 column 1"},
      {"-1", "invalid PlaybackState: -1 at line 1 column 2"},
      {"null",
       "invalid type: null, expected " + std::string(kPlaybackExpectation) + " at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected " + std::string(kPlaybackExpectation) +
                   " at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected " + std::string(kPlaybackExpectation) +
                  " at line 1 column 1"},
      {"{\"Paused\":null}",
       "invalid type: map, expected " + std::string(kPlaybackExpectation) + " at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::read_error<PlaybackState>(c.text), c.error);
}

TEST(Enums, OrderSideForms) {
  // Both the upper-case and the capitalised name are accepted; lower case is not.
  for (const char* text : {"\"SELL\"", "\"Sell\"", "\"1\"", "1"}) {
    const auto r = json::from_text<VirtualOrderType>(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, VirtualOrderType::Sell) << text;
  }
  for (const char* text : {"\"BUY\"", "\"Buy\"", "\"0\"", "0"}) {
    EXPECT_EQ(json::from_text<VirtualOrderType>(text).value(), VirtualOrderType::Buy) << text;
  }
  EXPECT_EQ(json::to_compact(VirtualOrderType::Sell), "1");
  EXPECT_EQ(testing::read_message<VirtualOrderType>("\"sell\""), "unknown VirtualOrderType: sell");
  EXPECT_EQ(testing::read_message<VirtualOrderType>("2"), "invalid VirtualOrderType: 2");
  // Even a float with an integral value is refused.
  EXPECT_EQ(testing::read_message<VirtualOrderType>("0.0"),
            "invalid type: floating point `0.0`, expected VirtualOrderType as integer 0, 1 or "
            "string Buy/Sell");
}

TEST(Enums, SizingModeNames) {
  EXPECT_EQ(json::from_text<SizingMode>("\"Percent\"").value(), SizingMode::Percent);
  // Either spelling is read, but the upper-case one is written.
  EXPECT_EQ(json::to_compact(SizingMode::Percent), "\"PERCENT\"");
  // A single-key map whose value is null reads as that variant, and white space around it is
  // allowed.
  EXPECT_EQ(json::from_text<SizingMode>(" { \"Cash\" : null } ").value(), SizingMode::Cash);
  // The map value must be null. A second key is refused at its closing quote, column 19, and an
  // empty map is refused at its closing brace.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"percent\"",
       "unknown variant `percent`, expected one of `LOTS`, `Lots`, `PERCENT`, `Percent`, `CASH`, "
       "`Cash` at line 1 column 9"},
      {"1", "invalid type: integer `1`, expected variant identifier at line 1 column 1"},
      {"{\"Cash\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{\"Cash\":null,\"Lots\":null}",
       "invalid value: map, expected map with a single key at line 1 column 19"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::read_error<SizingMode>(c.text), c.error);
}

}  // namespace
}  // namespace velmora::domain
