// The archive job end to end: the real dispatcher and transfer strategies against the scripted
// HTTPS fault server, with the job's channel recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "datacenter/datacenter_commands.hpp"
#include "download/job_helpers.hpp"
#include "download/manifest_cache.hpp"
#include "download/transfers.hpp"
#include "fixtures.hpp"
#include "servers.hpp"
#include "shell/call_command.hpp"

namespace velmora::datacenter {
namespace {

using namespace download;           // NOLINT
using namespace download::testing;  // NOLINT
using nlohmann::json;
using velmora::testing::TempDir;

constexpr const char* kToken = "tok-datacenter-77";
constexpr std::uint32_t S = kDay2024;

// Answers of calls made on other threads.
struct Answer {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::pair<bool, std::string>> value;

  host::Reply::Sink sink() {
    return [this](bool ok, std::string body) {
      std::lock_guard g(lock);
      value = {ok, std::move(body)};
      changed.notify_all();
    };
  }
  std::pair<bool, std::string> wait() {
    std::unique_lock g(lock);
    EXPECT_TRUE(changed.wait_for(g, std::chrono::seconds(120), [this] {
      return value.has_value();
    })) << "no answer";
    return value.value_or(std::pair<bool, std::string>{false, "no answer"});
  }
};

class ArchiveJobE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = make_archive(S, S + 39, days(S, S + 39));
    clear_manifest_cache();
    archive_job_running().store(false);
    archive_exit_requested().store(false);
  }
  void TearDown() override {
    for (auto& t : threads_) t.join();
    archive_exit_requested().store(false);
  }

  static std::vector<std::uint32_t> days(std::uint32_t a, std::uint32_t b) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t d = a; d <= b; ++d) out.push_back(d);
    return out;
  }

  // Starts the server with the catalogue of the archive and the archive itself; false (test
  // skipped or failed) when it cannot start.
  json catalogue_routes(const std::vector<std::uint8_t>& served, json more = json::object(),
                        const std::string& catalogue_symbol = "EURUSD") {
    write_bytes(server_->dir() / "a.zelk", served);
    entry_ = entry_for(catalogue_symbol, "sim_ticks_EURUSD.zelk", served, S, S + 39);
    json answer = {{"serve", (server_->dir() / "a.zelk").string()}, {"etag", "\"e1\""}};
    answer.update(more);
    return routes({{"/manifest.json", {json{{"text", manifest_json({entry_}).dump()}}}},
                   {"/sim_ticks_EURUSD.zelk", {answer}}});
  }

  void make_dispatcher(std::optional<std::string> session = std::nullopt) {
    auto env = std::make_shared<ArchiveJobEnv>();
    env->session_symbol = [session]() -> std::expected<std::optional<std::string>, std::string> {
      return session;
    };
    const std::string base = server_->base();
    env->connection = [base]() -> std::expected<ArchiveConnection, ConnectionFailure> {
      return ArchiveConnection{base, kToken};
    };
    transfers_ = std::make_unique<ArchiveTransfers>(knobs_);
    env->drivers = transfers_.get();
    env->http = test_settings(std::chrono::seconds(20));
    env->policy.delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                          std::chrono::milliseconds(1)};
    dispatcher_ = std::make_unique<shell::Dispatcher>(
        [this](std::function<void()> task) { threads_.emplace_back(std::move(task)); });
    register_datacenter_commands(
        *dispatcher_, env,
        [this](const shell::CommandInvocation&,
               std::string_view reference) -> std::expected<ArchiveEventSink::Send, std::string> {
          if (reference != "__CHANNEL__:7") return std::unexpected(std::string("bad channel"));
          return [this](std::string text) {
            json event = json::parse(text);
            const bool verifying = event["phase"] == "verifying";
            {
              std::lock_guard g(events_lock_);
              events_.push_back(std::move(event));
            }
            if (verifying && cancel_when_verifying_.load()) {
              EXPECT_EQ(
                  velmora::testing::call_command(*dispatcher_, "archive_cancel_job", json::object())
                      .body,
                  "\"cancelling\"");
            }
            return channel_alive_.load();
          };
        });
  }

  // Starts a job; its answer arrives in `answer`.
  void start_job(Answer& answer, const std::string& symbol, json more = json::object()) {
    json args = {
        {"symbol", symbol}, {"dir", folder_.path().string()}, {"onEvent", "__CHANNEL__:7"}};
    args.update(more);
    auto call =
        velmora::testing::invocation("archive_start_job", shell::Payload(args), answer.sink());
    dispatcher_->invoke(call);
  }

  std::pair<bool, std::string> run_job(const std::string& symbol, json more = json::object()) {
    Answer answer;
    start_job(answer, symbol, std::move(more));
    return answer.wait();
  }

  std::vector<std::string> phases() {
    std::lock_guard g(events_lock_);
    std::vector<std::string> out;
    for (const json& e : events_) {
      if (e["phase"] != "downloading") out.push_back(e["phase"]);
    }
    return out;
  }
  std::vector<json> events() {
    std::lock_guard g(events_lock_);
    return events_;
  }

  std::filesystem::path archive_path() const { return folder_.path() / "sim_ticks_EURUSD.zelk"; }

  // A command answered on another thread, waited for.
  std::pair<bool, std::string> call(const std::string& name, json args) {
    Answer answer;
    auto c = velmora::testing::invocation(name, shell::Payload(std::move(args)), answer.sink());
    dispatcher_->invoke(c);
    return answer.wait();
  }

  // The names of the staging files and sidecars in the folder, whatever their letter case.
  std::vector<std::string> staged_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".part") != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Ends the calls of the last dispatcher before the next one is made.
  void join_calls() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  ArchiveStateGuard state_;
  TempDir folder_{"dc-job"};
  std::unique_ptr<FaultServer> server_;
  std::vector<std::uint8_t> archive_;
  ManifestEntry entry_;
  TransferKnobs knobs_;
  std::unique_ptr<ArchiveTransfers> transfers_;
  std::unique_ptr<shell::Dispatcher> dispatcher_;
  std::vector<std::thread> threads_;
  std::mutex events_lock_;
  std::vector<json> events_;
  std::atomic<bool> channel_alive_{true};
  // The trader presses cancel as the job reports that it verifies the finished download.
  std::atomic<bool> cancel_when_verifying_{false};
};

