/*
 * Tests how install_or_update_archive picks a route and how it appends in place, against a local
 * fault server. FakeDrivers stands in for the whole, resumable, rebuild and region strategies, so
 * only the driver's own choices are checked. UpdateWorld writes an installed archive into a temp
 * folder beside a grown server version that shares its leading days. start() launches the server
 * and routes the catalogue and archive file, and request() builds an ArchiveInstallRequest aimed
 * at them. Tests then inspect driver calls, the server's request log, trace events, the staging
 * file and its sidecar; looping cases call SetUp() again so each starts from the same installed
 * archive and entry.
 */
#include "download/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "download/job_state.hpp"
#include "download/staging.hpp"
#include "download/verify.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::TempDir;
using namespace std::chrono_literals;
using R = UpdateFallbackReason;

// Days in these tests are counted from S, so S + 9 is nine days after the archive's first day.
constexpr std::uint32_t S = kDay2024;
// The append test expects every archive request to carry this token as a Bearer authorization
// header.
constexpr const char* kToken = "tok-driver-51c9";
constexpr const char* kFile = "/files/sim_ticks_EURUSD.zelk";

// Transfer strategies that record what they were asked and answer as told.
struct FakeDrivers : TransferDrivers {
  std::vector<std::string> calls;
  // Reason given to download_archive_resumable; it stays empty unless that fallback was taken.
  std::optional<R> fallback;
  // Bytes the driver reports as thrown away when falling back; zero when nothing was fetched
  // first.
  std::uint64_t discarded = 0;
  // Header the driver read from the installed archive and passed to the rebuild.
  std::optional<archive::ArchiveHeader> installed_header;
  std::uint64_t installed_len = 0;
  std::optional<archive::StagingPlan> plan;
  // Length of the server head bytes handed to fetch_archive_region.
  std::size_t head_size = 0;
  ManifestEntry entry_seen;
  ManifestEntry entry_used;  // install_archive's answer

  std::expected<WholeInstall, ArchiveFetchError> install_archive(
      const TransferContext& ctx) override {
    calls.push_back("install_archive");
    entry_seen = ctx.entry;
    // The plain-install test reads these back unchanged as staged path, replacement entry, 123
    // fetched bytes and container_only true.
    return WholeInstall{ctx.folder / "whole.part", entry_used, 123, true, nullptr};
  }
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> download_archive_resumable(
      const TransferContext& ctx, R reason, std::uint64_t bytes) override {
    calls.push_back("download_archive_resumable");
    entry_seen = ctx.entry;
    fallback = reason;
    discarded = bytes;
    ArchiveInstallOutcome out;
    out.staged = ctx.folder / "resumed.part";
    out.fallback = reason;
    out.discarded_bytes = bytes;
    // Five fetched bytes marks an outcome that came from this fallback.
    out.fetched_bytes = 5;
    out.build_kind = BuildKind::Whole;
    return out;
  }
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> update_archive_in_place(
      const TransferContext& ctx, const archive::ArchiveHeader& h, std::uint64_t len) override {
    calls.push_back("update_archive_in_place");
    entry_seen = ctx.entry;
    installed_header = h;
    installed_len = len;
    ArchiveInstallOutcome out;
    out.staged = ctx.folder / "rebuilt.part";
    // Nine fetched bytes lets the rebuild test confirm the driver passes this outcome through
    // untouched.
    out.fetched_bytes = 9;
    out.build_kind = BuildKind::Rebuilt;
    return out;
  }
  std::expected<RegionInstall, ArchiveFetchError> fetch_archive_region(
      const TransferContext& ctx, const std::optional<std::filesystem::path>&,
      const std::vector<std::uint8_t>& head, const archive::StagingPlan& p) override {
    calls.push_back("fetch_archive_region");
    entry_seen = ctx.entry;
    head_size = head.size();
    plan = p;
    // The start-year test checks for 42 fetched bytes to see that this answer was returned.
    return RegionInstall{ctx.folder / "region.part", 42};
  }
};

