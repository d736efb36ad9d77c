/*
 * Tests the server sync of the calendar master through `sync_calendar_from_server`. A
 * `FaultServer` shared across the suite serves a manifest and a gzip master, and each test starts
 * from a workspace holding a one-event store. Error tests check the "kind|message" text, and check
 * that the store stays byte-identical and the staging folder is removed. Other tests cover the
 * inflated-size cap and its memory use, a full update with its provenance record, the
 * already-current and session-running shortcuts, and the serialisation of overlapping runs. A
 * final test covers how the recorded address is stripped.
 */
#include "calendar/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "alloc_counter.hpp"
#include "calendar/event_store.hpp"
#include "calendar/hashes.hpp"
#include "calendar/provenance.hpp"
#include "fixtures.hpp"
#include "servers.hpp"
#include "support/temp_dir.hpp"

namespace velmora::calendar {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using download::testing::FaultServer;
using namespace std::chrono_literals;

// The credential is searched for in every written file and in the log, to show it reaches only the
// request headers.
constexpr std::string_view kToken = "calendar-test-token";

// Masters made once per test program (50,000 rows is the smallest one the sync accepts).
struct Master {
  std::string json;
  std::vector<std::uint8_t> gz;
};
// Masters are cached by row count alone: a `tweak` takes effect only on the first call for that
// count. The mutex guards the cache against concurrent callers. References stay valid because map
// nodes never move.
const Master& master_of(std::size_t rows,
                        const std::function<std::string(std::size_t)>& tweak = {}) {
  static std::mutex lock;
  static std::map<std::size_t, Master> made;
  const std::lock_guard guard(lock);
  auto it = made.find(rows);
  if (it == made.end()) {
    Master m;
    m.json = testing::master_json(rows, tweak);
    m.gz = testing::gzip(m.json);
    it = made.emplace(rows, std::move(m)).first;
  }
  return it->second;
}
// Row 7 holds a figure too long to store: the import drops it, the counts still hold.
const Master& big_master() {
  // Row 7 is replaced by an event whose actual figure is too long to store. The parse sees 50,000
  // events and the store keeps 49,999.
  return master_of(50'000, [](std::size_t i) -> std::string {
    if (i != 7) return {};
    return R"({"id":"ev-7","time_msc":1600000420000,"currency":"USD","impact":2,"name":"Long",)"
           R"("actual":"123456789012345678901234567890"})";
  });
}

class CalendarSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One server serves the whole suite. `release` leaves the raw pointer as its only owner, and
    // `TearDownTestSuite` deletes it.
    server_ = FaultServer::start(Json::object(), &problem_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A server that could not start because a tool is missing skips the test; any other start
    // failure fails it.
    if (server_ == nullptr && problem_.missing_tool) GTEST_SKIP() << problem_.text;
    ASSERT_NE(server_, nullptr) << problem_.text;
    // Routes left by the previous test are cleared before each test sets its own.
    server_->set_routes(Json::object());
    reset_log();
    // A store that every failed sync must leave exactly as it was.
    ASSERT_TRUE(
        install_calendar_events(ws_.path(), std::vector{testing::event(1, 1'600'000'000'000)})
            .has_value());
    // The bytes of the freshly installed one-event store; every failed sync must leave the store
    // equal to them.
    store_before_ = testing::read_text(ws_.path() / "calendar_events.json");
  }
  void TearDown() override {
    // Checked after every test, so each run must remove its staging folder whether it succeeds or
    // fails.
    EXPECT_FALSE(fs::exists(ws_.path() / ".calendar_sync")) << "the staging folder stays behind";
  }

  // Serves `manifest` and the master's bytes (`reply` adds fault knobs to the master's answer).
  void serve(const Json& manifest, const std::vector<std::uint8_t>& gz,
             Json reply = Json::object()) {
    // The master is written to a file in the server's folder, and the reply names that file as the
    // body to send.
    const fs::path file = server_->dir() / "master.gz";
    download::testing::write_bytes(file, gz);
    reply["file"] = file.string();
    server_->set_routes({{"/calendar-manifest.json", {{{"text", manifest.dump()}}}},
                         {"/calendar_master.json.gz", {reply}}});
  }
  // `false` as the fifth argument says no session is running. The base ends in '/' to check that
  // joining it with a path gives one slash.
  std::expected<CalendarSyncResult, CalendarSyncError> sync(
      bool force = false, std::uint64_t cap = kMaxInflatedMasterBytes) {
    CalendarSyncOptions o;
    o.manifest_timeout = 20s;
    o.master_timeout = 20s;
    o.inflated_cap = cap;
    // Log lines are appended without separators, so expectations include the newline that each
    // line carries.
    o.log = [this](std::string_view line) { log_ += line; };
    return sync_calendar_from_server(force, server_->base() + "/", kToken, ws_.path(), false, o);
  }
  // The server's request log spans its whole life; each test (and case) starts a new one.
  static void reset_log() { download::testing::write_bytes(server_->dir() / "requests.log", {}); }
  std::size_t requests(std::string_view path) const { return server_->requests_to(path).size(); }
  std::string store() const { return testing::read_text(ws_.path() / "calendar_events.json"); }

  static FaultServer* server_;
  static download::testing::StartProblem problem_;
  velmora::testing::TempDir ws_{"calsync"};
  std::string store_before_;
  std::string log_;
};
FaultServer* CalendarSync::server_ = nullptr;
download::testing::StartProblem CalendarSync::problem_;

