/*
 * Checks the readers that turn calendar text into CalendarEventPayload records gathered in an
 * EventCollector. JSON values go through parse_calendar_json_events, JSON lines through
 * read_calendar_json_lines, and CSV through read_calendar_csv. Most tests are tables of one-item
 * inputs, each read on its own, with an expected result or none when the item must be skipped.
 * Together they pin down which keys win, how times, impacts, ids and figures are converted, how
 * equal ids replace one another, and where JSON nesting is refused.
 */
#include "calendar/layouts.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::calendar {
namespace {

using Json = nlohmann::json;

// A parse failure is reported with its text, and the empty list that follows makes the caller's
// size assertion fail as well.
std::vector<CalendarEventPayload> read_json(std::string_view text) {
  EventCollector list;
  const auto value = parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (value) parse_calendar_json_events(*value, list);
  return list.take();
}

TEST(CalendarJsonLayout, KeysTimesAndFallThroughs) {
  // Every case expects name "x" and currency "USD" unless it sets them. A numeric time is always
  // read as seconds, so 1700000000000 becomes 1'700'000'000'000'000 ms, and a fraction such as .9
  // is dropped.
  const struct {
    const char* what;
    std::string item;
    std::optional<std::int64_t> time_msc;  // none: the item is skipped
    std::string name = "x";
    std::string currency = "USD";
  } cases[] = {
      {"title, country and a date",
       R"({"title":" NFP ","country":"us","date":"2024-01-05T13:30:00Z"})", 1'704'461'400'000,
       "NFP", "US"},
      {"name wins even as a number", R"({"name":5,"title":"t","time":1700000000})", std::nullopt},
      {"no currency key", R"({"name":"x","time":1700000000})", 1'700'000'000'000},
      {"currency of another type", R"({"name":"x","currency":3,"time":1700000000})",
       1'700'000'000'000},
      {"time as a text of seconds", R"({"name":"x","time":"1700000000"})", 1'700'000'000'000},
      {"time as a text of ms", R"({"name":"x","time":" 1700000000000 "})", 1'700'000'000'000},
      {"time as a number of ms is taken as seconds", R"({"name":"x","time":1700000000000})",
       1'700'000'000'000'000},
      {"time with a fraction", R"({"name":"x","time":1700000000.9})", 1'700'000'000'000},
      {"time_msc 0 hands on to time", R"({"name":"x","time_msc":0,"time":1700000000})",
       1'700'000'000'000},
      {"a negative time_msc is final", R"({"name":"x","time_msc":-5,"time":1700000000})",
       std::nullopt},
      {"time_msc beyond i64 saturates", R"({"name":"x","time_msc":18446744073709551615})",
       std::numeric_limits<std::int64_t>::max()},
      {"time in seconds beyond the i64 range of ms saturates",
       R"({"name":"x","time":9300000000000000000})", std::numeric_limits<std::int64_t>::max()},
      {"a huge negative time saturates and is skipped", R"({"name":"x","time":-9e18})",
       std::nullopt},
      {"an unreadable time_msc text hands on", R"({"name":"x","time_msc":"soon","time":2})", 2000},
      {"date with an offset", R"({"name":"x","date":"2024-01-05 14:30:00.999+01:00"})",
       1'704'461'400'999},
      {"date without an offset", R"({"name":"x","dateTime":"2024-01-05 13:30:00"})",
       1'704'461'400'000},
      {"date with a T and no offset", R"({"name":"x","date":"2024-01-05T13:30:00"})",
       1'704'461'400'000},
      {"date before dateTime", R"({"name":"x","date":"junk","dateTime":"2024-01-05T13:30:00Z"})",
       std::nullopt},
      {"a date that is no string", R"({"name":"x","date":1})", std::nullopt},
      {"no time at all", R"({"name":"x"})", std::nullopt},
      {"not an object", R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto events = read_json("[" + c.item + "]");
    if (!c.time_msc) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].time_msc, *c.time_msc) << c.what;
    // Seconds are milliseconds divided by 1000. For example, the offset case takes +01:00 off
    // 14:30:00.999, giving 1'704'461'400'999 ms and 1'704'461'400 s.
    EXPECT_EQ(events[0].time, *c.time_msc / 1000) << c.what;
    EXPECT_EQ(events[0].name, c.name) << c.what;
    EXPECT_EQ(events[0].currency, c.currency) << c.what;
  }
}

// Text impacts are matched by word in any case, a digit string counts as a number, and " 3" with a
// blank gives 0. 4294967298 gives 2, which is 4294967298 minus 2^32, while 2.0, a number beyond
// i64, true and null give 1 like a missing key.
TEST(CalendarJsonLayout, ImpactIdsFiguresAndUpserts) {
  const struct {
    std::string impact;
    std::int32_t expected;
  } impacts[] = {{R"("High Impact Expected")", 3},
                 {R"("Medium")", 2},
                 {R"("LOW")", 1},
                 {R"("1")", 1},
                 {R"(" 3")", 0},
                 {"2.0", 1},
                 {"7", 7},
                 {"-1", -1},
                 {"4294967298", 2},
                 {"18446744073709551615", 1},
                 {"true", 1},
                 {"null", 1}};
  for (const auto& i : impacts) {
    const auto e = read_json(R"({"name":"x","time":1700000000,"impact":)" + i.impact + "}");
    ASSERT_EQ(e.size(), 1u) << i.impact;
    EXPECT_EQ(e[0].impact, i.expected) << i.impact;
  }
  EXPECT_EQ(read_json(R"({"name":"x","time":1})")[0].impact, 1) << "no impact key";

  // Only a positive whole number or a digit string with optional plus sign and blanks becomes the
  // id. Zero, negatives, fractions, other text and arrays fall back to computed_event_id of name,
  // currency and seconds.
  const std::uint64_t computed = computed_event_id("x", "USD", 1'700'000'000);
  const struct {
    std::string id;
    std::uint64_t expected;
  } ids[] = {{R"("0042")", 42},    {R"(" +7 ")", 7},      {"9", 9},
             {R"("0")", computed}, {"0", computed},       {"-1", computed},
             {"1.5", computed},    {R"("x1")", computed}, {"[1]", computed}};
  for (const auto& i : ids) {
    const auto e = read_json(R"({"name":"x","time":1700000000,"id":)" + i.id + "}");
    ASSERT_EQ(e.size(), 1u) << i.id;
    EXPECT_EQ(e[0].id, i.expected) << i.id;
  }

  // Numeric figures get two decimals, so 250 gives "250.00". Strings stay as written, blanks
  // included, and an object is written back compactly with sorted keys.
  const auto f = read_json(
      R"({"name":"x","time":1,"actual":250,"forecast":" 2.5 ","previous":{"b":1,"a":[true,-0.1]}})");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].actual, "250.00");
  EXPECT_EQ(f[0].forecast, " 2.5 ");
  EXPECT_EQ(f[0].previous, R"({"a":[true,-0.1],"b":1})");
  EXPECT_EQ(read_json(R"({"name":"x","time":1,"actual":-0.1,"forecast":null})")[0].actual, "-0.10");