// An installed archive and the server's grown version of it: the same days, then more.
class UpdateWorld : public ::testing::Test {
 protected:
  // The installed archive covers S to S + 5 with days S, S + 2 and S + 4; the grown one keeps
  // those and adds S + 7 and S + 9 up to S + 9. entry_ describes the grown file, as the server's
  // catalogue would.
  void SetUp() override {
    installed_ = make_archive(S, S + 5, {S, S + 2, S + 4});
    grown_ = make_archive(S, S + 9, {S, S + 2, S + 4, S + 7, S + 9});
    entry_ = entry_for("EURUSD", kFile, grown_, S, S + 9);
    archive_path_ = folder_.path() / "sim_ticks_EURUSD.zelk";
    write_bytes(archive_path_, installed_);
  }

  // The fault server with the catalogue and the archive.
  bool start() {
    // The start problem is kept in problem_ so START_OR_SKIP can tell a missing tool (skip) from a
    // real failure.
    StartProblem problem;
    server_ = FaultServer::start(routes({}), &problem);
    if (!server_) {
      problem_ = problem;
      return false;
    }
    // The grown archive must sit in the server's folder before serve() names it as the file to
    // send.
    write_bytes(server_->dir() / "grown.zelk", grown_);
    set_routes({}, {entry_});
    return true;
  }
  // Each catalogue entry becomes one answer on /manifest.json. Extra keys are applied last, and
  // keys like "GET /files/..." sit beside the plain kFile route instead of replacing it.
  void set_routes(std::vector<std::pair<std::string, std::vector<json>>> extra,
                  const std::vector<ManifestEntry>& catalogue) {
    json table = json::object();
    std::vector<json> manifests;
    for (const auto& e : catalogue) manifests.push_back(json{{"text", manifest_json({e}).dump()}});
    table["/manifest.json"] = manifests;
    table[kFile] = std::vector<json>{serve()};
    for (auto& [k, v] : extra) table[k] = v;
    server_->set_routes(table);
  }
  // Serves the grown archive with validator "b1", which the append test expects back in If-Range;
  // keys in more override or add behaviours such as ignore_range, cut_at or extra.
  json serve(json more = json::object()) const {
    json a = {{"serve", (server_->dir() / "grown.zelk").string()}, {"etag", "\"b1\""}};
    for (auto& [k, v] : more.items()) a[k] = v;
    return a;
  }

  // update=false asks for a plain install. Without a server the connection points at port 1 so
  // tests that never start one still get a complete request. Three delays give four attempts,
  // which is why retry traces read "of=4".
  ArchiveInstallRequest request(bool update = true) {
    ArchiveInstallRequest r;
    r.update = update;
    r.symbol = "EURUSD";
    r.connection = ArchiveConnection{server_ ? server_->base() : "https://127.0.0.1:1", kToken};
    r.entry = entry_;
    r.archive_path = archive_path_;
    r.folder = folder_.path();
    r.sink = [this](const DownloadProgress& p) {
      // Progress is locked because tests read progress_ under the same mutex after the run.
      std::lock_guard lock(progress_lock_);
      progress_.push_back(p);
    };
    r.drivers = &drivers_;
    r.policy.delays = {10ms, 10ms, 10ms};
    r.http = test_settings();
    return r;
  }

  // HEAD requests are left out, so counts here measure only the range downloads.
  std::vector<LoggedRequest> gets() const {
    std::vector<LoggedRequest> out;
    for (auto& q : server_->requests_to(kFile)) {
      if (q.method == "GET") out.push_back(q);
    }
    return out;
  }
  // Installed and grown archives both start at S and so share this head length; head ranges below
  // are "bytes=0-(head_len - 1)".
  std::uint64_t head_len() const { return archive::reserved_head_len(S); }
  // The driver stages beside the installed archive under a .part name, and the sidecar path is
  // derived from that.
  std::filesystem::path staging() const { return folder_.path() / "sim_ticks_EURUSD.zelk.part"; }
  std::filesystem::path sidecar() const { return sidecar_path_of(staging()); }