// Refusals of the manifest request stop the sync before any master request is made.
TEST_F(CalendarSync, RefusalsOfTheManifestRequestLeaveEverythingAlone) {
  const Master& small = master_of(3);
  Json invalid = testing::manifest_for(small.gz, small.json, 3);
  // A manifest that parses but declares zero rows, so the range check rather than the parser
  // rejects it.
  invalid["rows"] = 0;
  const struct {
    const char* what;
    Json reply;
    std::string text;
  } cases[] = {
      {"401",
       {{"status", 401}, {"text", std::string(500, 'x')}},
       "credential_rejected|the server rejected the calendar credential (HTTP 401)"},
      {"403 with a gate",
       {{"status", 403}, {"headers", Json::array({Json::array({"x-zelk-gate", " Rate "})})}},
       "access_denied|the server refused the calendar (HTTP 403: rate)"},
      {"403 without one",
       {{"status", 403}},
       "access_denied|the server refused the calendar (HTTP 403: unknown)"},
      {"429 with seconds",
       {{"status", 429}, {"headers", Json::array({Json::array({"retry-after", "120"})})}},
       "rate_limited|the server rate limited the calendar request (HTTP 429); retry after 120 "
       "seconds"},
      {"429 without",
       {{"status", 429}},
       "rate_limited|the server rate limited the calendar request (HTTP 429)"},
      {"500", {{"status", 500}}, "other|the server answered the calendar request with HTTP 500"},
      {"1 MiB and one byte",
       {{"text", std::string(1'048'577, ' ')}},
       "integrity|the calendar manifest is not valid: the manifest exceeds 1 MiB"},
      {"not a manifest",
       {{"text", "{}"}},
       "integrity|the calendar manifest is not valid: manifest parse error: missing field "
       "`schema` at line 1 column 2"},
      {"an invalid manifest",
       {{"text", invalid.dump()}},
       "integrity|the calendar manifest is not valid: declared rows 0 is out of range"},
  };
  for (const auto& c : cases) {
    // Only the manifest route is served, so any master request would show in the count below.
    server_->set_routes({{"/calendar-manifest.json", {c.reply}}});
    reset_log();
    const auto r = sync();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
    EXPECT_EQ(requests("/calendar-manifest.json"), 1u) << c.what;
    EXPECT_EQ(requests("/calendar_master.json.gz"), 0u) << c.what;
    EXPECT_EQ(store(), store_before_) << c.what;
    EXPECT_FALSE(fs::exists(ws_.path() / ".calendar_sync")) << c.what;
  }
}