#define START_SERVER()                         \
  VELMORA_START_FAULT_SERVER(srv, routes({})); \
  server_ = std::move(srv)

TEST_F(ArchiveJobE2E, InstallsThenFindsNothingToDo) {
  START_SERVER();
  server_->set_routes(catalogue_routes(archive_));
  make_dispatcher();
  const auto [ok, body] = run_job(" eurusd ");
  ASSERT_TRUE(ok) << body;
  EXPECT_EQ(body, "\"done\"");
  EXPECT_EQ(phases(), (std::vector<std::string>{"started", "verifying", "installing", "done"}));
  for (const json& e : events()) EXPECT_EQ(e["symbol"], "EURUSD");
  const json done = events().back();
  EXPECT_EQ(done["mode"], "install");
  EXPECT_EQ(done["fetched_bytes"], archive_.size());
  EXPECT_EQ(done["last_day"], date_of(S + 39));
  EXPECT_EQ(common::read_file(archive_path()).value(), archive_);
  EXPECT_FALSE(std::filesystem::exists(archive_path().string() + ".part"));
  EXPECT_FALSE(archive_job_running().load());

  // Already current: started then done, nothing fetched.
  events_.clear();
  const auto again = run_job("EURUSD");
  EXPECT_EQ(again.second, "\"done\"");
  EXPECT_EQ(phases(), (std::vector<std::string>{"started", "done"}));
  EXPECT_EQ(events().front()["mode"], "update");
  EXPECT_EQ(events().back()["fetched_bytes"], 0);
}