  ArchiveStateGuard state_;
  TraceRecorder trace_;
  TempDir folder_{"driver"};
  std::vector<std::uint8_t> installed_;
  std::vector<std::uint8_t> grown_;
  ManifestEntry entry_;
  std::filesystem::path archive_path_;
  std::unique_ptr<FaultServer> server_;
  StartProblem problem_;
  FakeDrivers drivers_;
  std::mutex progress_lock_;
  std::vector<DownloadProgress> progress_;
};

// Splits on every separator and keeps empty pieces: "a|b" gives {"a", "b"}, text without the
// separator gives one element and "" gives {""}.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, from)) {
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

// GTEST_SKIP and FAIL both return from the test body, so no test continues after a failed start.
#define START_OR_SKIP()                                       \
  if (!start()) {                                             \
    if (problem_.missing_tool) GTEST_SKIP() << problem_.text; \
    FAIL() << problem_.text;                                  \
  }

// ---- which road -------------------------------------------------------------------------------

TEST_F(UpdateWorld, APlainInstallIsTheFullInstallsAndNamesANewerEntry) {
  // A plain install must go straight to install_archive and surface its replacement entry even
  // when it differs from the request's.
  drivers_.entry_used = entry_;
  drivers_.entry_used.sha256 = "refreshed";
  const auto got = install_or_update_archive(request(false));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(drivers_.calls, ElementsAre("install_archive"));
  EXPECT_EQ(got->build_kind, BuildKind::Whole);
  EXPECT_EQ(got->staged, folder_.path() / "whole.part");
  EXPECT_EQ(got->replacement_entry, drivers_.entry_used);
  EXPECT_EQ(got->fetched_bytes, 123u);
  EXPECT_TRUE(got->container_only);
  EXPECT_FALSE(got->fallback.has_value());
}

// Every case here is decided from the installed file and the entry alone, which the final check
// across all cases proves by finding no request to the archive file.
TEST_F(UpdateWorld, RoadsThatNeedNoArchiveRequestOfTheirOwn) {
  START_OR_SKIP();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> calls;
    std::optional<R> fallback;
  };
  const std::vector<Case> cases = {
      {"installed archive missing",
       [&] { std::filesystem::remove(archive_path_); },
       {"download_archive_resumable"},
       R::LocalHeaderUnusable},
      {"installed archive shorter than a header",
       [&] { write_bytes(archive_path_, std::vector<std::uint8_t>(19, 1)); },
       {"download_archive_resumable"},
       R::LocalHeaderUnusable},
      {"installed archive starts later",
       [&] { write_bytes(archive_path_, make_archive(S + 2, S + 5, {S + 2})); },
       {"update_archive_in_place"},
       std::nullopt},
      {"catalogue ends before the installed archive",
       [&] { entry_.last_day = date_of(S + 4); },
       {"download_archive_resumable"},
       R::LayoutNotAppendable},
      {"installed archive larger than the server's",
       [&] { entry_.bytes = installed_.size() - 1; },
       {"download_archive_resumable"},
       R::LayoutNotAppendable},
      {"installed table cut short",
       [&] {
         // Truncating one byte short of the reserved head leaves the header readable but the day
         // table incomplete, so the layout is judged not appendable.
         auto cut = installed_;
         cut.resize(head_len() - 1);
         write_bytes(archive_path_, cut);
       },
       {"download_archive_resumable"},
       R::LayoutNotAppendable},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // SetUp restores the installed archive and entry_, and fresh FakeDrivers clears the calls and
    // fallback left by the previous case.
    SetUp();
    drivers_ = FakeDrivers{};
    k.prepare();
    const auto got = install_or_update_archive(request());
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    EXPECT_EQ(drivers_.calls, k.calls);
    EXPECT_EQ(drivers_.fallback, k.fallback);
    // Nothing was fetched before these decisions, so no bytes can have been discarded.
    EXPECT_EQ(drivers_.discarded, 0u);
    if (k.fallback) {
      EXPECT_EQ(got->fallback, k.fallback);
    }
  }
  EXPECT_TRUE(server_->requests_to(kFile).empty());
}