// Exactly 1 MiB of manifest is accepted. The master's 404 then ends the sync after two requests,
// and both can be inspected for their headers.
TEST_F(CalendarSync, TheRequestsCarryTheCredentialAndNoCompressionAndAManifestOfOneMebibyteIsRead) {
  const Master& small = master_of(3);
  std::string text = testing::manifest_for(small.gz, small.json, 3).dump();
  // Trailing spaces keep the JSON valid while bringing the text to exactly 1,048,576 bytes.
  text.resize(1'048'576, ' ');
  server_->set_routes({{"/calendar-manifest.json", {{{"text", text}}}},
                       {"/calendar_master.json.gz", {{{"status", 404}}}}});
  const auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "other|the server answered the calendar request with HTTP 404");
  const auto all = server_->requests();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& req : all) {
    EXPECT_EQ(req.header("authorization"), "Bearer calendar-test-token") << req.path;
    EXPECT_EQ(req.header("accept-encoding"), "identity") << req.path;
    EXPECT_EQ(req.header("user-agent"), "zelk-companion-calendar") << req.path;
  }
  // The base ends in '/', yet the path has one slash.
  EXPECT_EQ(all[0].path, "/calendar-manifest.json") << "one '/' after a base ending in '/'";
  EXPECT_EQ(all[1].path, "/calendar_master.json.gz");
}

TEST_F(CalendarSync, EveryFailureOfTheMasterLeavesTheStoreAndNoStagingFolder) {
  const Master& small = master_of(3);
  const Json manifest = testing::manifest_for(small.gz, small.json, 3);
  std::vector<std::uint8_t> bad_trailer = small.gz;
  // The gzip trailer ends with a 4-byte CRC-32 and a 4-byte size. Offset size − 6 lies inside the
  // CRC, so only the checksum comparison fails.
  bad_trailer[bad_trailer.size() - 6] ^= 0x5A;  // the CRC-32 of the trailer
  const std::vector<std::uint8_t> half(small.gz.begin(), small.gz.begin() + small.gz.size() / 2);
  const std::string not_json = "not json";
  // The byte 0xFF is not valid UTF-8. This passes verification and fails later at install, hence
  // the "other" kind.
  const std::string not_utf8 = "[\"\xFF\"]";
  const auto gz_not_json = testing::gzip(not_json);
  const auto gz_not_utf8 = testing::gzip(not_utf8);
  const std::string payload = "integrity|the calendar payload failed verification: ";
  // Overrides single manifest fields by JSON merge patch, leaving the rest equal to the valid
  // manifest.
  auto with = [](Json m, const Json& patch) {
    m.merge_patch(patch);
    return m;
  };
  const struct {
    const char* what;
    Json manifest;
    std::vector<std::uint8_t> gz;
    Json reply;
    std::string text;  // a text ending in "..." is a prefix
  } cases[] = {
      {"401 on the master",
       manifest,
       small.gz,
       {{"status", 401}},
       "credential_rejected|the server rejected the calendar credential (HTTP 401)"},
      {"one byte too many",
       manifest,
       small.gz,
       {{"extra", 1}},
       payload + "the server sent more bytes than the manifest declares"},
      {"a short body", with(manifest, {{"bytes", small.gz.size() + 5}}), small.gz, Json::object(),
       payload + fmt::format("the download ended early: {} of {} bytes", small.gz.size(),
                             small.gz.size() + 5)},
      {"closed mid-body",
       manifest,
       small.gz,
       {{"cut_at", 10}},
       "network|the calendar request could not reach the server: ..."},
      {"digest mismatch", with(manifest, {{"sha256", std::string(64, 'f')}}), small.gz,
       Json::object(), payload + "sha256 of the downloaded file does not match the manifest"},
      {"no gzip at all", testing::manifest_for(testing::bytes_of("hello"), small.json, 3),
       testing::bytes_of("hello"), Json::object(),
       payload + "the downloaded gzip does not inflate: ..."},
      {"a bad trailer", testing::manifest_for(bad_trailer, small.json, 3), bad_trailer,
       Json::object(),
       payload + "the downloaded gzip does not inflate: corrupt gzip stream does not have a "
                 "matching checksum"},
      {"a cut member", testing::manifest_for(half, small.json, 3), half, Json::object(),
       payload + "the downloaded gzip does not inflate: incomplete deflate stream"},
      {"JSON digest mismatch", with(manifest, {{"json_sha256", std::string(64, '0')}}), small.gz,
       Json::object(), payload + "sha256 of the decompressed calendar does not match the manifest"},
      {"no master inside", testing::manifest_for(gz_not_json, not_json, 3), gz_not_json,
       Json::object(), payload + "expected ident at line 1 column 2"},
      {"not UTF-8", testing::manifest_for(gz_not_utf8, not_utf8, 3), gz_not_utf8, Json::object(),
       "other|the calendar could not be installed: cannot read the staged calendar: stream did "
       "not contain valid UTF-8"},
      {"too few events", manifest, small.gz, Json::object(),
       payload + "the calendar holds 3 events, fewer than the required 50000"},
  };
  for (const auto& c : cases) {
    serve(c.manifest, c.gz, c.reply);
    const auto r = sync();
    ASSERT_FALSE(r.has_value()) << c.what;
    // Network and inflate errors end in library text, so only the part before "..." is compared.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(r.error().text().starts_with(c.text.substr(0, c.text.size() - 3)))
          << c.what << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
    EXPECT_EQ(store(), store_before_) << c.what;
    EXPECT_FALSE(fs::exists(ws_.path() / ".calendar_sync")) << c.what;
    // Neither the staging folder nor a stray inflated JSON may remain in the workspace.
    EXPECT_FALSE(fs::exists(ws_.path() / "calendar_master.json")) << c.what;
  }
}