TEST_F(ArchiveJobE2E, FailuresByKind) {
  START_SERVER();
  struct Case {
    std::string name;
    json routes;
    std::string kind;
  };
  make_dispatcher();
  auto bad = archive_;
  bad[bad.size() - 3] ^= 0xff;  // inside the last day block: the digest no longer matches
  const json manifest_good = catalogue_routes(archive_);
  std::vector<Case> cases = {
      {"catalogue 401", routes({{"/manifest.json", {json{{"status", 401}}}}}),
       "credential_rejected"},
      {"catalogue 403",
       routes({{"/manifest.json",
                {json{{"status", 403}, {"headers", header_list({{"x-zelk-gate", "scope"}})}}}}}),
       "access_denied"},
      {"catalogue 429", routes({{"/manifest.json", {json{{"status", 429}}}}}), "rate_limited"},
      {"catalogue 500", routes({{"/manifest.json", {json{{"status", 500}}}}}), "network"},
      {"catalogue not json", routes({{"/manifest.json", {json{{"text", "{nope"}}}}}), "other"},
      {"not in catalogue", routes({{"/manifest.json", {json{{"text", manifest_json({}).dump()}}}}}),
       "refused"},
      {"archive 403",
       [&] {
         json r = manifest_good;
         r["/sim_ticks_EURUSD.zelk"] = {json{{"status", 403}}};
         return r;
       }(),
       "access_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    server_->set_routes(c.routes);
    const auto [ok, body] = run_job("EURUSD");
    EXPECT_FALSE(ok);
    EXPECT_EQ(body, c.kind);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back()["phase"], "failed");
    EXPECT_EQ(events().back()["kind"], c.kind);
    EXPECT_FALSE(archive_job_running().load());
  }

  // A download whose bytes do not match the catalogue's digest: integrity, nothing installed,
  // nothing staged.
  events_.clear();
  write_bytes(server_->dir() / "bad.zelk", bad);
  json r = catalogue_routes(archive_);
  r["/sim_ticks_EURUSD.zelk"] = {json{{"serve", (server_->dir() / "bad.zelk").string()}}};
  server_->set_routes(r);
  const auto [ok, body] = run_job("EURUSD");
  EXPECT_FALSE(ok);
  EXPECT_EQ(body, "integrity");
  EXPECT_EQ(phases(), (std::vector<std::string>{"started", "verifying", "failed"}));
  EXPECT_FALSE(std::filesystem::exists(archive_path()));
  EXPECT_FALSE(std::filesystem::exists(archive_path().string() + ".part"));
}

TEST_F(ArchiveJobE2E, RefusalsBeforeTheClaim) {
  START_SERVER();
  server_->set_routes(catalogue_routes(archive_));

  // The running session replays this symbol (from any folder).
  make_dispatcher("eurusd");
  auto r = run_job("EURUSD");
  EXPECT_EQ(r.second, "in_use");
  EXPECT_EQ(events().back()["kind"], "in_use");

  make_dispatcher();
  events_.clear();
  r = run_job("EUR/USD");
  EXPECT_EQ(r.second, "refused");
  EXPECT_EQ(events().back()["symbol"], "EUR/USD");
  EXPECT_EQ(events().back()["message"], "this symbol can not be used for an archive job");

  // A folder in the way of the archive file: refused before anything is downloaded.
  std::filesystem::create_directory(archive_path());
  events_.clear();
  r = run_job("EURUSD");
  EXPECT_EQ(r.second, "refused");
  EXPECT_EQ(phases(), (std::vector<std::string>{"failed"}));
  EXPECT_TRUE(server_->requests_to("/sim_ticks_EURUSD.zelk").empty());
  std::filesystem::remove(archive_path());

  // Another job runs: busy, and the running job's flags stay as they are.
  {
    ArchiveJobClaim running;
    archive_cancel_flag().store(true);
    archive_exit_requested().store(true);
    events_.clear();
    r = run_job("EURUSD");
    EXPECT_EQ(r.second, "busy");
    EXPECT_TRUE(archive_job_running().load());
    EXPECT_TRUE(archive_cancel_flag().load());
    EXPECT_TRUE(archive_exit_requested().load());
  }
  EXPECT_TRUE(server_->requests_to("/manifest.json").empty());
}

// Blocks the transfer's writer at `at` bytes until the cancel flag is raised, and says so.
struct WritePause {
  std::uint64_t at = 0;
  std::mutex lock;
  std::condition_variable cv;
  bool reached = false;