TEST_F(UpdateWorld, TheRebuildGetsTheInstalledHeaderAndItsResultUnchanged) {
  // The fourth argument sets the price digits, checked below to show the installed header reached
  // the rebuild as read.
  write_bytes(archive_path_, make_archive(S + 2, S + 5, {S + 2}, 3));
  const auto got = install_or_update_archive(request());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->build_kind, BuildKind::Rebuilt);
  EXPECT_EQ(got->fetched_bytes, 9u);
  ASSERT_TRUE(drivers_.installed_header.has_value());
  EXPECT_EQ(drivers_.installed_header->start_day, S + 2);
  EXPECT_EQ(drivers_.installed_header->digits, 3u);
  EXPECT_EQ(drivers_.installed_len, std::filesystem::file_size(archive_path_));
}

TEST_F(UpdateWorld, AnInstalledArchiveThatIsTheServersIsCurrent) {
  START_OR_SKIP();
  // Installing the server's exact bytes and upper-casing the digest shows the digest comparison
  // ignores case.
  write_bytes(archive_path_, grown_);
  auto r = request();
  std::string upper = entry_.sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.entry.sha256 = upper;
  const auto got = install_or_update_archive(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->build_kind, BuildKind::Current);
  EXPECT_FALSE(got->staged.has_value());
  EXPECT_EQ(got->fetched_bytes, 0u);
  EXPECT_TRUE(drivers_.calls.empty());
  // A current archive needs no server contact at all.
  EXPECT_TRUE(server_->requests().empty());

  // Same digest but a different declared size is reported as an error rather than repaired by
  // downloading.
  r.entry.bytes += 1;
  const auto odd = install_or_update_archive(r);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message,
            "archive manifest digest matches the installed file but declares a different size");
}

TEST_F(UpdateWorld, EntriesOfImplausibleSizeAreRefused) {
  auto r = request();
  // Size checks run before any route is chosen: zero is refused, and the cap is 68719476736 bytes,
  // so one more is refused too.
  r.entry.bytes = 0;
  EXPECT_EQ(install_or_update_archive(r).error().message, "archive entry declares zero bytes");
  r.entry.bytes = kMaxArchiveBytes + 1;
  EXPECT_EQ(install_or_update_archive(r).error().message,
            "archive entry declares 68719476737 bytes, above the sanity cap of 68719476736 bytes "
            "(64 GiB)");
  // A request without drivers must fail rather than dereference a null strategy table.
  r.drivers = nullptr;
  EXPECT_FALSE(install_or_update_archive(r).has_value());
}

// ---- the in-place append ----------------------------------------------------------------------

TEST_F(UpdateWorld, AppendsTheNewHeadAndTailToACopyOfTheInstalledArchive) {
  START_OR_SKIP();
  const auto got = install_or_update_archive(request());
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(got->build_kind, BuildKind::Appended);
  EXPECT_EQ(got->staged, staging());
  EXPECT_FALSE(got->replacement_entry.has_value());
  EXPECT_FALSE(got->fallback.has_value());
  // The tail is what the grown archive adds past the installed length; fetched bytes are the new
  // head plus that tail.
  const std::uint64_t tail = grown_.size() - installed_.size();
  EXPECT_EQ(got->fetched_bytes, head_len() + tail);
  EXPECT_EQ(common::read_file(staging()).value(), grown_);
  // The installed archive is copied into staging, never written in place.
  EXPECT_EQ(common::read_file(archive_path_).value(), installed_);  // only read
  // After success the sidecar claims the full length, matching the staged bytes.
  EXPECT_EQ(read_download_sidecar(sidecar()),
            whole_download_sidecar(grown_.size(), entry_.sha256, grown_.size()));
  EXPECT_TRUE(verify_staged_archive(*got, entry_).has_value());

  const auto requests = server_->requests_to(kFile);
  // Expected order is HEAD for the validator, the head range with If-Range, then the tail range
  // from the installed length to the last byte.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].header("range"), "bytes=0-" + std::to_string(head_len() - 1));
  EXPECT_EQ(requests[1].header("if-range"), "\"b1\"");
  EXPECT_EQ(requests[2].header("range"),
            "bytes=" + std::to_string(installed_.size()) + "-" + std::to_string(grown_.size() - 1));
  for (const auto& q : requests)
    EXPECT_EQ(q.header("authorization"), std::string("Bearer ") + kToken);
  std::lock_guard lock(progress_lock_);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().downloaded, head_len() + tail);
  EXPECT_EQ(progress_.back().total, head_len() + tail);
  EXPECT_EQ(progress_.back().symbol, "EURUSD");
  // A clean append emits no trace lines.
  EXPECT_TRUE(trace_.lines().empty());
}

