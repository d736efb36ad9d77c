/*
 * Checks the calendar rows built from session events. It covers the currencies derived from a
 * symbol name and the rows kept within seven days either side of the clock, with their impact
 * colours, compact figures and labels. It also covers re-masking rows for a different clock, the
 * truncation and number helpers, and the JSON array written from the rows. session_event fixes
 * forecast and previous, so every label ends with the same figures.
 */
#include "domain/calendar_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::domain {
namespace {

// One day and a fixed clock, both in milliseconds, so the window edges can be placed exactly.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kT = 1'700'000'000'000;

// Previous is 1000, which compacts to 1K in every label built here.
SessionCalendarEvent session_event(std::int64_t time_msc, std::string actual = "1.5",
                                   std::int32_t impact = 2, std::string name = "Retail Sales") {
  return SessionCalendarEvent{.currency = "USD",
                              .name = std::move(name),
                              .actual = std::move(actual),
                              .forecast = "1.2",
                              .previous = "1000",
                              .time_msc = time_msc,
                              .impact = impact};
}

TEST(CalendarRows, CurrenciesOfSymbols) {
  // The cases show the rules: the sim_ prefix and a suffix after an inner dot are dropped,
  // surrounding spaces are trimmed, and letters are upper-cased by character (é becomes É). The
  // first three characters give the base and the next three the quote. A four-character name like
  // US30 is used for both, and a leading dot is kept as a character.
  const struct {
    std::string_view symbol;
    std::string base, quote;
  } cases[] = {{"sim_eurusd.pro", "EUR", "USD"},
               {"XAUUSD", "XAU", "USD"},
               {" US30.cash ", "US30", "US30"},
               {"GBPJPYm", "GBP", "JPY"},
               {".hidden", ".HI", "DDE"},
               {"", "", ""},
               {"SIM_", "", ""},
               {"\xC3\xA9\xC3\xA9\xC3\xA9usd", "\xC3\x89\xC3\x89\xC3\x89", "USD"}};
  for (const auto& c : cases) {
    EXPECT_EQ(currencies_of_symbol(c.symbol), std::make_pair(c.base, c.quote)) << c.symbol;
  }
}

TEST(CalendarRows, ReleaseAtTheClockWindowOfSevenDaysColoursAndLabels) {
  const std::int64_t c = kT;
  // Events sit one millisecond outside each edge, exactly on each edge, and inside. The window
  // includes its edges, so four rows remain, in time order.
  const std::vector<SessionCalendarEvent> events = {
      session_event(c - 7 * kDay - 1, "0", 3),
      session_event(c - 7 * kDay, "2500", 3),
      session_event(c, "1234567", 2),
      session_event(c + 1, "216K", 1, "Non-Farm Employment Change"),
      session_event(c + 7 * kDay, "1", -1),
      session_event(c + 7 * kDay + 1, "1", 1)};
  const auto rows = format_released_event_label(events, c);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].time_msc, c - 7 * kDay);
  // Impact 3 and impact 4 share one colour, while impact 2 has its own.
  EXPECT_EQ(rows[0].color_rgba, 3'937'500u);
  EXPECT_EQ(rows[0].actual, "2.5K");
  EXPECT_TRUE(rows[0].released);

  EXPECT_EQ(rows[1].color_rgba, 42'495u);
  EXPECT_TRUE(rows[1].released) << "an event exactly at the clock is released";
  // A released label puts Actual first, with 1234567 compacted to 1.23M and previous 1000 to 1K.
  EXPECT_EQ(rows[1].label,
            "[RELEASED] USD: Retail Sales\nActual: 1.23M | Forecast: 1.2 | Previous: 1K");

  // The event is not yet released, so its given actual of 216K is replaced by --.
  EXPECT_FALSE(rows[2].released);
  EXPECT_EQ(rows[2].actual, "--");
  EXPECT_EQ(rows[2].name, "Non-Farm Employment Change");
  // The row keeps the full name, but the label cuts it to 13 bytes plus a three-byte ellipsis. For
  // an upcoming event the label lists Forecast and Previous before a pending Actual.
  EXPECT_EQ(rows[2].label,
            "[UPCOMING] USD: Non-Farm Empl\xE2\x80\xA6\nForecast: 1.2 | Previous: 1K\n"
            "Actual: [Pending Release]");
  // Impact 1, impact -1 and impact 0 all get the same colour.
  EXPECT_EQ(rows[2].color_rgba, 8'421'504u);
  EXPECT_EQ(rows[3].color_rgba, 8'421'504u);
  EXPECT_EQ(impact_color(0), 8'421'504u);
  EXPECT_EQ(impact_color(4), 3'937'500u);
}

