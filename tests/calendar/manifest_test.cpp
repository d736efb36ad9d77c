/*
 * Checks manifest validation and the reporting around a calendar sync. This covers
 * validate_calendar_manifest with its ordered tests, the strict reader parse_calendar_manifest and
 * its error texts, and read_gate_headers turning an HTTP refusal and its headers into an error
 * kind and message. It also checks the JSON and provenance forms of CalendarSyncResult.
 */
#include "calendar/manifest.hpp"

#include <gtest/gtest.h>

namespace velmora::calendar {
namespace {

// This manifest passes every check, and each case changes a fresh copy of it. The boundary cases
// show that bytes run from 1 to 268'435'456 and rows from 1 to 10'000'000.
CalendarManifest good() {
  return CalendarManifest{.schema = "zelk-calendar-manifest-1",
                          .generated_at = "2025-03-14T09:30:00Z",
                          .file = "calendar_master.json.gz",
                          .bytes = 1000,
                          .sha256 = std::string(64, 'a'),
                          .json_sha256 = std::string(64, '0'),
                          .rows = 50'000,
                          .first_time_msc = 10,
                          .last_time_msc = 20,
                          .last_actual_time_msc = 20};
}

TEST(CalendarManifest, ValidationRunsItsTestsInOrder) {
  const struct {
    const char* what;
    void (*change)(CalendarManifest&);
    std::optional<std::string> detail;
  } cases[] = {
      {"good", [](CalendarManifest&) {}, std::nullopt},
      {"schema",
       [](auto& m) {
         m.schema = "v2";
         // An empty file would fail the next check too, yet only the schema text is expected,
         // because validation stops at the first failing test.
         m.file = "";
       },
       "expected schema \"zelk-calendar-manifest-1\", got \"v2\""},
      {"no file", [](auto& m) { m.file = ""; },
       "unexpected file ; expected calendar_master.json.gz"},
      {"bytes 0", [](auto& m) { m.bytes = 0; }, "declared payload 0 bytes is out of range"},
      {"bytes 256 MiB", [](auto& m) { m.bytes = 268'435'456; }, std::nullopt},
      {"bytes above", [](auto& m) { m.bytes = 268'435'457; },
       "declared payload 268435457 bytes is out of range"},
      {"one upper-case hex digit", [](auto& m) { m.json_sha256[5] = 'A'; },
       "sha256 digests must be 64 lowercase hex characters"},
      {"63 digits", [](auto& m) { m.sha256.pop_back(); },
       "sha256 digests must be 64 lowercase hex characters"},
      {"rows 0", [](auto& m) { m.rows = 0; }, "declared rows 0 is out of range"},
      {"rows 10,000,000", [](auto& m) { m.rows = 10'000'000; }, std::nullopt},
      {"rows above", [](auto& m) { m.rows = 10'000'001; },
       "declared rows 10000001 is out of range"},
      {"offset for Z", [](auto& m) { m.generated_at = "2025-03-14T09:30:00+00:00"; },
       "generated_at 2025-03-14T09:30:00+00:00 is not a UTC ISO timestamp"},
      {"blank for T", [](auto& m) { m.generated_at = "2025-03-14 09:30:00Z"; },
       "generated_at 2025-03-14 09:30:00Z is not a UTC ISO timestamp"},
      {"no such day", [](auto& m) { m.generated_at = "2025-02-30T09:30:00Z"; },
       "generated_at 2025-02-30T09:30:00Z is not a UTC ISO timestamp"},
      {"first negative", [](auto& m) { m.first_time_msc = -1; },
       "first_time_msc / last_time_msc are inconsistent"},
      {"last before first", [](auto& m) { m.last_time_msc = 9; },
       "first_time_msc / last_time_msc are inconsistent"},
      {"last actual above", [](auto& m) { m.last_actual_time_msc = 21; },
       "last_actual_time_msc is out of range"},
      {"last actual below 0", [](auto& m) { m.last_actual_time_msc = -1; },
       "last_actual_time_msc is out of range"},
  };
  for (const auto& c : cases) {
    CalendarManifest m = good();
    c.change(m);
    // generated_at needs a Z suffix, a T separator and a real day, so 2025-02-30 fails. With first
    // 10 and last 20, a first of -1, a last of 9, or a last_actual of 21 or -1 is refused, while
    // 20 passes.
    const auto r = validate_calendar_manifest(m);
    if (!c.detail) {
      EXPECT_TRUE(r.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    // Errors read as kind, a bar, then the message, and every failure here is of the integrity
    // kind.
    EXPECT_EQ(r.error().text(), "integrity|the calendar manifest is not valid: " + *c.detail)
        << c.what;
  }
}

// Unknown keys and surrounding whitespace are accepted, and a missing file and
// last_actual_time_msc read as empty and 0. Positions are 1-based columns where reading stopped.
// For example, {"schema":"s"} is 14 characters long, and the trailing {} after the 82-character
// head, a brace and a blank starts at column 85.
TEST(CalendarManifest, ParsesStrictly) {
  const std::string head = R"({"schema":"s","generated_at":"g","bytes":1,"sha256":"a",)"
                           R"("json_sha256":"b","rows":2)";
  const auto ok = parse_calendar_manifest(" \n" + head + R"(,"other":[1]} )" + "\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->file, "");
  EXPECT_EQ(ok->last_actual_time_msc, 0);
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {head + R"(,"rows":3})", "duplicate field `rows` at line 1 column 89"},
      {R"({"schema":"s"})", "missing field `generated_at` at line 1 column 14"},
      {head + R"(,"last_time_msc":null})", "invalid type: null, expected i64 at line 1 column 103"},
      {head + R"(,"first_time_msc":1.0})",
       "invalid type: floating point `1.0`, expected i64 at "
       "line 1 column 103"},
      {R"({"schema":"s","generated_at":"g","bytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {head + "} {}", "trailing characters at line 1 column 85"},
  };
  for (const auto& b : bad) {
    const auto r = parse_calendar_manifest(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(CalendarManifest, RefusalsOfTheServer) {
  // The gate header is found under a mixed-case name, and its value is trimmed and lower-cased,
  // while a control character makes it unknown. Retry-After with a plus sign and blanks reads as
  // 120 seconds in the 429 text, and the HTTP-date form is left out.
  download::HttpHeaders gate;
  gate.add("X-Zelk-Gate", " Rate ");
  download::HttpHeaders junk;
  junk.add("x-zelk-gate", "r\x01te");
  download::HttpHeaders retry;
  retry.add("retry-after", " +120 ");
  download::HttpHeaders date;
  date.add("retry-after", "Wed, 21 Oct 2015 07:28:00 GMT");
  const struct {
    int status;
    const download::HttpHeaders* headers;
    std::string text;
  } cases[] = {
      {401, &gate, "credential_rejected|the server rejected the calendar credential (HTTP 401)"},
      {403, &gate, "access_denied|the server refused the calendar (HTTP 403: rate)"},
      {403, &junk, "access_denied|the server refused the calendar (HTTP 403: unknown)"},
      {403, &retry, "access_denied|the server refused the calendar (HTTP 403: unknown)"},
      {429, &retry,
       "rate_limited|the server rate limited the calendar request (HTTP 429); retry after 120 "
       "seconds"},
      {429, &date, "rate_limited|the server rate limited the calendar request (HTTP 429)"},
      {404, &gate, "other|the server answered the calendar request with HTTP 404"},
      {503, &gate, "other|the server answered the calendar request with HTTP 503"},
  };
  // 401, 403 and 429 have their own kinds, and every other status here is "other".
  for (const auto& c : cases) EXPECT_EQ(read_gate_headers(c.status, *c.headers).text(), c.text);
}

TEST(CalendarManifest, SyncResultJson) {
  CalendarSyncResult r{.status = CalendarSyncStatus::SkippedSessionRunning,
                       .rows = 3,
                       .first_time_msc = 1,
                       .last_time_msc = 2,
                       .last_actual_time_msc = 0,
                       .generated_at = ""};
  // The compact JSON follows the field order and spells the status in snake_case, whereas
  // calendar_sync_status_name gives the enumerator's own name.
  EXPECT_EQ(json::to_compact(r),
            R"({"status":"skipped_session_running","rows":3,"first_time_msc":1,)"
            R"("last_time_msc":2,"last_actual_time_msc":0,"generated_at":""})");
  EXPECT_EQ(calendar_sync_status_name(CalendarSyncStatus::AlreadyCurrent), "AlreadyCurrent");
  CalendarProvenance p;
  p.master_event_count = 9;
  p.earliest_event_msc = 4;
  p.latest_event_msc = 5;
  p.source_generated_at = "2025-03-14T09:30:00Z";
  // Count, earliest, latest and source_generated_at become rows, first, last and generated_at. An
  // unset last_actual_time_msc gives 0, and no provenance gives a default result whatever status
  // is passed.
  EXPECT_EQ(result_from_provenance(CalendarSyncStatus::AlreadyCurrent, p),
            (CalendarSyncResult{.status = CalendarSyncStatus::AlreadyCurrent,
                                .rows = 9,
                                .first_time_msc = 4,
                                .last_time_msc = 5,
                                .last_actual_time_msc = 0,
                                .generated_at = "2025-03-14T09:30:00Z"}));
  EXPECT_EQ(result_from_provenance(CalendarSyncStatus::Updated, std::nullopt),
            CalendarSyncResult{});
}

}  // namespace
}  // namespace velmora::calendar