TEST_F(UpdateWorld, ASameSizedArchiveWithAnotherDigestFetchesOnlyTheHead) {
  // The server rewrote a block of a day already installed: same length, other bytes.
  auto changed = installed_;
  // Reads the third day's offset from the table after the 20-byte header and flips one bit inside
  // that day's block, so length stays equal while the digest changes.
  changed[archive::load_u64le(installed_.data() + 20 + 8 * 2) + 16 + 2] ^= 0x10;
  grown_ = changed;
  entry_ = entry_for("EURUSD", kFile, changed, S, S + 5);
  START_OR_SKIP();
  const auto got = install_or_update_archive(request());
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_THAT(drivers_.calls, ElementsAre("download_archive_resumable"));
  EXPECT_EQ(drivers_.fallback, R::DigestMismatch);
  // Only the head was fetched before the mismatch was found, so exactly head_len bytes are
  // discarded and no staging or sidecar is left.
  EXPECT_EQ(drivers_.discarded, head_len());
  const auto g = gets();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].header("range"), "bytes=0-" + std::to_string(head_len() - 1));
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
}

TEST_F(UpdateWorld, AChangedHeaderFallsBackWithTheFetchedBytesDiscarded) {
  // Different price digits change the header, which is noticed only after head and tail arrived,
  // so both count as discarded.
  grown_ = make_archive(S, S + 9, {S, S + 2, S + 4, S + 7, S + 9}, 3);  // other price digits
  entry_ = entry_for("EURUSD", kFile, grown_, S, S + 9);
  START_OR_SKIP();
  const auto got = install_or_update_archive(request());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(drivers_.fallback, R::HeaderChanged);
  EXPECT_EQ(drivers_.discarded, head_len() + grown_.size() - installed_.size());
  EXPECT_EQ(got->fallback, R::HeaderChanged);
  EXPECT_FALSE(got->replacement_entry.has_value());
  EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(UpdateWorld, ADigestMismatchRefreshesTheCatalogueOnceAndStartsAgain) {
  START_OR_SKIP();
  auto r = request();
  // With a wrong digest the driver refreshes the catalogue, gets entry_ and repeats the whole
  // append, doubling bytes and GETs.
  r.entry.sha256 = std::string(64, '0');  // the job's catalogue was wrong about the digest
  const auto got = install_or_update_archive(r);
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(got->build_kind, BuildKind::Appended);
  EXPECT_EQ(got->replacement_entry, entry_);
  const std::uint64_t once = head_len() + grown_.size() - installed_.size();
  EXPECT_EQ(got->fetched_bytes, 2 * once);
  EXPECT_EQ(gets().size(), 4u);  // head and tail, twice
  EXPECT_EQ(common::read_file(staging()).value(), grown_);

  // A refresh that brings nothing new falls back.
  SetUp();
  drivers_ = FakeDrivers{};
  // The catalogue now repeats the wrong entry, so the refresh brings nothing new and one round's
  // bytes are discarded on fallback.
  set_routes({}, {r.entry});
  const auto stale = install_or_update_archive(r);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(drivers_.fallback, R::DigestMismatch);
  EXPECT_EQ(drivers_.discarded, once);
}

TEST_F(UpdateWorld, RangeAnswersThatFailAreRetriedWithTheServersNewValidator) {
  const std::string get = std::string("GET ") + kFile;
  START_OR_SKIP();
  struct Case {
    std::string name;
    std::vector<json> gets;  // answers to the GETs in order (the last repeats)
    std::string reason;
  };
  // The cut_at case stops the tail halfway.
  const std::uint64_t tail_len = grown_.size() - installed_.size();
  const std::vector<Case> cases = {
      {"head answered whole", {serve({{"ignore_range", true}}), serve()}, "server_ignored_range"},
      {"head with another total",
       {serve({{"content_range", "bytes 0-" + std::to_string(head_len() - 1) + "/1"}}), serve()},
       "range_response_mismatch"},
      {"head with a server error", {json{{"status", 503}}, serve()}, "server_error"},
      // Bytes past the head would land on the installed days: they must never be written.
      {"head too long", {serve({{"extra", 7}}), serve()}, "range_response_mismatch"},
      {"tail cut short",
       {serve(), serve({{"cut_at", tail_len / 2}}), serve()},
       "range_response_mismatch"},
      {"tail too long", {serve(), serve({{"extra", 7}}), serve()}, "range_response_mismatch"},
      // A reset that overtakes the head is no answer at all: server_error then.
      {"tail reset",
       {serve(), serve({{"reset_at", 10}}), serve()},
       "range_response_mismatch|server_error"},
  };
  // In each case the first bad answer causes exactly one retry, and the following answer lets the
  // append finish.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    TraceRecorder trace;
    set_routes({{get, k.gets}}, {entry_});
    const auto got = install_or_update_archive(request());
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    EXPECT_EQ(got->build_kind, BuildKind::Appended);
    EXPECT_EQ(common::read_file(staging()).value(), grown_);
    const auto retries = trace.events("archive_update_retry");
    ASSERT_EQ(retries.size(), 1u);
    bool named = false;
    for (const auto& reason : split(k.reason, '|')) {
      // A case passes if the first retry names any of its listed reasons, which covers the reset
      // that may be read either way.
      named = named || retries[0] == "symbol=EURUSD reason=" + reason + " attempt=1 of=4";
    }
    EXPECT_TRUE(named) << retries[0];
    // Removing staging and sidecar keeps a case from resuming what the previous one left.
    std::filesystem::remove(staging());
    std::filesystem::remove(sidecar());
  }
}

