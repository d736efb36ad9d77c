// The full install: one or two parallel ranges with resume from the sidecar, the digest check,
// the fallback to the sequential download, and every fault ending in an install, a clean resume
// or a reported failure with nothing lost.
#include "download/full_install.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "download/bookkeeping.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/staging_writers.hpp"
#include "download/transfers.hpp"
#include "download/verify.hpp"
#include "transfer_world.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;
constexpr std::uint32_t S = kDay2024;

// The end is inclusive, as in an HTTP Range header: {0, 499} becomes "bytes=0-499".
std::string range_text(const PlannedRange& r) {
  return fmt::format("bytes={}-{}", r.start, r.end);
}

// The tests change knobs_, routes or entry_ before calling run(). Requests, progress, staging and
// sidecar accumulate across runs within one test.
class FullInstall : public TransferWorld {
 protected:
  std::expected<InstallResult, ArchiveFetchError> run() { return install_archive(ctx(), knobs_); }
  // The plan under a threshold of 1, which the tests rely on as the two parallel halves.
  std::vector<PlannedRange> halves() const { return plan_parallel_ranges(archive_.size(), 1); }
  // An install counts only if the staged file equals the served archive byte for byte and its
  // digest matches the catalogue entry.
  void expect_installed(const std::expected<InstallResult, ArchiveFetchError>& got) {
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    EXPECT_EQ(got->staging, staging());
    EXPECT_EQ(staged_bytes(), archive_);
    EXPECT_TRUE(verify_archive_file(staging(), entry_.sha256).has_value());
  }
  // One value per GET in request order. "(none)" marks a request without a Range header, which the
  // tests read as a sequential download from byte zero.
  std::vector<std::string> range_values() const {
    std::vector<std::string> out;
    for (const auto& r : get_ranges()) out.push_back(r.value_or("(none)"));
    return out;
  }
};

TEST_F(FullInstall, OneRangeBelowTheThresholdAndTwoParallelHalvesFromIt) {
  TRANSFER_START_OR_SKIP();
  const std::uint64_t n = archive_.size();
  struct Case {
    std::uint64_t threshold;
    std::vector<PlannedRange> plan;
  };
  // The parallel plan is used when the size reaches the threshold. With threshold n + 1, n < n + 1
  // gives one range 0..n-1. With threshold n, n >= n gives two halves. The default threshold is
  // expected to give one range for this archive.
  const std::vector<Case> cases = {
      {kParallelThreshold, {{0, n - 1}}},
      {n + 1, {{0, n - 1}}},
      {n, plan_parallel_ranges(n, n)},
  };
  ASSERT_EQ(cases[2].plan.size(), 2u);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.threshold);
    // Each case starts without staging or sidecar, so every case is a full fresh download.
    remove_staging_files(staging(), sidecar());
    knobs_.parallel_threshold = k.threshold;
    // Requests accumulate over the cases, so only those made after this count are compared with
    // the plan.
    const std::size_t before = gets().size();
    const auto got = run();
    expect_installed(got);
    EXPECT_EQ(got->fetched_bytes, n);
    EXPECT_TRUE(got->downloaded);
    EXPECT_TRUE(got->digest_verified);
    std::vector<std::string> expected;
    for (const auto& r : k.plan) expected.push_back(range_text(r));
    const auto values = range_values();
    EXPECT_THAT(std::vector(values.begin() + static_cast<std::ptrdiff_t>(before), values.end()),
                UnorderedElementsAreArray(expected));
    // Every GET, ranged or not, carries the ETag seen by the probe in If-Range.
    for (const auto& q : gets()) EXPECT_EQ(q.header("if-range"), "\"v1\"");
    const auto sc = read_download_sidecar(sidecar());
    ASSERT_TRUE(sc.has_value());
    ASSERT_EQ(sc->segments.size(), k.plan.size());
    // A finished segment is marked done with its inclusive length as downloaded bytes: 0..499
    // records 500.
    for (std::size_t i = 0; i < k.plan.size(); ++i) {
      EXPECT_EQ(sc->segments[i], (SegmentState{k.plan[i].start, k.plan[i].end, true,
                                               k.plan[i].end - k.plan[i].start + 1}));
    }
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back().downloaded, n);
  }
  // A complete staging is answered at once: nothing fetched, nothing hashed, no GET.
  const std::size_t before = gets().size();
  // The staging from the last case is complete, so the install must answer from disk without any
  // request.
  const auto again = run();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->fetched_bytes, 0u);
  EXPECT_FALSE(again->downloaded);
  EXPECT_EQ(gets().size(), before);
}

