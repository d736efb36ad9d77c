/*
 * Tests the binary calendar parser: the fixture `soft4fx_file` encodes records, and the tests
 * check what `parse_soft4fx_calendar` keeps, normalises and counts. Kept events are trimmed, have
 * upper-cased currencies and inverted impacts, and carry millisecond times and hashed ids.
 * Duplicates and rejected records are counted apart, and the first reason met is reported.
 * Structural faults end the whole parse with a message and no events. A huge declared count is
 * checked not to drive allocation, and the figure cleaner and string reader are tested directly.
 */
#include "calendar/soft4fx.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "calendar/hashes.hpp"
#include "fixtures.hpp"

namespace velmora::calendar {
namespace {

using testing::soft4fx_file;
using testing::Soft4fxRecord;

TEST(Soft4fxCalendar, ReadsRecordsInvertsImpactAndCountsWhatItTurnsAway) {
  // Each record gives time in seconds, currency, impact, title and the three figures. Padding and
  // case vary so that the trimming, case folding and duplicate rules are all exercised.
  const std::vector<Soft4fxRecord> records = {
      {1'700'000'100, " eur ", 3, " CPI ", " N/A ", "NULL", "-"},
      {1'700'000'000, "USD", 1, "NFP", "216K", "170K", "199K"},
      {1'700'000'000, "usd", 1, " NFP", "", "", ""},      // same key: duplicate
      {1'700'000'200, "USD", 0, "bad", "", "", ""},       // unknown impact, next record intact
      {1'700'000'300, "", 2, "no currency", "", "", ""},  // empty currency
      {0, "USD", 2, "epoch", "", "", ""},                 // fails validation
      {1'700'000'400, "JPY", 2, "", "", "", ""},          // empty title
  };
  const auto parsed = parse_soft4fx_calendar(soft4fx_file(records));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // All seven records are declared: two are kept, one is a duplicate and four are rejected (impact
  // 0, empty currency, time 0, empty title). Duplicates are therefore counted apart from
  // rejections.
  EXPECT_EQ(parsed->declared, 7u);
  EXPECT_EQ(parsed->duplicates, 1u);
  EXPECT_EQ(parsed->rejected, 4u);
  // The reason is the first one met in record order; the third record's duplicate comes before any
  // rejection.
  EXPECT_EQ(parsed->reason, "duplicate key");
  // The events come back ordered by time: NFP (…000) precedes CPI (…100) although CPI is first in
  // the file.
  ASSERT_EQ(parsed->events.size(), 2u);
  const CalendarEventPayload& nfp = parsed->events[0];
  // Impact is inverted: an input of 1 becomes 3, and 3 becomes 1.
  EXPECT_EQ(nfp.impact, 3);
  EXPECT_EQ(nfp.time_msc, 1'700'000'000'000);
  // The id hashes "seconds|currency|title" after trimming and upper-casing. That is why " NFP"
  // from "usd" collides with the second record.
  EXPECT_EQ(nfp.id, fnv1a64("1700000000|USD|NFP"));
  const CalendarEventPayload& cpi = parsed->events[1];
  EXPECT_EQ(cpi.currency, "EUR");
  EXPECT_EQ(cpi.name, "CPI");
  EXPECT_EQ(cpi.impact, 1);
  // The placeholders " N/A " and "NULL" become empty, while "-" is kept as it is.
  EXPECT_EQ(cpi.actual, "");
  EXPECT_EQ(cpi.forecast, "");
  EXPECT_EQ(cpi.previous, "-");

  // Record 5 (time 0) now precedes the single NFP record, so no duplicate arises and the timestamp
  // rejection is the first reason.
  const auto first_reason = parse_soft4fx_calendar(soft4fx_file({records[5], records[2]}));
  ASSERT_TRUE(first_reason.has_value());
  EXPECT_EQ(first_reason->reason, "implausible timestamp");
}

TEST(Soft4fxCalendar, FaultsEndTheReadWithNothingKept) {
  const Soft4fxRecord r{1'700'000'000, "USD", 1, "NFP", "", "", ""};
  // The byte offsets below follow the encoding: a 12-byte header, a 4-byte timestamp, then strings
  // with a one-byte length prefix. The currency "USD" therefore takes 4 bytes, and the impact is
  // wider than 2 bytes.
  auto one = soft4fx_file({r});
  auto with_trailing = one;
  with_trailing.push_back(0);
  auto cut = [&](std::size_t drop) {
    return std::vector<std::uint8_t>(one.begin(), one.end() - static_cast<long>(drop));
  };
  // Each case pairs a byte image with the exact fault text it must produce.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string fault;
  } cases[] = {
      {"11 bytes", std::vector<std::uint8_t>(11), "soft4fx bin too short for header"},
      {"end before start", soft4fx_file({}, 5, 4), "soft4fx header end_day before start_day"},
      {"3 declared, 2 present", soft4fx_file({r, r}, 1, 1, 3), "truncated timestamp"},
      {"one trailing byte", with_trailing,
       fmt::format("trailing bytes: off {} len {}", one.size(), one.size() + 1)},
      {"length byte missing", cut(1), "truncated length prefix"},
      {"string body cut", std::vector<std::uint8_t>(one.begin(), one.begin() + 12 + 4 + 2),
       "truncated string body"},
      {"impact cut", std::vector<std::uint8_t>(one.begin(), one.begin() + 12 + 4 + 4 + 2),
       "truncated impact"},
  };
  // Every case must fail as a whole, not return the records read before the fault.
  for (const auto& c : cases) {
    const auto parsed = parse_soft4fx_calendar(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error(), c.fault) << c.what;
  }
  // A header with equal start and end days and no records is valid: no events and an empty reason.
  const auto empty = parse_soft4fx_calendar(soft4fx_file({}, 7, 7));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->events.empty());
  EXPECT_EQ(empty->reason, "");
}

// One record behind a declared count of four billion. Reserving by the declared count would
// allocate far more than the file could ever hold.
TEST(Soft4fxCalendar, AHugeDeclaredCountOnASmallFileReservesLittle) {
  const auto bytes =
      soft4fx_file({{1'700'000'000, "USD", 1, "NFP", "", "", ""}}, 1, 1, 4'000'000'000u);
  testing::reset_heap_peak();
  const auto parsed = parse_soft4fx_calendar(bytes);
  // Peak growth under 64 KiB shows the declared count does not size any allocation; the read then
  // fails at the missing second timestamp.
  EXPECT_LT(testing::heap_peak_growth(), 65'536u);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "truncated timestamp");
}

TEST(Soft4fxCalendar, CleansPlaceholderFigures) {
  // Placeholders match regardless of case and surrounding spaces; "none" is not one, and real
  // figures are only trimmed.
  EXPECT_EQ(clean_soft4fx_figure(" n/A "), "");
  EXPECT_EQ(clean_soft4fx_figure("Null"), "");
  EXPECT_EQ(clean_soft4fx_figure(" 1.5% "), "1.5%");
  EXPECT_EQ(clean_soft4fx_figure("none"), "none");
  std::size_t pos = 0;
  // Length prefix 2, then 'a' and the invalid byte 0xFF. That byte is replaced by U+FFFD (EF BF
  // BD), and `pos` moves past all 3 bytes.
  const std::vector<std::uint8_t> bad_utf8 = {2, 'a', 0xFF};
  EXPECT_EQ(read_soft4fx_string(bad_utf8, pos), "a\xEF\xBF\xBD");
  EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace velmora::calendar