// Every GET ignores the range, so all four attempts fail: three retry traces, one exhausted trace,
// nothing staged and the installed archive unchanged.
TEST_F(UpdateWorld, AHeadServedWholeFourTimesEndsTheUpdateAndLeavesNothing) {
  START_OR_SKIP();
  set_routes({{std::string("GET ") + kFile, {serve({{"ignore_range", true}})}}}, {entry_});
  const auto got = install_or_update_archive(request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ArchiveFetchError::update_failed(R::ServerIgnoredRange));
  EXPECT_EQ(gets().size(), 4u);
  EXPECT_EQ(trace_.events("archive_update_retry"),
            (std::vector<std::string>{"symbol=EURUSD reason=server_ignored_range attempt=1 of=4",
                                      "symbol=EURUSD reason=server_ignored_range attempt=2 of=4",
                                      "symbol=EURUSD reason=server_ignored_range attempt=3 of=4"}));
  EXPECT_EQ(
      trace_.events("archive_update_exhausted"),
      std::vector<std::string>{"symbol=EURUSD reason=server_ignored_range discarded_bytes=0"});
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
  // Each retry asked the server again for its validator and the catalogue for its entry.
  EXPECT_EQ(server_->requests_to("/manifest.json").size(), 3u);
  EXPECT_EQ(common::read_file(archive_path_).value(), installed_);
}