  // A later item with the same id replaces the earlier one in its place and is not counted.
  EventCollector list;
  // Neither x item carries an id, so both get the same computed one from name, currency and time
  // 5. The third therefore takes index 0 with "new".
  const auto value = parse_json_value(
      R"([{"name":"x","time":5,"actual":"old"},{"name":"y","time":6},{"name":"x","time":5,"actual":"new"}])");
  ASSERT_TRUE(value);
  EXPECT_EQ(parse_calendar_json_events(*value, list), 2u);
  ASSERT_EQ(list.events().size(), 2u);
  EXPECT_EQ(list.events()[0].actual, "new");
  EXPECT_EQ(list.events()[1].name, "y");
}

// kMaxJsonDepth nested arrays parse and one level more is refused. Brackets inside strings add no
// depth, and a trailing comma is an error.
TEST(CalendarJsonLayout, RefusesJsonNestedBeyondTheLimit) {
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_value(deep).has_value());
  EXPECT_FALSE(parse_json_value("[" + deep + "]").has_value());
  EXPECT_TRUE(parse_json_value(R"(["[[[[", "\"["])").has_value()) << "brackets inside strings";
  EXPECT_FALSE(parse_json_value("[1,]").has_value());
}

TEST(CalendarJsonLines, ReadsOneObjectPerLineWithTrailingCommas) {
  EventCollector list;
  const std::string text =
      "[\r\n"
      "  {\"name\":\"a\",\"time\":1},\r\n"
      "{\"name\":\"b\",\"time\":2},,\n"
      "{\"name\":\"c\",\"time\":3}, ,\n"  // a blank between commas stops the removal
      "{\"name\":\"d\",\"time\":4}\n"
      "]\n"
      "{\"name\":\"e\",\"time\":5}";
  // Bracket lines and CR endings are passed over and runs of trailing commas removed, so e is read
  // even after the closing bracket. c keeps its comma, blank and comma and is lost.
  EXPECT_EQ(read_calendar_json_lines(text, list), 4u);
  std::string names;
  for (const auto& e : list.events()) names += e.name;
  EXPECT_EQ(names, "abde");
}

// The first line yields no event, fields are trimmed, currency is upper-cased, and quoted fields
// keep commas and turn doubled quotes into one. An eighth field is ignored, and rows with under
// four fields, blank rows, an unreadable or empty time, or an empty currency are skipped.
TEST(CalendarCsv, FieldsQuotesAndSkippedRows) {
  EventCollector list;
  const std::string text =
      "time,currency,impact,name,actual,forecast,previous\n"
      "2024-01-05T13:30:00Z, usd , High ,\"Payrolls, \"\"non-farm\"\"\", 216K ,170K,199K,extra\n"
      "2024-01-05 13:30:00,eur,Moderate,CPI\n"
      "2024-01-05 13:30:00,eur,med\n"  // three fields
      "\n"
      "   \n"
      "soon,gbp,low,GDP\n"                     // unreadable time
      ",gbp,low,GDP\n"                         // empty time
      "2024-01-05T13:30:00+02:00,,low,GDP\n";  // empty currency
  EXPECT_EQ(read_calendar_csv(text, list), 2u);
  ASSERT_EQ(list.events().size(), 2u);
  const CalendarEventPayload& a = list.events()[0];
  EXPECT_EQ(a.time_msc, 1'704'461'400'000);
  EXPECT_EQ(a.currency, "USD");
  EXPECT_EQ(a.impact, 3);
  EXPECT_EQ(a.name, "Payrolls, non-farm");
  EXPECT_EQ(a.actual, "216K");
  EXPECT_EQ(a.forecast, "170K");
  EXPECT_EQ(a.previous, "199K");
  EXPECT_EQ(a.id, computed_event_id("Payrolls, non-farm", "USD", 1'704'461'400));
  const CalendarEventPayload& b = list.events()[1];
  EXPECT_EQ(b.impact, 0);  // fails validation later
  EXPECT_EQ(b.actual, "");

  EventCollector only_header;
  EXPECT_EQ(read_calendar_csv("time,currency,impact,name\n", only_header), 0u);
}

}  // namespace
}  // namespace velmora::calendar
