/*
 * Tests the calendar commands registered on a Dispatcher: the summary, provenance, clear and sync
 * commands, plus the two calendar window queries. The fixture wires CalendarServices to its own
 * fields (workspace availability, running session, connection, clock in milliseconds) and to an
 * engine that is not active. Its Dispatcher runs each task inline on the calling thread. Tests
 * change those fields before calling run. The last tests use the program's own wiring, and one of
 * them starts a real engine actor to show that the queries read its clock and published rows, then
 * waits for the actor to stop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "alloc_counter.hpp"
#include "calendar/database.hpp"
#include "calendar/event_store.hpp"
#include "calendar/hashes.hpp"
#include "calendar/import.hpp"
#include "calendar/provenance.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_start.hpp"
#include "fixtures.hpp"
#include "servers.hpp"
#include "shell/calendar_commands.hpp"
#include "shell/call_command.hpp"
#include "shell/folders.hpp"
#include "support/temp_dir.hpp"
#include "zelk_core/instruments.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using calendar::testing::event;
using velmora::testing::call_command;
using Json = nlohmann::json;

constexpr std::int64_t kNow = 1'741'944'600'000;  // 2025-03-14T09:30:00Z

class CalendarCommands : public ::testing::Test {
 protected:
  // The callbacks read the fixture's fields when called, so a test can change workspace_ok_,
  // session_, connection_ or now_ after SetUp.
  void SetUp() override {
    services_.sync.workspace = [this]() -> std::expected<fs::path, std::string> {
      if (!workspace_ok_) return std::unexpected("cannot create the workspace folder");
      return ws_.path();
    };
    services_.sync.session_running = [this] { return session_; };
    services_.sync.connection =
        [this]() -> std::expected<download::ArchiveConnection, std::string> { return connection_; };
    // Log lines are discarded, and the engine is reported inactive, with no clock and no published
    // events.
    services_.sync.options.log = [](std::string_view) {};
    services_.engine.engine_is_active = [] { return false; };
    services_.engine.engine_clock =
        []() -> std::expected<std::int64_t, calendar::EngineClockError> {
      return std::unexpected(calendar::EngineClockError::NoEngine);
    };
    services_.engine.published_events = [] { return std::vector<domain::ChartCalendarEvent>{}; };
    services_.now_ms = [this] { return now_; };
    register_calendar_commands(d_, services_);
  }
  velmora::testing::CallResult run(const std::string& name, Json args = Json::object()) {
    return call_command(d_, name, std::move(args));
  }
  // Writes the events, in the store's own encoding, to calendar_events.json in the workspace.
  void store(const std::vector<calendar::CalendarEventPayload>& events) {
    calendar::testing::write_text(ws_.path() / "calendar_events.json",
                                  calendar::encode_calendar_store(events));
  }

  velmora::testing::TempDir ws_{"calcmds"};
  bool workspace_ok_ = true;
  bool session_ = false;
  std::expected<download::ArchiveConnection, std::string> connection_ =
      std::unexpected("not configured");
  std::int64_t now_ = kNow;
  CalendarServices services_;
  // The executor runs each task immediately on the calling thread.
  Dispatcher d_{[](std::function<void()> task) { task(); }};
};

TEST_F(CalendarCommands, SummaryFromTheProvenanceRecordOrFromTheStoreItself) {
  // A missing store and an empty one both summarize to JSON null.
  EXPECT_EQ(run("get_calendar_summary").body, "null") << "no store";
  store({});
  EXPECT_EQ(run("get_calendar_summary").body, "null") << "an empty store";

  const fs::path master = ws_.path() / "in.json";
  calendar::testing::write_text(
      master,
      R"([{"id":"a","time_msc":1700000000000,"impact":2,"name":"A","currency":"USD"},)"
      R"({"id":"b","time_msc":1700086400000,"impact":2,"name":"B","currency":"USD","actual":"1"}])");
  ASSERT_TRUE(calendar::import_calendar_file(master, ws_.path()).has_value());
  auto record = *calendar::read_calendar_provenance(ws_.path());
  record.source_generated_at = "2025-03-14T09:30:00Z";
  record.last_actual_time_msc = 5;
  // The record's figures are edited away from those of the two imported events; event_count 9 in
  // the answer shows that, while the store still matches its record, the summary takes its figures
  // from the record instead of parsing the store.
  record.master_event_count = 9;  // the shortcut trusts the record
  ASSERT_TRUE(calendar::write_calendar_provenance(ws_.path(), record).has_value());
  const auto size = fs::file_size(ws_.path() / "calendar_events.json");
  // The dates are the UTC days of the two imported times, 1700000000000 and 1700086400000 ms.
  EXPECT_EQ(Json::parse(run("get_calendar_summary").body),
            (Json{{"event_count", 9},
                  {"start_date", "2023-11-14"},
                  {"end_date", "2023-11-15"},
                  {"file_size_bytes", size},
                  {"last_actual_time_msc", 5},
                  {"generated_at", "2025-03-14T09:30:00Z"}}));

  // An edited store no longer matches its record: parsed, with its own figures.
  store({event(1, -1, "USD", 2, "x", " "), event(2, 1'700'000'000'000, "USD", 2, "y", "3"),
         event(3, 1'700'000'100'000, "USD", 2, "z", "")});
  // Parsed figures: the time -1 puts start_date on 1969-12-31, last_actual_time_msc is
  // 1700000000000 (the second event's time), and generated_at is null even though the record still
  // has one.
  EXPECT_EQ(run("get_calendar_summary").body,
            fmt::format(R"({{"event_count":3,"start_date":"1969-12-31","end_date":"2023-11-14",)"
                        R"("file_size_bytes":{},"last_actual_time_msc":1700000000000,)"
                        R"("generated_at":null}})",
                        fs::file_size(ws_.path() / "calendar_events.json")));
  store({event(1, 1'700'000'000'000, "USD", 2, "x", "")});
  // A store whose only event has an empty last field gives a null last_actual_time_msc.
  EXPECT_EQ(Json::parse(run("get_calendar_summary").body)["last_actual_time_msc"], nullptr);

  // A store that is not a list of events fails the command with the parser's message.
  calendar::testing::write_text(ws_.path() / "calendar_events.json", "[1]");
  const auto broken = run("get_calendar_summary");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.body,
            "invalid type: integer `1`, expected struct CalendarEventPayload at line 1 "
            "column 2");
}

TEST_F(CalendarCommands, SummaryOfAStoreOverTheSizeLimitFailsBeforeItIsRead) {
  const fs::path path = ws_.path() / "calendar_events.json";
  calendar::testing::write_text(path, "");
  // 1 << 30 is 1073741824 bytes, which is above the 805306368-byte limit named in the expected
  // error.
  fs::resize_file(path, std::uint64_t{1} << 30);  // sparse: no disk is used
  calendar::testing::reset_heap_peak();
  const auto summary = run("get_calendar_summary");
  // Heap growth under 1 MiB shows that the size is checked before any of the file is read into
  // memory.
  EXPECT_LT(calendar::testing::heap_peak_growth(), std::size_t{1} << 20);
  EXPECT_FALSE(summary.ok);
  EXPECT_EQ(summary.body, "file is larger than 805306368 bytes");
}

TEST_F(CalendarCommands, ProvenanceAsCompactJsonOrNull) {
  // Without a provenance record the answer is null.
  EXPECT_EQ(run("get_calendar_provenance").body, "null");
  calendar::CalendarProvenance p;
  p.master_sha256 = "x";
  ASSERT_TRUE(calendar::write_calendar_provenance(ws_.path(), p).has_value());
  // Unset numbers come out as 0 and unset optional fields as null, in a fixed key order with no
  // spaces.
  EXPECT_EQ(run("get_calendar_provenance").body,
            R"({"generated_utc_ms":0,"master_event_count":0,"master_sha256":"x","master_bytes":0,)"
            R"("earliest_event_msc":0,"latest_event_msc":0,"sources":[],)"
            R"("source_generated_at":null,"source_json_sha256":null,"last_actual_time_msc":null})");
}

TEST_F(CalendarCommands, ClearKeepsEveryBackupAndLeavesTheSyncFilesAlone) {
  // With no store, the command answers with this message.
  EXPECT_EQ(run("clear_economic_calendar").body, "\"No calendar database found\"");
  fs::create_directory(ws_.path() / ".calendar_sync");
  calendar::testing::write_text(ws_.path() / "calendar_master.json", "m");
  store({event(1, 1'700'000'000'000)});
  const std::string first = calendar::testing::read_text(ws_.path() / "calendar_events.json");
  ASSERT_TRUE(calendar::write_calendar_provenance(ws_.path(), {}).has_value());
  // The backup name is kNow written as a UTC second; the store and its provenance record are
  // removed, so both queries answer null.
  EXPECT_EQ(run("clear_economic_calendar").body,
            "\"Economic calendar cleared. Previous dataset archived to "
            "calendar_events.20250314T093000Z.bak.json\"");
  EXPECT_FALSE(fs::exists(ws_.path() / "calendar_events.json"));
  EXPECT_FALSE(fs::exists(ws_.path() / "calendar_provenance.json"));
  EXPECT_EQ(run("get_calendar_summary").body, "null");
  EXPECT_EQ(run("get_calendar_provenance").body, "null");

  // A new store cleared within the same second: the first backup survives beside the second.
  store({event(2, 1'700'000'000'000), event(3, 1'700'000'000'001)});
  const std::string second = calendar::testing::read_text(ws_.path() / "calendar_events.json");
  // 999 ms later is still the same second, so the new backup gets a -2 suffix instead of replacing
  // the first, and each backup keeps its own contents.
  now_ += 999;
  EXPECT_EQ(run("clear_economic_calendar").body,
            "\"Economic calendar cleared. Previous dataset archived to "
            "calendar_events.20250314T093000Z-2.bak.json\"");
  EXPECT_EQ(calendar::testing::read_text(ws_.path() / "calendar_events.20250314T093000Z.bak.json"),
            first);
  EXPECT_EQ(
      calendar::testing::read_text(ws_.path() / "calendar_events.20250314T093000Z-2.bak.json"),
      second);
  // The sync folder and the master file are left where they were.
  EXPECT_TRUE(fs::exists(ws_.path() / ".calendar_sync"));
  EXPECT_TRUE(fs::exists(ws_.path() / "calendar_master.json"));
}

TEST_F(CalendarCommands, AWorkspaceFailureIsAnsweredAsItsText) {
  workspace_ok_ = false;
  // Each of these commands answers with the workspace error text and ok set to false.
  for (const char* name :
       {"get_calendar_summary", "get_calendar_provenance", "clear_economic_calendar"}) {
    const auto r = run(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.body, "cannot create the workspace folder") << name;
  }
  // Sync fails on the workspace as well, even when given a valid force argument.
  const auto sync = run("calendar_sync_from_server", {{"force", false}});
  EXPECT_FALSE(sync.ok);
  EXPECT_EQ(sync.body, "cannot create the workspace folder");
}

TEST_F(CalendarCommands, SyncNeedsABooleanForceAndSkipsWhileASessionRuns) {
  // A missing force key fails with this text, and a string value for it fails too.
  EXPECT_EQ(run("calendar_sync_from_server").body,
            "command calendar_sync_from_server missing required key force");
  EXPECT_FALSE(run("calendar_sync_from_server", {{"force", "no"}}).ok);
  session_ = true;
  // A running session is skipped before the connection is read, and the answer carries zero
  // figures and an empty generated_at.
  const auto r = run("calendar_sync_from_server", {{"force", true}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, R"({"status":"skipped_session_running","rows":0,"first_time_msc":0,)"
                    R"("last_time_msc":0,"last_actual_time_msc":0,"generated_at":""})");
  session_ = false;
  // With no session running, the missing connection is answered with a credential_rejected| prefix
  // in front of its text.
  EXPECT_EQ(run("calendar_sync_from_server", {{"force", false}}).body,
            "credential_rejected|not configured");
}

TEST_F(CalendarCommands, AnAlreadyCurrentCalendarCostsOneRequest) {
  const std::string json = calendar::testing::master_json(3);
  const auto gz = calendar::testing::gzip(json);
  const Json manifest = calendar::testing::manifest_for(gz, json, 3);
  // The server offers only the manifest; because the installed record's source_json_sha256 equals
  // the manifest's json_sha256, no download follows and only one request arrives.
  VELMORA_START_FAULT_SERVER(server,
                             (Json{{"/calendar-manifest.json", {{{"text", manifest.dump()}}}}}));
  connection_ = download::ArchiveConnection{server->base(), "token"};
  calendar::CalendarProvenance installed;
  installed.master_event_count = 3;
  installed.earliest_event_msc = 1;
  installed.latest_event_msc = 2;
  installed.source_json_sha256 = manifest["json_sha256"];
  installed.source_generated_at = "2025-03-01T00:00:00Z";
  ASSERT_TRUE(calendar::write_calendar_provenance(ws_.path(), installed).has_value());
  const auto r = run("calendar_sync_from_server", {{"force", false}});
  ASSERT_TRUE(r.ok) << r.body;
  // The figures come from the installed record, and its unset last_actual_time_msc is reported as
  // 0.
  EXPECT_EQ(r.body, R"({"status":"already_current","rows":3,"first_time_msc":1,)"
                    R"("last_time_msc":2,"last_actual_time_msc":0,)"
                    R"("generated_at":"2025-03-01T00:00:00Z"})");
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(CalendarCommands, WindowQueriesReadTheirArguments) {
  // Without an active engine, the session query answers [] whether symbol is null or absent; a
  // number for symbol fails.
  EXPECT_EQ(run("get_session_calendar", {{"symbol", nullptr}}).body, "[]");
  EXPECT_EQ(run("get_session_calendar").body, "[]");
  EXPECT_FALSE(run("get_session_calendar", {{"symbol", 5}}).ok);
  const auto chart = run("chart_get_calendar", {{"symbol", "EURUSD"}, {"currency", nullptr}});
  EXPECT_FALSE(chart.ok);
  // The chart query needs the engine clock, so with no engine it fails with this text; a numeric
  // currency fails as well.
  EXPECT_EQ(chart.body, "no active engine; clock unavailable");
  EXPECT_FALSE(run("chart_get_calendar", {{"currency", 1}}).ok);
}

// The engine published its rows at its clock; the clock went back since. The command's JSON
// carries no actual figure of an event after the clock it answers at.
TEST_F(CalendarCommands, TheWindowsGetRowsMaskedAtTheEnginesClockOfTheMoment) {
  const std::int64_t published_at = 1'700'000'000'000;
  std::vector<domain::SessionCalendarEvent> events = {
      {"USD", "CPI", "SECRET-1", "3.1", "3.0", published_at - 10, 3},
      {"EUR", "GDP", "SECRET-2", "0.2", "0.1", published_at, 2},
      {"GBP", "PMI", "SECRET-3", "50", "49", published_at - 20, 1}};
  // Sorted by time relative to published_at: GBP at -20, USD at -10 and EUR at 0 ms.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.time_msc < b.time_msc; });
  // The rows are labelled and masked at published_at, as the engine would have published them.
  const auto published = domain::mask_future_calendar_figures(
      domain::format_released_event_label(events, published_at), published_at);
  CalendarServices services = services_;
  services.engine.engine_is_active = [] { return true; };
  services.engine.engine_clock = [=]() -> std::expected<std::int64_t, calendar::EngineClockError> {
    // The clock now reads 15 ms before publishing, so only GBP at -20 is at or before it; USD at
    // -10 and EUR at 0 must be masked again.
    return published_at - 15;
  };
  services.engine.published_events = [=] { return published; };
  Dispatcher d([](std::function<void()> task) { task(); });
  register_calendar_commands(d, services);
  const auto session = call_command(d, "get_session_calendar", Json::object());
  ASSERT_TRUE(session.ok) << session.body;
  EXPECT_NE(session.body.find("SECRET-3"), std::string::npos) << session.body;
  EXPECT_EQ(session.body.find("SECRET-1"), std::string::npos) << session.body;
  EXPECT_EQ(session.body.find("SECRET-2"), std::string::npos) << session.body;
  const auto chart =
      call_command(d, "chart_get_calendar", {{"symbol", "EURUSD"}, {"currency", nullptr}});
  ASSERT_TRUE(chart.ok) << chart.body;
  const Json rows = Json::parse(chart.body);
  // The EURUSD rows are the USD and EUR events, both after the clock, so each shows "--" and
  // released false.
  ASSERT_EQ(rows.size(), 2u);  // GBP is not a currency of EURUSD
  for (const Json& r : rows) {
    EXPECT_EQ(r["actual"], "--");
    EXPECT_EQ(r["released"], false);
  }
}

// user_config_dir appends velmora to XDG_CONFIG_HOME when that is set, and otherwise uses
// HOME/.config/velmora.
TEST(CalendarCommandWiring, TheConnectionFileLivesInTheUsersConfigFolder) {
  {
    velmora::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(user_config_dir(), fs::path("/x/config/velmora"));
  }
  velmora::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  velmora::testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(user_config_dir(), fs::path("/home/u/.config/velmora"));
}

TEST(CalendarCommandWiring, WithoutAnEngineTheQueriesAnswerAsWithoutASession) {
  Dispatcher d([](std::function<void()> task) { task(); });
  // Registering without services uses the program's own wiring; with no engine running, the
  // queries answer as in the fixture's inactive case.
  register_calendar_commands(d);
  EXPECT_EQ(call_command(d, "get_session_calendar", Json::object()).body, "[]");
  EXPECT_EQ(call_command(d, "chart_get_calendar", Json::object()).body,
            "no active engine; clock unavailable");
}

// With the program's own wiring the queries ask the running engine: its clock through a state
// query and the rows its publish step stored.
TEST(CalendarCommandWiring, TheQueriesReadTheRunningEnginesClockAndPublishedRows) {
  // Taking the handle first leaves no engine from an earlier test registered.
  engine::take_engine_handle();
  constexpr std::int64_t kClock = 1'704'794'400'000;  // 2024-01-09 10:00 UTC
  engine::EngineStart start;
  start.engine_session_id = 9'001;
  start.starting_balance = 10'000;
  start.leverage = 100;
  start.instrument =
      zelk::core::conversion_context_new(*zelk::core::find_instrument("EURUSD"), 1.0, 1.1);
  start.start_msc = kClock;
  start.first_quote = engine::Quote{1.1, 1.1001};
  start.fx_table = std::make_shared<const zelk::core::FxRateTable>();
  // Relative to kClock, the USD event is one minute after, EUR one minute before and GBP 30 s
  // before.
  start.calendar_events = {{"USD", "CPI", "SECRET-FUTURE", "3.1", "3.0", kClock + 60'000, 3},
                           {"EUR", "GDP", "SECRET-PAST", "0.2", "0.1", kClock - 60'000, 2},
                           {"GBP", "PMI", "SECRET-GBP", "50", "49", kClock - 30'000, 1}};
  auto handle = engine::start_engine_actor(std::move(start), {.emit = {}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The actor publishes on its own; the test polls every 5 ms, for up to 30 s, until all three
  // rows are there.
  while (engine::clone_calendar_events().size() != 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(engine::clone_calendar_events().size(), 3u) << "the engine never published";

  Dispatcher d([](std::function<void()> task) { task(); });
  register_calendar_commands(d);
  const auto session = call_command(d, "get_session_calendar", Json::object());
  ASSERT_TRUE(session.ok) << session.body;
  const Json rows = Json::parse(session.body);
  ASSERT_EQ(rows.size(), 3u);
  // The rows are in time order (EUR, GBP, USD); the first keeps its actual figure, while the last,
  // which falls after the clock, shows "--".
  EXPECT_EQ(rows[0]["actual"], "SECRET-PAST");
  EXPECT_EQ(rows[2]["actual"], "--");
  EXPECT_EQ(session.body.find("SECRET-FUTURE"), std::string::npos);
  const auto chart = call_command(d, "chart_get_calendar", {{"symbol", "EURUSD"}});
  ASSERT_TRUE(chart.ok) << chart.body;
  // EUR and USD are the currencies of EURUSD, so the GBP row is left out.
  EXPECT_EQ(Json::parse(chart.body).size(), 2u) << "GBP is not a currency of EURUSD";

  // Taking the handle removes the running engine from the queries, which then answer as with no
  // engine.
  engine::take_engine_handle();
  EXPECT_EQ(call_command(d, "get_session_calendar", Json::object()).body, "[]");
  EXPECT_EQ(call_command(d, "chart_get_calendar", Json::object()).body,
            "no active engine; clock unavailable");
  // The loop ends before the next test.
  const std::weak_ptr<engine::EngineHandle> started = handle;
  // After dropping its handle, the test waits up to 30 s for the weak pointer to expire, so the
  // engine loop does not run into the next test.
  handle.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!started.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(started.expired()) << "the engine loop outlives the test";
}

}  // namespace
}  // namespace velmora::shell