// Credential, access and rate-limit refusals are final: one GET and no retry trace.
TEST_F(UpdateWorld, RefusalsEndTheUpdateAtOnce) {
  START_OR_SKIP();
  struct Case {
    json answer;
    ArchiveFetchError error;
  };
  const std::vector<Case> cases = {
      {json{{"status", 401}}, ArchiveFetchError::credential_rejected()},
      {json{{"status", 403}, {"headers", header_list({{"x-zelk-gate", "volume"}})}},
       ArchiveFetchError::access_denied("volume")},
      {json{{"status", 429}, {"headers", header_list({{"retry-after", "60"}})}},
       ArchiveFetchError::rate_limited(60)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer.dump());
    SetUp();
    set_routes({{std::string("GET ") + kFile, {k.answer}}}, {entry_});
    TraceRecorder trace;
    // The server log spans all cases, so only the GETs added by this case are counted.
    const std::size_t before = gets().size();
    const auto got = install_or_update_archive(request());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), k.error);
    EXPECT_EQ(gets().size() - before, 1u);
    EXPECT_TRUE(trace.lines().empty());
  }
}

// With hour-long delays the update can only end by cancellation; the canceller polls up to 60
// seconds for the first retry trace, then raises the flag.
TEST_F(UpdateWorld, CancellingDuringARetryWaitKeepsAResumableStaging) {
  START_OR_SKIP();
  set_routes({{std::string("GET ") + kFile, {serve({{"ignore_range", true}})}}}, {entry_});
  auto r = request();
  r.policy.delays = {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && trace_.events("archive_update_retry").empty(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    archive_cancel_flag().store(true);
  });
  const auto got = install_or_update_archive(r);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  EXPECT_TRUE(std::filesystem::exists(staging()));
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  // Cancelling keeps the staging and a sidecar claiming zero bytes of the grown length, so a later
  // run can resume; no exhausted trace is written.
  EXPECT_EQ(*sc, whole_download_sidecar(grown_.size(), entry_.sha256, 0));
  EXPECT_TRUE(trace_.events("archive_update_exhausted").empty());
}

TEST_F(UpdateWorld, CancellingDuringTheTailRecordsOnlyBytesThatArrived) {
  START_OR_SKIP();
  // The server stalls for ten minutes halfway through the tail, so the transfer is still running
  // when cancelled.
  const std::uint64_t stall_at = (grown_.size() - installed_.size()) / 2;
  set_routes({{std::string("GET ") + kFile,
               {serve(), serve({{"stall_at", stall_at}, {"stall_seconds", 600}})}}},
             {entry_});
  std::thread canceller([&] {
    // Waits for the tail GET to begin, then 200 ms so some tail bytes arrive before cancelling.
    for (int i = 0; i < 3000 && gets().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    archive_cancel_flag().store(true);
  });
  const auto got = install_or_update_archive(request());
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  const std::uint64_t downloaded = sc->segments.at(0).downloaded;
  EXPECT_FALSE(sc->segments[0].done);
  // The copied installed bytes already count as downloaded, so the claim lies between the
  // installed length and the stall point.
  EXPECT_GE(downloaded, installed_.size());
  EXPECT_LE(downloaded, installed_.size() + stall_at);
  // Every byte the sidecar claims is the server's.
  const auto staged = common::read_file(staging()).value();
  EXPECT_TRUE(std::equal(staged.begin(), staged.begin() + downloaded, grown_.begin()));
}

// A stale entry whose size disagrees with the server head is settled by fetching the catalogue
// again and adopting its entry.
TEST_F(UpdateWorld, AHeadLengthThatDisagreesIsSettledWithTheCatalogue) {
  // The job still has the catalogue of a smaller version; the server already serves the grown one.
  const auto middle = make_archive(S, S + 7, {S, S + 2, S + 4, S + 7});
  const auto old_entry = entry_for("EURUSD", kFile, middle, S, S + 7);
  START_OR_SKIP();
  auto r = request();
  r.entry = old_entry;
  const auto got = install_or_update_archive(r);
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(got->replacement_entry, entry_);
  EXPECT_EQ(common::read_file(staging()).value(), grown_);

  // A catalogue that never agrees with the server ends the update.
  SetUp();
  // The catalogue keeps serving the stale entry, so every attempt disagrees and the update ends
  // with ServerError.
  set_routes({}, {old_entry});
  const std::size_t before = gets().size();
  const auto exhausted = install_or_update_archive(r);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), ArchiveFetchError::update_failed(R::ServerError));
  EXPECT_EQ(trace_.events("archive_update_exhausted"),
            std::vector<std::string>{"symbol=EURUSD reason=server_error discarded_bytes=0"});
  EXPECT_FALSE(std::filesystem::exists(staging()));
  // The disagreement is found before any range GET, so the GET count does not change.
  EXPECT_EQ(gets().size(), before);
}