  void arm(TransferKnobs& knobs, bool raise_cancel) {
    knobs.chunk_bytes = 512;
    knobs.sync_every = 512;
    knobs.after_write = [this, raise_cancel](std::uint64_t position) {
      if (position < at) return;
      {
        std::lock_guard g(lock);
        if (reached) return;
        reached = true;
      }
      cv.notify_all();
      if (raise_cancel) archive_cancel_flag().store(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!archive_cancel_flag().load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  }
  bool wait() {
    std::unique_lock g(lock);
    return cv.wait_for(g, std::chrono::seconds(60), [this] { return reached; });
  }
};

// The server's archive itself holds a damaged block in the middle, and the catalogue's digest is
// that file's: only the container check can tell. Whether one range or two carry it, the job
// refuses the file, installs nothing and keeps nothing.
TEST_F(ArchiveJobE2E, ADamagedBlockInTheMiddleIsRefusedAndNothingIsKept) {
  START_SERVER();
  auto damaged = archive_;
  const std::uint64_t at = archive::load_u64le(damaged.data() + 20 + 8 * 20);  // day S+20
  damaged[at + 16 + 5] ^= 0x5a;
  server_->set_routes(catalogue_routes(damaged));
  const std::uint64_t default_threshold = TransferKnobs{}.parallel_threshold;
  ASSERT_GT(default_threshold, damaged.size());
  struct Case {
    const char* name;
    std::uint64_t parallel_threshold;
  } cases[] = {{"one range", default_threshold}, {"two ranges", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(archive_path());  // each case starts with nothing installed
    knobs_.parallel_threshold = c.parallel_threshold;
    join_calls();
    make_dispatcher();
    events_.clear();
    const std::size_t requests = server_->requests_to("/sim_ticks_EURUSD.zelk").size();
    const auto [ok, body] = run_job("EURUSD");
    EXPECT_FALSE(ok);
    EXPECT_EQ(body, "integrity");
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "verifying", "failed"}));
    EXPECT_EQ(events().back()["kind"], "integrity");
    EXPECT_FALSE(std::filesystem::exists(archive_path()));
    EXPECT_TRUE(staged_files().empty());
    EXPECT_FALSE(archive_job_running().load());
    EXPECT_GT(server_->requests_to("/sim_ticks_EURUSD.zelk").size(), requests) << "downloaded";
  }
}

// A cancel that comes while the finished download is being verified stops the job before the
// install: the installed archive (if any) stays as it was, and the download stays staged for the
// next job, which installs it without fetching it again.
TEST_F(ArchiveJobE2E, ACancelWhileTheDownloadIsVerifiedInstallsNothing) {
  START_SERVER();
  server_->set_routes(catalogue_routes(archive_));
  // An archive that starts earlier than the server's: the job installs over it.
  const auto older = make_archive(S - 10, S + 5, days(S - 10, S + 5));
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "an older archive installed" : "nothing installed");
    std::filesystem::remove(archive_path());
    if (installed) write_bytes(archive_path(), older);
    TraceRecorder trace;
    join_calls();
    make_dispatcher();
    events_.clear();
    cancel_when_verifying_.store(true);
    const auto [ok, body] = run_job("EURUSD");
    EXPECT_TRUE(ok) << body;
    EXPECT_EQ(body, "\"cancelled\"");
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "verifying", "cancelled"}));
    EXPECT_FALSE(events().back().contains("saved_last_day")) << events().back().dump();
    if (installed) {
      EXPECT_EQ(common::read_file(archive_path()).value(), older);
    } else {
      EXPECT_FALSE(std::filesystem::exists(archive_path()));
    }
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"sim_ticks_EURUSD.zelk.part",
                                                        "sim_ticks_EURUSD.zelk.part.json"}));
    const auto kept = trace.events("archive_staging_kept");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_THAT(kept[0], ::testing::StartsWith("symbol=EURUSD end=cancelled downloaded="));
    EXPECT_FALSE(archive_job_running().load());

    cancel_when_verifying_.store(false);
    events_.clear();
    const auto again = run_job("EURUSD");
    EXPECT_EQ(again.second, "\"done\"");
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "verifying", "installing", "done"}));
    EXPECT_EQ(events().back()["fetched_bytes"], 0);
    EXPECT_EQ(common::read_file(archive_path()).value(), archive_);
    EXPECT_TRUE(staged_files().empty());
  }
}

TEST_F(ArchiveJobE2E, CancelSavesTheCompleteDays) {
  START_SERVER();
  server_->set_routes(catalogue_routes(archive_));
  TraceRecorder trace;
  WritePause pause;
  // Past the head (header and the table through 2100) and a few day blocks, short of the end.
  pause.at = archive_.size() - 1500;
  pause.arm(knobs_, false);
  make_dispatcher();
  Answer answer;
  start_job(answer, "EURUSD");
  ASSERT_TRUE(pause.wait());
  auto cancel = velmora::testing::call_command(*dispatcher_, "archive_cancel_job", json::object());
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.body, "\"cancelling\"");
  const auto [ok, body] = answer.wait();
  EXPECT_TRUE(ok) << body;
  EXPECT_EQ(body, "\"cancelled\"");
  EXPECT_EQ(phases(), (std::vector<std::string>{"started", "saving", "cancelled"}));
  const json last = events().back();
  ASSERT_TRUE(last.contains("saved_last_day"))
      << last.dump() << ::testing::PrintToString(trace.lines());
  const auto saved_day = parse_catalog_day(last["saved_last_day"].get<std::string>());
  ASSERT_TRUE(saved_day.has_value());
  EXPECT_GE(*saved_day, S);
  EXPECT_LT(*saved_day, S + 39);
  EXPECT_TRUE(std::filesystem::exists(archive_path()));
  EXPECT_FALSE(archive_job_running().load());
}

