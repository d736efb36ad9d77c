/*
 * Checks the download bookkeeping helpers. The builders shape a sidecar, the per-transfer record
 * of segments, size and digest, for segmented, whole, region and seeded-rebuild downloads.
 * check_resume_sidecar decides whether a saved sidecar still fits the plan and the staging file.
 * reusable_stale_prefix decides whether the head of an older archive left in staging can be kept.
 * Further tests cover the shared sidecar writers of a parallel download and the progress
 * reporter's rate limit, driven by an injected clock.
 */
#include "download/bookkeeping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/tick_format.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

TEST(SidecarBuilders, ShapesOfEachTransfer) {
  const std::vector<PlannedRange> plan = {{0, 49}, {50, 99}};
  // Gives one SegmentState per planned range, each as {start, end, done, downloaded}, none done
  // and nothing downloaded yet.
  const auto seg = new_segmented_download(plan, 100, "d");
  EXPECT_EQ(seg.ranges, plan);
  EXPECT_THAT(seg.sidecar.segments,
              ElementsAre(SegmentState{0, 49, false, 0}, SegmentState{50, 99, false, 0}));
  EXPECT_EQ(seg.sidecar.bytes, 100u);
  EXPECT_EQ(seg.sidecar.segment_size, 100u);
  EXPECT_FALSE(seg.sidecar.start_day.has_value());

  // The single segment is marked done only when the downloaded count reaches the size: 40 of 100
  // stays open, and 100 of 100 is done.
  EXPECT_THAT(whole_download_sidecar(100, "d", 40).segments,
              ElementsAre(SegmentState{0, 100, false, 40}));
  EXPECT_THAT(whole_download_sidecar(100, "d", 100).segments,
              ElementsAre(SegmentState{0, 100, true, 100}));

  // A region sidecar records the start day and already-downloaded count, and leaves local_len,
  // local_mtime and fetched_bytes unset.
  const auto region = region_sidecar(500, "d", 19'000, 300);
  EXPECT_THAT(region.segments, ElementsAre(SegmentState{0, 500, false, 300}));
  EXPECT_EQ(region.start_day, 19'000u);
  EXPECT_FALSE(region.local_len || region.local_mtime || region.fetched_bytes);

  // The snapshot's length and mtime are copied only when a snapshot is given; fetched_bytes is set
  // in both cases.
  const auto seeded =
      seeded_rebuild_sidecar(500, "d", 19'000, 300, InstalledSnapshot{123, 1'700'000'000}, 77);
  EXPECT_EQ(seeded.local_len, 123u);
  EXPECT_EQ(seeded.local_mtime, 1'700'000'000);
  EXPECT_EQ(seeded.fetched_bytes, 77u);
  const auto unseeded = seeded_rebuild_sidecar(500, "d", 19'000, 300, std::nullopt, 77);
  EXPECT_FALSE(unseeded.local_len || unseeded.local_mtime);
  EXPECT_EQ(unseeded.fetched_bytes, 77u);
}

TEST(ResumeCheck, SegmentsMustMatchThePlanAndTheFileMustHoldThem) {
  const std::vector<PlannedRange> plan = {{0, 49}, {50, 99}};
  // Starts from a single-segment sidecar and swaps in the case's segments.
  auto sidecar = [](std::vector<SegmentState> s) {
    Sidecar sc = new_single_segment_sidecar(100, "d");
    sc.segments = std::move(s);
    return sc;
  };
  struct Case {
    std::string name;
    std::vector<SegmentState> segments;
    std::uint64_t staging_len;
    std::optional<std::vector<SegmentState>> result;
  };
  // A segment that has downloaded its range's size (50 for 0..49) within a 100-byte file is marked
  // done. A complete segment needs a file reaching its end, and 49 bytes is one short. An open
  // segment's bytes must also be inside the file: 50 + 10 needs 60 bytes, more than 59. Counts
  // above the range, done flags on short segments, and bounds or counts unlike the plan are
  // refused.
  const std::vector<Case> cases = {
      {"full first segment is marked done",
       {{0, 49, false, 50}, {50, 99, false, 10}},
       100,
       std::vector<SegmentState>{{0, 49, true, 50}, {50, 99, false, 10}}},
      {"complete segment but a short file",
       {{0, 49, false, 50}, {50, 99, false, 0}},
       49,
       std::nullopt},
      {"unfinished segment past the file",
       {{0, 49, true, 50}, {50, 99, false, 10}},
       59,
       std::nullopt},
      {"more than the range", {{0, 49, false, 51}, {50, 99, false, 0}}, 100, std::nullopt},
      {"done but short", {{0, 49, true, 20}, {50, 99, false, 0}}, 100, std::nullopt},
      {"other range", {{0, 48, false, 0}, {49, 99, false, 0}}, 100, std::nullopt},
      {"other count", {{0, 99, false, 0}}, 100, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = check_resume_sidecar(sidecar(k.segments), plan, k.staging_len);
    // nullopt means the sidecar cannot be resumed; otherwise the corrected segments must match.
    ASSERT_EQ(got.has_value(), k.result.has_value());
    if (got) {
      EXPECT_EQ(got->segments, *k.result);
    }
  }
}

TEST(StalePrefix, KeepsTheHeadOfAnOlderServerArchive) {
  TempDir dir("stale");
  const std::uint32_t s = kDay2024;
  // The old archive covers days s to s+5, and the new entry covers s to s+9 with the same start
  // day.
  const auto old_archive = make_archive(s, s + 5, {s, s + 3});
  const auto staging = dir.path() / "a.part";
  write_bytes(staging, old_archive);
  // head is the reserved head length for an archive starting on day s; the base sidecar claims
  // head + 10 bytes, a complete head plus 10 more.
  const std::uint64_t head = archive::reserved_head_len(s);
  ManifestEntry entry =
      entry_for("X", "x.zelk", make_archive(s, s + 9, {s, s + 3, s + 8}), s, s + 9);
  Sidecar base = whole_download_sidecar(old_archive.size(), "old-digest", head + 10);
  struct Case {
    std::string name;
    std::function<void(Sidecar&, ManifestEntry&)> change;
    bool reusable;
  };
  // Only the untouched base is reusable. Reuse needs a digest different from the entry's, no
  // region start_day and a size no larger than the new archive. It also needs one segment, a
  // complete head, a claim within the staging file, and a new archive whose first day matches the
  // old start.
  const std::vector<Case> cases = {
      {"older archive", [](Sidecar&, ManifestEntry&) {}, true},
      {"same digest is an ordinary resume",
       [&](Sidecar& sc, ManifestEntry& e) { sc.sha256 = e.sha256; }, false},
      {"region staging", [](Sidecar& sc, ManifestEntry&) { sc.start_day = 1; }, false},
      {"larger than the new archive", [](Sidecar& sc, ManifestEntry& e) { sc.bytes = e.bytes + 1; },
       false},
      {"two segments", [](Sidecar& sc, ManifestEntry&) { sc.segments.push_back(sc.segments[0]); },
       false},
      {"head not complete",
       [&](Sidecar& sc, ManifestEntry&) { sc.segments[0].downloaded = head - 1; }, false},
      {"claims more than the file",
       [&](Sidecar& sc, ManifestEntry&) { sc.segments[0].downloaded = old_archive.size() + 1; },
       false},
      {"new archive starts elsewhere",
       [&](Sidecar&, ManifestEntry& e) { e.first_day = date_of(s - 1); }, false},
      {"no first day", [&](Sidecar&, ManifestEntry& e) { e.first_day.reset(); }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Sidecar sc = base;
    ManifestEntry e = entry;
    k.change(sc, e);
    const auto got = reusable_stale_prefix(sc, e, staging, old_archive.size());
    EXPECT_EQ(got.has_value(), k.reusable);
    if (got) {
      // The prefix is reported as the start day together with the claimed length.
      EXPECT_EQ(*got, (StalePrefix{s, head + 10}));
    }
  }
  // With no sidecar there is nothing to reuse.
  EXPECT_FALSE(reusable_stale_prefix(std::nullopt, entry, staging, old_archive.size()));
  write_bytes(staging, {1, 2, 3});  // no archive header
  // Even the base sidecar is refused when the staging bytes are not an archive.
  EXPECT_FALSE(reusable_stale_prefix(base, entry, staging, 3));
}

TEST(SharedSidecar, CheckpointAndInterruptedUpdateWriteAfterTheFlushAndDropFailures) {
  TempDir dir("shared");
  const auto staging = dir.path() / "a.part";
  Sidecar initial = new_segmented_sidecar(100, "d", std::vector<PlannedRange>{{0, 49}, {50, 99}});
  // The shared state holds the staging path, sidecar path and sidecar, with sidecar_lock guarding
  // the sidecar.
  ParallelDownloadState state(staging, sidecar_path_of(staging), initial);
  checkpoint_shared_sidecar(state);  // no staging file: nothing may be written
  EXPECT_FALSE(std::filesystem::exists(state.sidecar_path));
  write_bytes(staging, std::vector<std::uint8_t>(100, 1));
  {
    // The sidecar is changed under its lock, as a concurrent segment worker would change it.
    std::lock_guard lock(state.sidecar_lock);
    state.sidecar.segments[0].downloaded = 30;
  }
  // With the staging file present, the checkpoint writes the sidecar and its 30 downloaded bytes.
  checkpoint_shared_sidecar(state);
  EXPECT_EQ(read_download_sidecar(state.sidecar_path)->segments[0].downloaded, 30u);

  ManifestEntry e;
  e.bytes = 100;
  e.sha256 = "abc";
  // The written sidecar equals a whole-download sidecar built from the entry's size and digest and
  // the 64 bytes given, which is not yet done.
  write_interrupted_update_sidecar(staging, e, 64);
  const auto interrupted = read_download_sidecar(sidecar_path_of(staging));
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(*interrupted, whole_download_sidecar(100, "abc", 64));
  write_interrupted_update_sidecar(dir.path() / "missing.part", e, 64);  // dropped quietly
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.part.json"));
}

TEST(ProgressReporter, AtMostOneReportPer250MsButAlwaysTheLast) {
  // The clock is injected, and the reporter counts its own creation as the last report, so a call
  // within 250 ms of creation is dropped.
  auto now = std::chrono::steady_clock::time_point{} + 10s;
  std::vector<DownloadProgress> seen;
  DownloadProgressReporter r(
      "EURUSD", [&](const DownloadProgress& p) { seen.push_back(p); }, [&] { return now; });
  report_progress(r, 10, 100, 1.5);  // too soon after the reporter was made
  now += 250ms;
  report_progress(r, 20, 100, 2.0);  // delivered
  now += 100ms;
  report_progress(r, 30, 100, 2.0);   // 100 ms later: dropped
  // Reports that reach or pass the total skip the gap check and also restart it.
  report_progress(r, 100, 100, 3.0);  // the last one always goes
  report_progress(r, 120, 100, 3.0);  // so does anything past the total
  now += 249ms;
  report_progress(r, 40, 100, 1.0);  // 249 ms after the last forward: dropped
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].symbol, "EURUSD");
  EXPECT_EQ(seen[0].downloaded, 20u);
  EXPECT_EQ(seen[0].bytes_per_second, 2.0);
  EXPECT_EQ(seen[1].downloaded, 100u);
  EXPECT_EQ(seen[2].downloaded, 120u);

  // With a total of 0 every report is forwarded.
  std::vector<DownloadProgress> zero;
  DownloadProgressReporter z(
      "X", [&](const DownloadProgress& p) { zero.push_back(p); }, [&] { return now; });
  // A total of 0 never holds a report back.
  report_progress(z, 0, 0, 0);
  report_progress(z, 0, 0, 0);
  EXPECT_EQ(zero.size(), 2u);
}

}  // namespace
}  // namespace velmora::download
