/*
 * Checks the provenance record kept as calendar_provenance.json in a directory.
 * write_calendar_provenance writes it as pretty JSON with ten keys in a fixed order, and
 * read_calendar_provenance returns an equal value, or none for any malformed record. A write that
 * cannot use its temporary file fails and leaves the earlier record readable.
 */
#include "calendar/provenance.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::calendar {
namespace {

// Three optional fields stay unset so that they are written as null, and the single source record
// fills each of its fields.
CalendarProvenance sample() {
  CalendarProvenance p;
  p.generated_utc_ms = 1'741'944'600'000;
  p.master_event_count = 2;
  p.master_sha256 = std::string(64, 'a');
  p.master_bytes = 512;
  p.earliest_event_msc = 1'600'000'000'000;
  p.latest_event_msc = 1'700'000'000'000;
  p.sources.push_back(CalendarSourceRecord{.url = "/w/.calendar_sync/calendar_master.json",
                                           .role = "explicit_import",
                                           .http_status = 0,
                                           .payload_bytes = 900,
                                           .payload_sha256 = std::string(64, 'b'),
                                           .events_accepted = 2,
                                           .events_rejected = 1,
                                           .rejection_reason = "empty currency"});
  return p;
}

TEST(CalendarProvenance, WritesTenKeysInOrderAndReadsBackTheSame) {
  velmora::testing::TempDir dir("calprov");
  CalendarProvenance p = sample();
  ASSERT_TRUE(write_calendar_provenance(dir.path(), p).has_value());
  // The expected text uses a two-space indent, one key per line, and no newline at the end.
  EXPECT_EQ(testing::read_text(dir.path() / "calendar_provenance.json"),
            "{\n"
            "  \"generated_utc_ms\": 1741944600000,\n"
            "  \"master_event_count\": 2,\n"
            "  \"master_sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"master_bytes\": 512,\n"
                "  \"earliest_event_msc\": 1600000000000,\n"
                "  \"latest_event_msc\": 1700000000000,\n"
                "  \"sources\": [\n"
                "    {\n"
                "      \"url\": \"/w/.calendar_sync/calendar_master.json\",\n"
                "      \"role\": \"explicit_import\",\n"
                "      \"http_status\": 0,\n"
                "      \"payload_bytes\": 900,\n"
                "      \"payload_sha256\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "      \"events_accepted\": 2,\n"
                "      \"events_rejected\": 1,\n"
                "      \"rejection_reason\": \"empty currency\"\n"
                "    }\n"
                "  ],\n"
                "  \"source_generated_at\": null,\n"
                "  \"source_json_sha256\": null,\n"
                "  \"last_actual_time_msc\": null\n"
                "}");
  EXPECT_EQ(read_calendar_provenance(dir.path()), p);

  p.sources.clear();
  p.source_generated_at = "2025-03-14T09:30:00Z";
  // A last_actual_time_msc of 0 is written as a number and must read back as 0, not as the null of
  // the first round. An empty sources list is written as [] on one line.
  p.last_actual_time_msc = 0;
  ASSERT_TRUE(write_calendar_provenance(dir.path(), p).has_value());
  const std::string text = testing::read_text(dir.path() / "calendar_provenance.json");
  EXPECT_NE(text.find("\n  \"sources\": [],\n"), std::string::npos) << text;
  EXPECT_EQ(read_calendar_provenance(dir.path()), p);
  // Unlike the file text, the compact form carries no layout at all.
  EXPECT_EQ(provenance_compact_json(p).find_first_of(" \n"), std::string::npos);
}

TEST(CalendarProvenance, AnInvalidRecordReadsAsNone) {
  velmora::testing::TempDir dir("calprov");
  EXPECT_EQ(read_calendar_provenance(dir.path()), std::nullopt);  // no file
  // Each bad text is the pretty form of sample() with one change at the first match of a fragment,
  // so every case holds a single fault.
  const std::string good = json::to_pretty(sample());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"missing master_bytes", replace("  \"master_bytes\": 512,\n", "")},
      {"http_status 70000", replace("\"http_status\": 0", "\"http_status\": 70000")},
      {"negative count", replace("\"master_event_count\": 2", "\"master_event_count\": -2")},
      {"a number as text", replace("\"master_bytes\": 512", "\"master_bytes\": \"512\"")},
      {"second object", good + "\n{}"},
      {"repeated key",
       replace("\"master_bytes\": 512", "\"master_bytes\": 512, \"master_bytes\": 1")},
      {"not JSON", "garbage"},
  };
  for (const auto& c : bad) {
    testing::write_text(dir.path() / "calendar_provenance.json", c.text);
    EXPECT_EQ(read_calendar_provenance(dir.path()), std::nullopt) << c.what;
  }
  // Whitespace after the object is accepted, unlike the second object above.
  testing::write_text(dir.path() / "calendar_provenance.json", good + "\n\n  \n");
  EXPECT_EQ(read_calendar_provenance(dir.path()), sample()) << "trailing blank lines are fine";
}

TEST(CalendarProvenance, AFailedWriteLeavesTheOldRecord) {
  velmora::testing::TempDir dir("calprov");
  ASSERT_TRUE(write_calendar_provenance(dir.path(), sample()).has_value());
  // A directory at the temporary path makes the next write fail. The record must still read as
  // sample(), so the failed write left the old file untouched.
  std::filesystem::create_directory(dir.path() / "calendar_provenance.json.tmp");
  CalendarProvenance other = sample();
  other.master_bytes = 1;
  EXPECT_FALSE(write_calendar_provenance(dir.path(), other).has_value());
  EXPECT_EQ(read_calendar_provenance(dir.path()), sample());
}

}  // namespace
}  // namespace velmora::calendar