// Leftovers of an interrupted run in the way of the staging files, and a store that cannot be
// replaced: the kind is "other", and the staging folder goes all the same.
TEST_F(CalendarSync, InstallFailuresAreOtherAndStillClearTheStaging) {
  const Master& small = master_of(3);
  serve(testing::manifest_for(small.gz, small.json, 3), small.gz);
  const fs::path staging = ws_.path() / ".calendar_sync";
  const struct {
    const char* in_the_way;
    std::string text;
  } cases[] = {
      {"calendar_master.json.gz.part",
       "other|the calendar could not be installed: cannot create the staging file: Is a "
       "directory (os error 21)"},
      {"calendar_master.json",
       "other|the calendar could not be installed: cannot create the JSON staging file: Is a "
       "directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Creating a directory at a staging file's name also creates the staging folder itself, which
    // the failed sync must remove.
    fs::create_directories(staging / c.in_the_way);
    const auto r = sync();
    ASSERT_FALSE(r.has_value()) << c.in_the_way;
    EXPECT_EQ(r.error().text(), c.text) << c.in_the_way;
    EXPECT_FALSE(fs::exists(staging)) << c.in_the_way;
  }
  // A file at the staging folder's path blocks the folder's creation.
  testing::write_text(staging, "a file where the folder goes");
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with(
      "other|the calendar could not be installed: cannot create staging directory: "))
      << r.error().text();
  // Removed so the next sync and the teardown check start without it.
  fs::remove(staging);

  const Master& big = big_master();
  serve(testing::manifest_for(big.gz, big.json, 50'000), big.gz);
  // A directory at the temporary store name makes the final replacement fail after the master has
  // fully verified.
  fs::create_directory(ws_.path() / "calendar_events.json.tmp");
  r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "other|the calendar could not be installed: cannot create " +
                                  (ws_.path() / "calendar_events.json.tmp").string() +
                                  ": Is a directory (os error 21)");
  EXPECT_EQ(store(), store_before_);
}

TEST_F(CalendarSync, AClientThatCannotBeBuiltIsANetworkFailure) {
  // The CA file variable names a path that does not exist, so the HTTP client cannot be built and
  // no request reaches the server.
  velmora::testing::ScopedEnv ca("VELMORA_ARCHIVE_CA_FILE", "/nonexistent/calendar-ca.pem");
  const auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with(
      "network|the calendar request could not reach the server: cannot build the HTTP client: "))
      << r.error().text();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CalendarSync, CountsOfTheMasterAgainstTheMinimumAndTheManifest) {
  // One row short of the 50,000 minimum.
  const Master& short_master = master_of(49'999);
  serve(testing::manifest_for(short_master.gz, short_master.json, 49'999), short_master.gz);
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "integrity|the calendar payload failed verification: the calendar "
            "holds 49999 events, fewer than the required 50000");
  const Master& big = big_master();
  // The manifest declares 50,001. The message reports 50000 events, the parse count rather than
  // the 49,999 kept after row 7 is dropped.
  serve(testing::manifest_for(big.gz, big.json, 50'001), big.gz);
  r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "integrity|the calendar payload failed verification: the calendar "
            "holds 50000 events, the manifest declares 50001");
  EXPECT_EQ(store(), store_before_);
}

TEST_F(CalendarSync, TheInflatedMasterIsCappedAndABombIsNeverHeld) {
  // Exactly the cap passes the cap (and fails later, on the count); one byte more does not.
  const std::string at_cap = "[" + std::string(998, ' ') + "]";
  // "[" plus 998 spaces plus "]" is exactly 1000 bytes. A cap of 1000 lets it through to the
  // event-count check, while 999 stops it.
  const auto gz = testing::gzip(at_cap);
  serve(testing::manifest_for(gz, at_cap, 1), gz);
  auto r = sync(false, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "integrity|the calendar payload failed verification: the calendar "
            "holds 0 events, fewer than the required 50000");
  r = sync(false, 999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "integrity|the calendar payload failed verification: the decompressed data exceeds "
            "the sanity cap");

  // 256 MiB of zeros behind a cap of 8 MiB: refused while holding only the fixed buffers.
  const auto bomb = testing::gzip_zeros(256ull << 20);
  // The manifest declares an empty JSON text, so the cap must trip while inflating, before any
  // JSON digest is compared.
  serve(testing::manifest_for(bomb, "", 50'000), bomb);
  testing::reset_heap_peak();
  r = sync(false, 8 << 20);
  const std::size_t held = testing::heap_peak_growth();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "integrity|the calendar payload failed verification: the decompressed data exceeds "
            "the sanity cap");
  // Peak heap growth under 2 MiB, against an 8 MiB cap and 256 MiB of output, shows the inflated
  // data is streamed and not held.
  EXPECT_LT(held, std::size_t{2} << 20) << "the inflated data was held in memory";
  EXPECT_EQ(store(), store_before_);
}

TEST_F(CalendarSync, UpdatesTheCalendarAndStampsTheServersIdentity) {
  const Master& big = big_master();
  const Json manifest = testing::manifest_for(big.gz, big.json, 50'000);
  serve(manifest, big.gz);
  const auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Rows are 49,999 because row 7 is dropped, while the first, last and last-actual times come
  // from the fixture master.
  EXPECT_EQ(*r, (CalendarSyncResult{.status = CalendarSyncStatus::Updated,
                                    .rows = 49'999,
                                    .first_time_msc = 1'600'000'000'000,
                                    .last_time_msc = 1'700'000'000'000,
                                    .last_actual_time_msc = 1'650'000'000'000,
                                    .generated_at = "2025-03-14T09:30:00Z"}));
  // The log shows the gap between the parse count and the installed count.
  EXPECT_EQ(log_,
            "[CALENDAR] installed 49999 events; the parse yielded 50000 (validate_and_dedupe "
            "dropped the rest)\n");
  const auto events = read_calendar_store(store());
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 49'999u);
  EXPECT_EQ(events->front().id, fnv1a64("ev-0"));

  const auto record = read_calendar_provenance(ws_.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->master_event_count, 49'999u);
  // The master digest is taken over the store file as written, while the source digest covers the
  // master JSON as downloaded.
  EXPECT_EQ(record->master_sha256, sha256_hex(store()));
  EXPECT_EQ(record->source_generated_at, "2025-03-14T09:30:00Z");
  EXPECT_EQ(record->source_json_sha256, sha256_hex(big.json));
  EXPECT_EQ(record->last_actual_time_msc, 1'650'000'000'000);
  ASSERT_EQ(record->sources.size(), 1u);
  // The record keeps the base address as it was passed. Joined with "/calendar-manifest.json", it
  // shows two slashes although the request path had one.
  EXPECT_EQ(record->sources[0],
            (CalendarSourceRecord{.url = server_->base() + "//calendar-manifest.json",
                                  .role = "server_sync",
                                  .http_status = 200,
                                  .payload_bytes = big.gz.size(),
                                  .payload_sha256 = sha256_hex(big.gz),
                                  .events_accepted = 49'999,
                                  .events_rejected = 0,
                                  .rejection_reason = ""}));

  // The credential goes to the server only: never into a file or a line of the program.
  EXPECT_EQ(testing::read_text(ws_.path() / "calendar_provenance.json").find(kToken),
            std::string::npos);
  EXPECT_EQ(store().find(kToken), std::string::npos);
  EXPECT_EQ(log_.find(kToken), std::string::npos);

  // The same master again: one request, nothing downloaded.
  const auto again = sync();
  // With an unchanged master, only the manifest is fetched: two manifest requests against one
  // master request in total.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, CalendarSyncStatus::AlreadyCurrent);
  EXPECT_EQ(again->rows, 49'999u);
  EXPECT_EQ(requests("/calendar-manifest.json"), 2u);
  EXPECT_EQ(requests("/calendar_master.json.gz"), 1u);
}

TEST_F(CalendarSync, AFailedStampStillUpdates) {
  // The import's provenance write cannot happen, so the stamp finds no record to complete.
  fs::create_directory(ws_.path() / "calendar_provenance.json.tmp");
  // The blocked provenance write makes the stamp fail, yet the store is still replaced and the
  // status is Updated.
  const Master& big = big_master();
  serve(testing::manifest_for(big.gz, big.json, 50'000), big.gz);
  const auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, CalendarSyncStatus::Updated);
  EXPECT_NE(log_.find("[CALENDAR] installed but provenance stamp failed: provenance sidecar "
                      "missing after the import\n"),
            std::string::npos)
      << log_;
  EXPECT_NE(store(), store_before_);
}

TEST_F(CalendarSync, BothAlreadyCurrentTests) {
  const Master& small = master_of(3);
  const Json manifest = testing::manifest_for(small.gz, small.json, 3);
  // A hand-written record whose JSON digest and build time equal the manifest's. The other fields
  // are distinct values, so the result can be seen to come from this record.
  CalendarProvenance installed;
  installed.master_event_count = 77;
  installed.earliest_event_msc = 5;
  installed.latest_event_msc = 6;
  installed.source_json_sha256 = manifest["json_sha256"];
  installed.source_generated_at = "2025-03-14T09:30:00Z";
  installed.last_actual_time_msc = 4;
  ASSERT_TRUE(write_calendar_provenance(ws_.path(), installed).has_value());
  server_->set_routes({{"/calendar-manifest.json", {{{"text", manifest.dump()}}}},
                       {"/calendar_master.json.gz", {{{"status", 404}}}}});

  // The digest test: the same master is installed.
  auto r = sync();
  // The result echoes the installed record (77 rows and times 5, 6 and 4) without fetching the
  // master.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (CalendarSyncResult{.status = CalendarSyncStatus::AlreadyCurrent,
                                    .rows = 77,
                                    .first_time_msc = 5,
                                    .last_time_msc = 6,
                                    .last_actual_time_msc = 4,
                                    .generated_at = "2025-03-14T09:30:00Z"}));
  EXPECT_EQ(requests("/calendar_master.json.gz"), 0u);
  // Forced, the digest test is skipped and the equal build time does not stop the download.
  r = sync(true);
  // A forced sync skips the digest test and is not stopped by an equal build time. It fetches the
  // master, whose 404 ends the run.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(requests("/calendar_master.json.gz"), 1u);

  // The age test, even forced: the server's master is a second older than the installed one.
  installed.source_json_sha256 = std::string(64, 'e');
  // A different digest with a build time one second newer than the server's. The age test then
  // holds even when forced, and no master is fetched.
  installed.source_generated_at = "2025-03-14T09:30:01Z";
  ASSERT_TRUE(write_calendar_provenance(ws_.path(), installed).has_value());
  r = sync(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, CalendarSyncStatus::AlreadyCurrent);
  EXPECT_EQ(r->generated_at, "2025-03-14T09:30:01Z");
  EXPECT_EQ(requests("/calendar_master.json.gz"), 1u);
  EXPECT_EQ(requests("/calendar-manifest.json"), 3u);
}

TEST_F(CalendarSync, ARunningSessionIsLeftAloneWithoutARequest) {
  // With a running session the sync makes no request. It returns SkippedSessionRunning with empty
  // fields when no provenance exists, and the recorded values once it does.
  auto r = sync_calendar_from_server(false, server_->base(), kToken, ws_.path(), true);
  ASSERT_TRUE(r.has_value());
  CalendarSyncResult skipped;
  skipped.status = CalendarSyncStatus::SkippedSessionRunning;
  EXPECT_EQ(*r, skipped);
  CalendarProvenance installed;
  installed.master_event_count = 12;
  installed.source_generated_at = "2025-01-01T00:00:00Z";
  ASSERT_TRUE(write_calendar_provenance(ws_.path(), installed).has_value());
  r = sync_calendar_from_server(true, server_->base(), kToken, ws_.path(), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows, 12u);
  EXPECT_EQ(r->generated_at, "2025-01-01T00:00:00Z");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CalendarSync, NoServerIsANetworkFailure) {
  velmora::testing::TempDir other("calnet");
  // Port 1 on the loopback address is expected to refuse the connection; a separate workspace
  // keeps the fixture's store out of it.
  const auto r =
      sync_calendar_from_server(false, "https://127.0.0.1:1", kToken, other.path(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().text().starts_with("network|the calendar request could not reach the "
                                   "server: "))
      << r.error().text();
}

// The command and the daily run never share the staging folder: the second run waits for the
// first, then finds the calendar current.
TEST_F(CalendarSync, OverlappingRunsAreSerialised) {
  const Master& big = big_master();
  const fs::path release = server_->dir() / "release";
  // The server's folder outlives each test, so a release file left by an earlier run would let the
  // stall end at once.
  fs::remove(release);
  // The server stalls the master after 1000 bytes until the release file appears, holding the
  // first run inside its download.
  serve(testing::manifest_for(big.gz, big.json, 50'000), big.gz,
        {{"stall_at", 1000}, {"stall_release", release.string()}});
  // Both results start as errors, so a thread that never assigns fails the checks below.
  std::expected<CalendarSyncResult, CalendarSyncError> first = std::unexpected(CalendarSyncError{});
  std::expected<CalendarSyncResult, CalendarSyncError> second =
      std::unexpected(CalendarSyncError{});
  CalendarSyncOptions quiet;
  quiet.log = [](std::string_view) {};
  std::thread a([&] {
    first = sync_calendar_from_server(false, server_->base(), kToken, ws_.path(), false, quiet);
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits up to 60 s for the first run to reach the master, so the second run starts while the
  // first certainly holds the staging folder.
  while (requests("/calendar_master.json.gz") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(requests("/calendar_master.json.gz"), 1u);
  std::thread b([&] {
    second = sync_calendar_from_server(false, server_->base(), kToken, ws_.path(), false, quiet);
  });
  // While the first run stalls, the second sends nothing.
  const auto watch_until = std::chrono::steady_clock::now() + 2s;
  // For two seconds the second run must not even send its manifest request, showing it waits
  // before any network work.
  while (requests("/calendar-manifest.json") < 2 &&
         std::chrono::steady_clock::now() < watch_until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(requests("/calendar-manifest.json"), 1u);
  // Releasing the stall lets the first run finish; the second then finds the calendar current and
  // fetches no master.
  download::testing::write_bytes(release, {});
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(first->status, CalendarSyncStatus::Updated);
  EXPECT_EQ(second->status, CalendarSyncStatus::AlreadyCurrent);
  EXPECT_EQ(requests("/calendar-manifest.json"), 2u);
  EXPECT_EQ(requests("/calendar_master.json.gz"), 1u);
}

TEST(CalendarSyncAddress, TheRecordNeverKeepsSecretsOfAnAddress) {
  // The path and its slashes are kept as given.
  EXPECT_EQ(recorded_base_address("https://h.example//"), "https://h.example//");
  // User info, query and fragment are dropped, so credentials and tokens in an address never reach
  // the record.
  EXPECT_EQ(recorded_base_address("https://user:pw@h.example/a?token=x#f"), "https://h.example/a");
}

}  // namespace
}  // namespace velmora::calendar