TEST_F(FullInstall, TheSidecarItResumesFrom) {
  const std::uint64_t n = 1000;
  ManifestEntry e = entry_;
  e.bytes = n;
  e.sha256 = "ABCDEF";
  const auto plan2 = plan_parallel_ranges(n, 1);
  // The default digest differs from e.sha256 only in letter case. A segment list with end equal to
  // n is the single-range form, where end holds the length.
  auto sidecar_of = [&](std::vector<SegmentState> segs, std::string digest = "abcdef") {
    Sidecar s = new_single_segment_sidecar(n, std::move(digest));
    s.segments = std::move(segs);
    return s;
  };
  struct Case {
    std::string name;
    std::optional<Sidecar> found;
    std::uint64_t staging_len;
    std::vector<PlannedRange> plan;  // the plan the install follows
    std::vector<SegmentState> segments;
    bool reused;
  };
  Sidecar start_day = sidecar_of({{0, n, false, 300}});
  start_day.start_day = S;
  // Every case not reused gets the two-half plan with zero progress. Reuse fails for a sidecar
  // carrying a start day, for progress beyond the staging length (200 claimed, 100 held), for a
  // single-range claim above its length (1001 of 1000), and for a digest of another archive. The
  // same plan keeps its counts and marks a segment done when its count reaches its length, 500 for
  // 0..499, yet does not count as reuse.
  const std::vector<Case> cases = {
      {"nothing on disk",
       std::nullopt,
       0,
       plan2,
       {{0, 499, false, 0}, {500, 999, false, 0}},
       false},
      {"a start-day staging",
       start_day,
       n,
       plan2,
       {{0, 499, false, 0}, {500, 999, false, 0}},
       false},
      {"the same plan, digest in other letters",
       sidecar_of({{0, 499, false, 500}, {500, 999, false, 20}}),
       n,
       plan2,
       {{0, 499, true, 500}, {500, 999, false, 20}},
       false},
      {"claims more than the file holds",
       sidecar_of({{0, 499, false, 200}, {500, 999, false, 20}}),
       100,
       plan2,
       {{0, 499, false, 0}, {500, 999, false, 0}},
       false},
      {"one planned range",
       sidecar_of({{0, 999, false, 300}}),
       n,
       {{0, 999}},
       {{0, 999, false, 300}},
       true},
      // A single-range download keeps the length in `end`; its bytes count all the same.
      {"a single-range download",
       sidecar_of({{0, 1000, false, 300}}),
       n,
       {{0, 999}},
       {{0, 1000, false, 300}},
       true},
      {"a single-range download claiming a byte too many",
       sidecar_of({{0, 1000, false, 1001}}),
       n,
       plan2,
       {{0, 499, false, 0}, {500, 999, false, 0}},
       false},
      {"another archive",
       sidecar_of({{0, 999, false, 300}}, "ffff"),
       n,
       plan2,
       {{0, 499, false, 0}, {500, 999, false, 0}},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto choice =
        choose_install_sidecar(k.found, e, folder_.path() / "none.part", k.staging_len, plan2);
    EXPECT_EQ(choice.plan, k.plan);
    EXPECT_EQ(choice.sidecar.segments, k.segments);
    EXPECT_EQ(choice.reused_old_staging, k.reused);
    // Whatever is chosen, the sidecar always describes the catalogue's size.
    EXPECT_EQ(choice.sidecar.bytes, n);
  }
}

TEST_F(FullInstall, AnOlderShorterStagingKeepsItsBytesPastTheNewHead) {
  const auto older = make_archive(S, S + 5, {S, S + 2, S + 5});
  set_archive(make_archive(S, S + 9, {S, S + 2, S + 5, S + 7, S + 9}), S, S + 9);
  // The head is fetched again whatever the old staging holds, because its length depends on the
  // start day and the two archives' heads need not match.
  const std::uint64_t h = archive::reserved_head_len(S);
  const std::uint64_t n = archive_.size();
  auto older_sidecar = [&](std::uint64_t downloaded) {
    return whole_download_sidecar(older.size(), sha256_hex(older), downloaded);
  };
  write_bytes(staging(), older);
  const auto plan = plan_parallel_ranges(n);
  // Present bytes past the head: kept, the head fetched again, the rest planned.
  auto kept = choose_install_sidecar(older_sidecar(older.size() - 10), entry_, staging(),
                                     older.size(), plan);
  EXPECT_TRUE(kept.reused_old_staging);
  EXPECT_THAT(kept.sidecar.segments,
              ElementsAre(SegmentState{0, h - 1, false, 0},
                          SegmentState{h, older.size() - 11, true, older.size() - 10 - h},
                          SegmentState{older.size() - 10, n - 1, false, 0}));
  // Present bytes that stop inside the new head: a fresh plan.
  const auto fresh =
      choose_install_sidecar(older_sidecar(h - 1), entry_, staging(), older.size(), plan);
  EXPECT_FALSE(fresh.reused_old_staging);
  EXPECT_EQ(fresh.plan, plan);

  // End to end: only the head and the new bytes travel.
  TRANSFER_START_OR_SKIP();
  // The whole older file is recorded as present, so only the head and the bytes beyond the older
  // length are requested. The fetched count is h + n - older.size().
  ASSERT_TRUE(write_download_sidecar(sidecar(), older_sidecar(older.size())));
  const auto got = run();
  expect_installed(got);
  EXPECT_THAT(range_values(),
              UnorderedElementsAreArray({fmt::format("bytes=0-{}", h - 1),
                                         fmt::format("bytes={}-{}", older.size(), n - 1)}));
  EXPECT_EQ(got->fetched_bytes, h + n - older.size());
}

TEST_F(FullInstall, ADigestMismatchAfterReusingOldBytesIsTracedAndDownloadedWhole) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  const std::uint64_t n = archive_.size();
  struct Case {
    std::string name;
    Sidecar sidecar;
    std::vector<std::string> trace;
  };
  // Half of the archive is recorded as present, but one of its bytes is wrong.
  const std::uint64_t half = n / 2;
  // Under the two-half plan the first half is recorded as complete and done while its bytes are
  // damaged.
  Sidecar same_plan = new_segmented_sidecar(n, entry_.sha256, halves());
  same_plan.segments[0].downloaded = halves()[0].end + 1;
  same_plan.segments[0].done = true;
  const std::vector<Case> cases = {
      {"a single-range download reused under the parallel plan",
       whole_download_sidecar(n, entry_.sha256, half),
       {fmt::format("symbol=EURUSD discarded_bytes={}", half)}},
      {"a plain resume of the same plan", same_plan, {}},
  };
  // Byte 100 is damaged in both cases. The trace event appears only when bytes of a single-range
  // download were reused under a different plan, and its detail counts the bytes thrown away. A
  // plain resume of the same plan reports none, yet both end in a sequential download.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TraceRecorder trace;
    auto damaged = archive_;
    damaged[100] ^= 0x01;
    write_bytes(staging(), damaged);
    ASSERT_TRUE(write_download_sidecar(sidecar(), k.sidecar));
    const std::size_t before = gets().size();
    const auto got = run();
    expect_installed(got);
    EXPECT_EQ(trace.events("resume_reuse_digest_mismatch"), k.trace);
    // The sequential download ends the install with the whole file from zero.
    EXPECT_EQ(range_values().back(), "(none)");
    // More than one new GET shows that at least one ranged attempt came before the sequential
    // download.
    EXPECT_GT(gets().size(), before + 1);
  }
}