// ---- start-year installs ----------------------------------------------------------------------

TEST_F(UpdateWorld, AStartYearInstallPlansFromTheServerHead) {
  // A server archive from 2023-12-01 with days in both years.
  const std::uint32_t first = S - 31;
  // first is 31 days before S, so the server archive holds days on both sides of S.
  grown_ = make_archive(first, S + 9, {first, first + 3, S + 2, S + 7});
  entry_ = entry_for("EURUSD", kFile, grown_, first, S + 9);
  START_OR_SKIP();
  auto r = request(false);
  r.start_year = 2024;
  const auto got = install_archive_from_start_day(r);
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(got->fetched_bytes, 42u);
  EXPECT_THAT(drivers_.calls, ElementsAre("fetch_archive_region"));
  // The head is fetched at the length reserved for the server archive's own first day, not for S.
  EXPECT_EQ(drivers_.head_size, archive::reserved_head_len(first));
  ASSERT_TRUE(drivers_.plan.has_value());
  // Start year 2024 makes the plan begin at day S.
  EXPECT_EQ(drivers_.plan->start_day, S);
  const auto g = gets();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].header("range"),
            "bytes=0-" + std::to_string(archive::reserved_head_len(first) - 1));
  EXPECT_EQ(g[0].header("if-range"), "\"b1\"");

  struct Case {
    std::string name;
    std::function<void(ArchiveInstallRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no first day", [](auto& q) { q.entry.first_day.reset(); },
       "manifest first_day missing: start-year install requires manifest first day"},
      {"a year past the archive", [](auto& q) { q.start_year = 2030; },
       "start year 2030 is later than the manifest last year; refusing to create anything"},
      {"cancelled", [](auto&) { archive_cancel_flag().store(true); }, "archive download cancelled"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto q = request(false);
    q.start_year = 2024;
    k.change(q);
    const auto e = install_archive_from_start_day(q);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(compose_fetch_failure_text(e.error()), k.error);
    // The cancel flag is cleared so the next case and the later request are not cancelled.
    archive_cancel_flag().store(false);
  }

  // A 503 on the head GET stops the region install with no retry.
  set_routes({{std::string("GET ") + kFile, {json{{"status", 503}}}}}, {entry_});
  auto q = request(false);
  q.start_year = 2024;
  EXPECT_EQ(install_archive_from_start_day(q).error().message,
            "archive region fetch abandoned: head range surprise");
}

// wait_retry_delay takes a 1-based attempt: attempt 3 uses the third delay of 1 ms and attempt 4
// has none. Once cancelled it returns false even when there is no delay and without waiting an
// hour on attempt 1.
TEST(RetryWait, ReturnsAtOnceWithoutADelayAndFalseOnceCancelled) {
  ArchiveStateGuard state;
  UpdateRetryPolicy policy;
  policy.delays = {std::chrono::hours(1), std::chrono::hours(1), 1ms};
  EXPECT_TRUE(wait_retry_delay(policy, 4));  // no delay after the third attempt
  EXPECT_TRUE(wait_retry_delay(policy, 3));
  archive_cancel_flag().store(true);
  EXPECT_FALSE(wait_retry_delay(policy, 1));
  EXPECT_FALSE(wait_retry_delay(policy, 4));
}

}  // namespace
}  // namespace velmora::download