// A catalogue that spells the symbol in lower case (its file name is still the upper-case one):
// the transfer names its files after the job's symbol, so a failure cleans them up, a cancel
// saves from them, and the listing and the discard find them.
TEST_F(ArchiveJobE2E, ALowerCaseCatalogueSymbolStagesUnderTheJobsNames) {
  START_SERVER();
  const json good = catalogue_routes(archive_, json::object(), "eurusd");
  const std::string dir = folder_.path().string();
  const std::vector<std::string> none;

  // Refused before the first byte arrived: no pre-allocated staging file or sidecar stays.
  json refused = good;
  refused["GET /sim_ticks_EURUSD.zelk"] = {json{{"status", 403}}};
  server_->set_routes(refused);
  make_dispatcher();
  EXPECT_EQ(run_job("EURUSD").second, "access_denied");
  EXPECT_EQ(staged_files(), none);

  // Stopped by the exit half way: the download stays for a resume, the listing shows it as a
  // partial download and the discard frees both files.
  server_->set_routes(good);
  WritePause half;
  half.at = archive_.size() / 2;
  half.arm(knobs_, false);
  join_calls();
  make_dispatcher();
  Answer exited;
  start_job(exited, "eurusd");
  ASSERT_TRUE(half.wait());
  wait_for_archive_jobs_at_exit();
  EXPECT_EQ(exited.wait().second, "\"cancelled\"");
  ASSERT_EQ(staged_files(), (std::vector<std::string>{"sim_ticks_EURUSD.zelk.part",
                                                      "sim_ticks_EURUSD.zelk.part.json"}));
  const auto listed = call("archive_list_catalog", json{{"dir", dir}});
  ASSERT_TRUE(listed.first) << listed.second;
  const json row = json::parse(listed.second)["rows"][0];
  ASSERT_TRUE(row["partial"].is_object()) << row.dump();
  EXPECT_GT(row["partial"]["downloaded"].get<std::uint64_t>(), 0u);
  const std::uint64_t held = std::filesystem::file_size(archive_path().string() + ".part") +
                             std::filesystem::file_size(archive_path().string() + ".part.json");
  const auto discarded = call("archive_discard_staging", json{{"dir", dir}, {"symbol", "eurusd"}});
  EXPECT_EQ(discarded, (std::pair<bool, std::string>{true, std::to_string(held)}));
  EXPECT_EQ(staged_files(), none);

  // Cancelled near the end: the complete days are saved into the archive.
  archive_exit_requested().store(false);
  WritePause late;
  late.at = archive_.size() - 1500;
  late.arm(knobs_, false);
  join_calls();
  make_dispatcher();
  events_.clear();
  Answer cancelled;
  start_job(cancelled, "EURUSD");
  ASSERT_TRUE(late.wait());
  archive_cancel_flag().store(true);
  EXPECT_EQ(cancelled.wait().second, "\"cancelled\"");
  EXPECT_EQ(phases(), (std::vector<std::string>{"started", "saving", "cancelled"}));
  EXPECT_TRUE(events().back().contains("saved_last_day")) << events().back().dump();
  EXPECT_TRUE(std::filesystem::exists(archive_path()));
  EXPECT_EQ(staged_files(), none);
}