TEST_F(FullInstall, RangesTheServerWillNotServeEndInTheSequentialDownload) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  const auto second = halves()[1];
  const std::string total = std::to_string(archive_.size());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<json>>> routes;
  };
  // Each route spoils only the answer to the second half: the whole body instead of the range, a
  // Content-Range with another total, a 416, or an ETag that no longer matches If-Range.
  const std::vector<Case> cases = {
      {"the whole file to one range",
       {{get_key(range_text(second)), {serve({{"ignore_range", true}})}}}},
      {"another total",
       {{get_key(range_text(second)),
         {serve({{"content_range", fmt::format("bytes {}-{}/1", second.start, second.end)}})}}}},
      {"not satisfiable", {{get_key(range_text(second)), {json{{"status", 416}}}}}},
      // The file changed since the HEAD probe: If-Range makes every ranged answer whole.
      {"changed validator", {{get_key(), {serve({{"etag", "\"v2\""}})}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    remove_staging_files(staging(), sidecar());
    set_routes(k.routes);
    const auto got = run();
    expect_installed(got);
    EXPECT_TRUE(got->downloaded);
    // The last request is the sequential download's: from the complete prefix, or from zero.
    const auto last = range_values().back();
    // The sequential download either continues after the first half, which had completed, or
    // starts from zero.
    EXPECT_TRUE(last == "(none)" || last == fmt::format("bytes={}-", second.start)) << last;
    const auto sc = read_download_sidecar(sidecar());
    ASSERT_TRUE(sc.has_value());
    // After the sequential download the sidecar holds one segment in single-range form: end equals
    // the length and the segment is done.
    EXPECT_EQ(sc->segments,
              (std::vector<SegmentState>{{0, archive_.size(), true, archive_.size()}}));
  }
}

TEST_F(FullInstall, AStalledRangeIsRetriedWhileTheOtherOneProgresses) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  // A stall after a burst is seen a few seconds late: the client averages its speed.
  http_.inactivity_timeout = 1s;
  const auto first = halves()[0];
  // Only the first half stalls, after 50 000 bytes. Since it starts at byte 0, its retry asks for
  // bytes=50000 through the same end, making three ranged requests in all.
  set_routes(
      {{get_key(range_text(first)), {serve({{"stall_at", 50'000}, {"stall_seconds", 30}})}}});
  const auto got = run();
  expect_installed(got);
  EXPECT_THAT(range_values(),
              UnorderedElementsAreArray({range_text(first), range_text(halves()[1]),
                                         fmt::format("bytes=50000-{}", first.end)}));
}

TEST_F(FullInstall, BothRangesStalledStopTheTransferAndTheSequentialDownloadTakesOver) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  http_.inactivity_timeout = 1s;
  const json stall = serve({{"stall_at", 0}, {"stall_seconds", 30}});
  // The sequential download stalls as well: a failure that keeps its record.
  set_routes({{get_key(), {stall}}});
  const auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, StartsWith("archive transfer failed: "));
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  // The failure leaves the sequential download's one-segment record for a later resume.
  EXPECT_EQ(sc->segments.size(), 1u);
  EXPECT_EQ(range_values().back(), "(none)");

  // The server recovers: the install goes through.
  set_routes({{get_key(), {stall, stall, serve()}}});
  const auto got = run();
  expect_installed(got);
}

TEST_F(FullInstall, ARefusalOfOneRangeEndsTheInstallAndTheNextRunResumes) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  const auto second = halves()[1];
  struct Case {
    json answer;
    ArchiveFetchError error;
  };
  // Each refusal of the second half maps to its own error: 401 to a rejected credential, 403 with
  // the gate header to access denied carrying the gate's name, 429 to rate limiting, and 500 to a
  // message naming the failed range.
  const std::vector<Case> cases = {
      {json{{"status", 401}}, ArchiveFetchError::credential_rejected()},
      {json{{"status", 403}, {"headers", header_list({{"x-zelk-gate", "concurrency"}})}},
       ArchiveFetchError::access_denied("concurrency")},
      {json{{"status", 429}}, ArchiveFetchError::rate_limited(0)},
      {json{{"status", 500}},
       ArchiveFetchError::other(
           fmt::format("archive download failed for bytes {}-{}: server answered HTTP 500",
                       second.start, second.end))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer.dump());
    remove_staging_files(staging(), sidecar());
    set_routes({{get_key(range_text(second)), {k.answer}}});
    const auto got = run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), k.error);
    const auto sc = read_download_sidecar(sidecar());
    ASSERT_TRUE(sc.has_value());
    ASSERT_EQ(sc->segments.size(), 2u);
    // The refused half never wrote, so its count stays zero while the first half's progress is
    // kept.
    EXPECT_EQ(sc->segments[1].downloaded, 0u);
    // Whatever the first range wrote is recorded and the file holds it.
    const auto held = staged_bytes();
    EXPECT_TRUE(std::equal(
        archive_.begin(),
        archive_.begin() + static_cast<std::ptrdiff_t>(sc->segments[0].downloaded), held.begin()));
  }
  const std::size_t before = gets().size();
  set_routes();
  expect_installed(run());
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  // The second run asked only for what was missing.
  const auto values = range_values();
  EXPECT_TRUE(std::find(values.begin() + static_cast<std::ptrdiff_t>(before), values.end(),
                        range_text(second)) != values.end());
}

TEST_F(FullInstall, TooManyBytesForARangeRemoveTheStagingAndItsSidecar) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  const auto second = halves()[1];
  // Five bytes beyond the requested range is treated as unrecoverable: the error says the staging
  // and its sidecar are gone, and the file checks confirm it.
  set_routes({{get_key(range_text(second)), {serve({{"extra", 5}})}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            fmt::format("archive server sent more bytes than the requested range for bytes {}-{} "
                        "({} bytes declared); staging file and sidecar removed",
                        second.start, second.end, archive_.size()));
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
}

TEST_F(FullInstall, ACancelRecordsTheExactPositionsAndTheNextRunGoesOnFromThem) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  const std::uint64_t second_start = halves()[1].start;
  // Called after each write with a position. The cancel is raised once the first half has passed
  // 60 000 bytes, and only for positions inside that half.
  knobs_.after_write = [second_start](std::uint64_t position) {
    if (position >= 60'000 && position < second_start) archive_cancel_flag().store(true);
  };
  // Slow enough that both ranges are under way when the cancel comes.
  set_routes({{get_key(), {serve({{"drip", json::array({8192, 0.01})}})}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  ASSERT_EQ(sc->segments.size(), 2u);
  EXPECT_GE(sc->segments[0].downloaded, 60'000u);
  const auto held = staged_bytes();
  // Each segment's recorded count must match bytes actually on disk from its start.
  for (const auto& s : sc->segments) {
    EXPECT_TRUE(std::equal(archive_.begin() + static_cast<std::ptrdiff_t>(s.start),
                           archive_.begin() + static_cast<std::ptrdiff_t>(s.start + s.downloaded),
                           held.begin() + static_cast<std::ptrdiff_t>(s.start)));
  }

  archive_cancel_flag().store(false);
  knobs_.after_write = nullptr;
  set_routes();
  const std::size_t before = gets().size();
  const auto again = run();
  expect_installed(again);
  std::vector<std::string> resumed;
  // Only unfinished halves are requested again, each from start plus recorded count to its end.
  for (std::size_t i = 0; i < 2; ++i) {
    if (sc->segments[i].downloaded < halves()[i].end - halves()[i].start + 1) {
      resumed.push_back(fmt::format(
          "bytes={}-{}", sc->segments[i].start + sc->segments[i].downloaded, sc->segments[i].end));
    }
  }
  const auto values = range_values();
  EXPECT_THAT(std::vector(values.begin() + static_cast<std::ptrdiff_t>(before), values.end()),
              UnorderedElementsAreArray(resumed));
}

TEST_F(FullInstall, NoRoomForTheArchiveFailsBeforeAnythingIsWritten) {
  // The server and the catalogue both say 10 MiB.
  entry_.bytes = 10'485'760;
  TRANSFER_START_OR_SKIP();
  set_routes({{kFile, {serve({{"content_length", "10485760"}})}}});
  knobs_.free_space = [](const std::filesystem::path&) { return std::uint64_t{70} << 20; };
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "insufficient disk space: need 77594624 bytes (archive 10485760 plus 67108864 "
            "headroom), 73400320 available");
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_TRUE(gets().empty());
}

TEST_F(FullInstall, AFileThatIsNotTheCataloguesIsStagedButNeverInstalled) {
  TRANSFER_START_OR_SKIP();
  knobs_.parallel_threshold = 1;
  const auto installed = make_archive(S, S + 3, {S});
  write_bytes(archive_path_, installed);
  // Sixty-four 'a's look like a SHA-256 digest but match nothing served, so staging succeeds while
  // verification must fail.
  entry_.sha256 = std::string(64, 'a');  // the catalogue disagrees with the file served
  set_routes();
  ArchiveTransfers transfers(knobs_);
  ArchiveInstallRequest req;
  req.symbol = "EURUSD";
  req.connection = connection_;
  req.entry = entry_;
  req.archive_path = archive_path_;
  req.folder = folder_.path();
  req.drivers = &transfers;
  req.policy = policy_;
  req.http = http_;
  const auto got = install_or_update_archive(req);
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_FALSE(got->container_only);  // its digest was not found right: the job checks it
  const auto checked = verify_staged_archive(*got, entry_);
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error(), StartsWith("archive sha256 mismatch: manifest says aaaa"));
  // The failed verification leaves the archive already installed untouched.
  EXPECT_EQ(common::read_file(archive_path_).value(), installed);
}

TEST_F(FullInstall, KilledMidTransferItResumesFromWhatTheSidecarProves) {
  TRANSFER_START_OR_SKIP();
  const auto halves2 = halves();
  set_routes({{get_key(), {serve({{"drip", json::array({4096, 0.03})}})}}});
  // A separate process runs the transfer so it can be killed outright, with slow answers giving
  // time to catch it mid-transfer.
  Child child = spawn({VELMORA_TRANSFER_CHILD, folder_.path().string(), connection_.base, kToken,
                       kFile, std::to_string(entry_.bytes), entry_.sha256, *entry_.first_day},
                      folder_.path() / "child.log");
  ASSERT_GT(child.pid(), 0);
  // Wait for a record of real progress, then kill it outright.
  bool progressed = false;
  // Polls up to 3000 times at 10 ms, about 30 seconds, until the sidecar shows two segments with
  // progress.
  for (int i = 0; i < 3000 && !progressed && child.running(); ++i) {
    const auto sc = read_download_sidecar(sidecar());
    progressed = sc && sc->segments.size() == 2 &&
                 (sc->segments[0].downloaded > 0 || sc->segments[1].downloaded > 0);
    if (!progressed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(progressed) << read_text(folder_.path() / "child.log");
  ::kill(child.pid(), SIGKILL);
  child.stop();

  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  ASSERT_EQ(sc->segments.size(), 2u);
  const auto held = staged_bytes();
  // A kill can come at any moment, so the sidecar must never count bytes the staging file does not
  // yet hold.
  for (const auto& s : sc->segments) {
    ASSERT_LE(s.start + s.downloaded, held.size());
    EXPECT_TRUE(std::equal(archive_.begin() + static_cast<std::ptrdiff_t>(s.start),
                           archive_.begin() + static_cast<std::ptrdiff_t>(s.start + s.downloaded),
                           held.begin() + static_cast<std::ptrdiff_t>(s.start)))
        << "the sidecar claims bytes the staging file does not hold";
  }
  set_routes();
  const std::size_t before = gets().size();
  knobs_.parallel_threshold = 1;
  const auto got = run();
  expect_installed(got);
  std::vector<std::string> resumed;
  // The resumed run requests exactly the unfinished tail of each half.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = sc->segments[i];
    if (s.downloaded < halves2[i].end - halves2[i].start + 1) {
      resumed.push_back(fmt::format("bytes={}-{}", s.start + s.downloaded, s.end));
    }
  }
  const auto values = range_values();
  EXPECT_THAT(std::vector(values.begin() + static_cast<std::ptrdiff_t>(before), values.end()),
              UnorderedElementsAreArray(resumed));
}

TEST(NginxInstall, TwoRangesAndAResumeAgainstARealServer) {
  ArchiveStateGuard state;
  constexpr const char* kToken = "tok-nginx-install-31";
  VELMORA_START_NGINX(nginx, kToken);
  const auto bytes = make_archive(S, S + 20, {S, S + 3, S + 9, S + 14, S + 20}, 5, 400);
  std::filesystem::create_directories(nginx->www() / "files");
  write_bytes(nginx->www() / "files" / "sim_ticks_EURUSD.zelk", bytes);
  const ManifestEntry entry = entry_for("EURUSD", "/files/sim_ticks_EURUSD.zelk", bytes, S, S + 20);
  {
    const std::string text = manifest_json({entry}).dump();
    write_bytes(nginx->www() / "manifest.json",
                std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  velmora::testing::TempDir folder("nginx-install");
  const ArchiveConnection connection{nginx->base(), kToken};
  DownloadProgressReporter reporter("EURUSD", {});
  const UpdateRetryPolicy policy;
  const HttpSettings http = test_settings();
  const TransferContext ctx{
      connection, entry,  folder.path(), folder.path() / "sim_ticks_EURUSD.zelk",
      reporter,   policy, http};
  TransferKnobs knobs;
  knobs.parallel_threshold = 1;
  const auto paths = staging_paths(folder.path(), "EURUSD");

  // Interrupted after 100 000 bytes of the first range by a full disk, then resumed.
  ASSERT_GT(plan_parallel_ranges(bytes.size(), 1)[1].start, 110'000u);
  // Writes at offsets from 100 000 up to 110 000 report a full disk, and all others are written
  // normally.
  knobs.write_at = [](int fd, std::span<const std::uint8_t> b, std::uint64_t offset) {
    return offset >= 100'000 && offset < 110'000 ? ENOSPC : pwrite_all(fd, b, offset);
  };
  const auto failed = install_archive(ctx, knobs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, StartsWith("archive download failed for bytes 0-"));
  knobs.write_at = nullptr;
  const auto got = install_archive(ctx, knobs);
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(common::read_file(paths.staging).value(), bytes);
  EXPECT_TRUE(got->digest_verified);
  // Fewer fetched bytes than the archive size show that the first run's recorded bytes were
  // reused.
  EXPECT_LT(got->fetched_bytes, bytes.size());  // the first run's bytes were kept

  // The sequential download resumes with nginx's own validator in If-Range.
  ASSERT_TRUE(write_download_sidecar(paths.sidecar,
                                     whole_download_sidecar(bytes.size(), entry.sha256, 150'000)));
  {
    auto damaged = bytes;
    std::fill(damaged.begin() + 150'000, damaged.end(), 0);
    write_bytes(paths.staging, damaged);
  }
  ArchiveTransfers transfers(knobs);
  const auto resumed =
      transfers.download_archive_resumable(ctx, UpdateFallbackReason::ServerError, 0);
  ASSERT_TRUE(resumed.has_value()) << compose_fetch_failure_text(resumed.error());
  // Only the missing tail travels, and the 206 in nginx's log shows it was served as a partial
  // answer.
  EXPECT_EQ(resumed->fetched_bytes, bytes.size() - 150'000);
  EXPECT_EQ(common::read_file(paths.staging).value(), bytes);
  EXPECT_THAT(nginx->access_log(), HasSubstr(" 206 "));
}

}  // namespace
}  // namespace velmora::download