TEST(CalendarRows, MaskingOnlyHides) {
  const std::vector<SessionCalendarEvent> events = {session_event(kT - 10, "5"),
                                                    session_event(kT + 10, "6")};
  // One row lies before the clock and one after; masking is then tried with a later, an earlier
  // and an equal clock.
  const auto built = format_released_event_label(events, kT);
  // Later clock: the passed row becomes released but keeps "--" and the upcoming label.
  const auto later = mask_future_calendar_figures(built, kT + 20);
  EXPECT_TRUE(later[1].released);
  EXPECT_EQ(later[1].actual, "--");
  EXPECT_TRUE(later[1].label.starts_with("[UPCOMING] "));
  // A row already released is left exactly as it was.
  EXPECT_EQ(later[0], built[0]);
  // Earlier clock (a rewind): the released row is hidden again.
  const auto earlier = mask_future_calendar_figures(built, kT - 20);
  EXPECT_FALSE(earlier[0].released);
  EXPECT_EQ(earlier[0].actual, "--");
  EXPECT_EQ(
      earlier[0].label,
      "[UPCOMING] USD: Retail Sales\nForecast: 1.2 | Previous: 1K\nActual: [Pending Release]");
  EXPECT_EQ(mask_future_calendar_figures(built, kT), built) << "the same clock changes nothing";
}

TEST(CalendarRows, TruncationAndFigureCompaction) {
  // Sixteen bytes is the limit. Seventeen bytes keep the first 13 and add the three-byte ellipsis.
  EXPECT_EQ(truncate_with_ellipsis("Sixteen bytes!!!"), "Sixteen bytes!!!");
  EXPECT_EQ(truncate_with_ellipsis("Seventeen bytes!!"), "Seventeen byt\xE2\x80\xA6");
  // A two-byte character starting at byte 12 is cut before it.
  EXPECT_EQ(truncate_with_ellipsis("abcdefghijkl\xC3\xA9xyzw"), "abcdefghijkl\xE2\x80\xA6");
  // Placeholder words, empty text and values that overflow or are not finite become --. Large
  // values scale to K, M, B or T with at most two decimals and trailing zeros dropped, and 999999
  // stays 1000K. 0.004 and -0.001 become a plain 0, and a leading + is dropped. Text that does not
  // parse whole, such as 3.5%, 1,000 or 0x10, comes back trimmed but otherwise unchanged.
  const struct {
    std::string_view in, out;
  } figures[] = {{" N/A ", "--"},
                 {"TBD", "--"},
                 {"", "--"},
                 {"none", "--"},
                 {"9223372036854775808", "--"},
                 {"1e400", "--"},
                 {"-inf", "--"},
                 {"NaN", "--"},
                 {"250", "250"},
                 {"1500", "1.5K"},
                 {"-2500", "-2.5K"},
                 {"1234567", "1.23M"},
                 {"999999", "1000K"},
                 {"0.004", "0"},
                 {"-0.001", "0"},
                 {"3.5%", "3.5%"},
                 {"+2.50", "2.5"},
                 {".5", "0.5"},
                 {"5.", "5"},
                 {"1e-400", "0"},
                 {"2.5E9", "2.5B"},
                 {"-4e12", "-4T"},
                 {"1,000", "1,000"},
                 {"0x10", "0x10"},
                 {" 12 ", "12"},
                 {"infinity", "--"}};
  for (const auto& f : figures) EXPECT_EQ(compact_calendar_number(f.in), f.out) << f.in;
  // Negative zero after rounding is written without a sign, and trailing zeros of the fraction are
  // dropped.
  EXPECT_EQ(format_number_trimmed(-0.004), "0");
  EXPECT_EQ(format_number_trimmed(12.10), "12.1");
  EXPECT_EQ(format_number_trimmed(100), "100");
}

TEST(CalendarRows, JsonFormHasTheTenKeysInOrder) {
  // A name with a double quote shows the escaping in both the name and the label.
  const auto rows = format_released_event_label(std::vector{session_event(kT, "1", 3, "A\"B")}, kT);
  EXPECT_EQ(chart_calendar_events_json(rows),
            R"([{"time_msc":1700000000000,"impact":3,"color_rgba":3937500,"currency":"USD",)"
            R"("name":"A\"B","actual":"1","forecast":"1.2","previous":"1K",)"
            R"("label":"[RELEASED] USD: A\"B\nActual: 1 | Forecast: 1.2 | Previous: 1K",)"
            R"("released":true}])");
  EXPECT_EQ(chart_calendar_events_json({}), "[]");
}

}  // namespace
}  // namespace velmora::domain