TEST_F(ArchiveJobE2E, ExitDuringADownloadKeepsTheStagingFile) {
  START_SERVER();
  server_->set_routes(catalogue_routes(archive_));
  TraceRecorder trace;
  WritePause pause;
  pause.at = archive_.size() / 2;
  pause.arm(knobs_, false);
  make_dispatcher();
  Answer answer;
  start_job(answer, "EURUSD");
  ASSERT_TRUE(pause.wait());

  // The exit wait raises the flags and returns once the job has let go of its claim.
  wait_for_archive_jobs_at_exit();
  const auto [ok, body] = answer.wait();
  EXPECT_EQ(body, "\"cancelled\"");
  EXPECT_FALSE(archive_job_running().load());
  EXPECT_EQ(phases(), (std::vector<std::string>{"started", "cancelled"}));
  EXPECT_FALSE(events().back().contains("saved_last_day"));
  EXPECT_TRUE(std::filesystem::exists(archive_path().string() + ".part"));
  EXPECT_TRUE(std::filesystem::exists(archive_path().string() + ".part.json"));
  EXPECT_FALSE(std::filesystem::exists(archive_path()));
  const auto kept = trace.events("archive_staging_kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0], ::testing::StartsWith("symbol=EURUSD end=cancelled downloaded="));
  (void)ok;
}

TEST_F(ArchiveJobE2E, ClearRefusesTheTargetOfARunningJob) {
  START_SERVER();
  server_->set_routes(catalogue_routes(archive_));
  // An installed archive that starts earlier than the server's: the job installs over it.
  const auto older = make_archive(S - 10, S + 5, days(S - 10, S + 5));
  write_bytes(archive_path(), older);
  WritePause pause;
  pause.at = archive_.size() / 2;
  pause.arm(knobs_, false);
  make_dispatcher();
  Answer answer;
  start_job(answer, "EURUSD");
  ASSERT_TRUE(pause.wait());

  // Linux would unlink the file under the running job; the command refuses instead.
  Answer cleared;
  auto call = velmora::testing::invocation(
      "clear_archive", shell::Payload(json{{"symbol", "eurusd"}, {"dir", folder_.path().string()}}),
      cleared.sink());
  dispatcher_->invoke(call);
  EXPECT_EQ(cleared.wait(), (std::pair<bool, std::string>{false, std::string(kBusyJobText)}));
  EXPECT_EQ(common::read_file(archive_path()).value(), older);

  archive_exit_requested().store(true);  // end it without a save
  archive_cancel_flag().store(true);
  EXPECT_EQ(answer.wait().second, "\"cancelled\"");
  EXPECT_EQ(events().front()["mode"], "install");
  EXPECT_EQ(common::read_file(archive_path()).value(), older);
}

// An address the program refuses before any request is no rejected credential: the job and the
// catalogue say what is wrong with it.
TEST_F(ArchiveJobE2E, AMisconfiguredAddressIsNamedNotReportedAsACredential) {
  struct Case {
    const char* address;
    const char* says;
  } cases[] = {
      {"http://127.0.0.1:9", "must be an https:// address with a host"},
      {"https://trader@127.0.0.1:9", "must not contain a user name or password"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.address);
    velmora::testing::ScopedEnv url("VELMORA_ARCHIVE_URL", k.address);
    velmora::testing::ScopedEnv token("VELMORA_ARCHIVE_TOKEN", std::string(kToken));
    auto env = std::make_shared<ArchiveJobEnv>(program_job_env());
    join_calls();
    dispatcher_ = std::make_unique<shell::Dispatcher>(
        [this](std::function<void()> task) { threads_.emplace_back(std::move(task)); });
    register_datacenter_commands(
        *dispatcher_, env,
        [this](const shell::CommandInvocation&,
               std::string_view) -> std::expected<ArchiveEventSink::Send, std::string> {
          return [this](std::string text) {
            std::lock_guard g(events_lock_);
            events_.push_back(json::parse(text));
            return true;
          };
        });
    events_.clear();
    const auto [ok, kind] = run_job(" eurusd ");
    EXPECT_FALSE(ok);
    EXPECT_EQ(kind, "other");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["phase"], "failed");
    EXPECT_EQ(events()[0]["symbol"], "EURUSD");
    EXPECT_EQ(events()[0]["kind"], "other");
    EXPECT_THAT(events()[0]["message"].get<std::string>(), ::testing::HasSubstr(k.says));
    EXPECT_THAT(events()[0]["message"].get<std::string>(),
                ::testing::Not(::testing::HasSubstr(kToken)));

    const auto listed = call("archive_list_catalog", json{{"dir", folder_.path().string()}});
    EXPECT_FALSE(listed.first);
    EXPECT_THAT(listed.second, ::testing::HasSubstr(k.says));
  }
}

TEST_F(ArchiveJobE2E, AGoneWindowCancelsTheJob) {
  START_SERVER();
  server_->set_routes(catalogue_routes(archive_));
  make_dispatcher();
  channel_alive_.store(false);  // the page was reloaded: nothing it was sent arrives
  const auto [ok, body] = run_job("EURUSD");
  EXPECT_TRUE(ok) << body;
  EXPECT_EQ(body, "\"cancelled\"");
  EXPECT_FALSE(std::filesystem::exists(archive_path()));
  EXPECT_FALSE(archive_job_running().load());
}

}  // namespace
}  // namespace velmora::datacenter
