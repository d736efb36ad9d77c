/*
 * Tests the staging layer of a download: the file names made from a symbol, the sidecar's JSON
 * form and its strict reader, the sidecar's commit through a temporary file, the order of syncing
 * the staging file before its sidecar, a parallel download's per-segment records, resizing and
 * removing staging files, the disk-headroom arithmetic, raw day-index reads and the planning of
 * parallel byte ranges. Each test works in its own TempDir, so the paths it builds never collide
 * with another test's. Where a case is picked, the numbers it checks are traced below.
 */
#include "download/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::TempDir;

// The truncating open means an empty string leaves an empty file rather than the old contents,
// which the "empty" sidecar case relies on.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// staging_paths upper-cases the symbol as well as sanitizing it, while sanitize_archive_symbol
// alone keeps the case, as the "xau.Usd-1_b" check shows. Letters, digits, '.', '-' and '_' pass
// through, and '/' and space become '_'.
TEST(StagingNames, FromTheSanitizedSymbol) {
  const auto p = staging_paths("/ws", "EUR/USD");
  EXPECT_EQ(p.archive, "/ws/sim_ticks_EUR_USD.zelk");
  EXPECT_EQ(p.staging, "/ws/sim_ticks_EUR_USD.zelk.part");
  EXPECT_EQ(p.sidecar, "/ws/sim_ticks_EUR_USD.zelk.part.json");
  // The letter case of the catalogue's spelling does not reach the names.
  EXPECT_EQ(staging_paths("/ws", "eurUsd").staging, "/ws/sim_ticks_EURUSD.zelk.part");
  EXPECT_EQ(sanitize_archive_symbol("xau.Usd-1_b"), "xau.Usd-1_b");
  // The multi-byte UTF-8 sequence turns into a single '_', and so does the space, so each
  // character counts once however many bytes it takes.
  EXPECT_EQ(sanitize_archive_symbol("\xe2\x82\xac"
                                    "UR US"),
            "_UR_US");  // one '_' per character
  // The literal is split so that 'b' is not read as part of the \xff hex escape. A lone invalid
  // byte also gives one '_'.
  EXPECT_EQ(sanitize_archive_symbol("a\xff"
                                    "b"),
            "a_b");
}

// The compact form has no spaces and a fixed key order, and it writes the four optional fields as
// null when they are unset. The same bytes must read back equal to the struct.
TEST(Sidecar, WrittenCompactWithEveryKeyAndReadBack) {
  TempDir dir("sidecar");
  const auto path = dir.path() / "s.json";
  const Sidecar fresh = new_single_segment_sidecar(1000, "abc");
  EXPECT_EQ(sidecar_json(fresh),
            R"({"bytes":1000,"sha256":"abc","segment_size":1000,)"
            R"("segments":[{"start":0,"end":1000,"done":false,"downloaded":0}],)"
            R"("start_day":null,"local_len":null,"local_mtime":null,"fetched_bytes":null})");
  ASSERT_TRUE(write_download_sidecar(path, fresh).has_value());
  EXPECT_EQ(read_download_sidecar(path), fresh);
  // A successful write leaves no .tmp file behind, because the temporary file is renamed into
  // place.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.json.tmp"));

  // Every optional field is set, including a negative mtime, and a second segment is added, so
  // that all of them must survive the round trip.
  Sidecar full = fresh;
  full.start_day = 19'000;
  full.local_len = 123;
  full.local_mtime = -5;
  full.fetched_bytes = 77;
  full.segments.push_back(SegmentState{1001, 2000, true, 1000});
  ASSERT_TRUE(write_download_sidecar(path, full).has_value());
  EXPECT_EQ(read_download_sidecar(path), full);
}

// The reader accepts only a well-formed record. Optional keys may be missing and unknown keys are
// ignored. A missing required key, a repeated key, a segment without a field, a wrong type,
// trailing text, an empty file, an oversized file and a missing file all read as none.
TEST(Sidecar, AnythingButAValidSidecarReadsAsNone) {
  TempDir dir("sidecar");
  const std::string seg = R"([{"start":0,"end":10,"done":false,"downloaded":3}])";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool readable;
  };
  const std::vector<Case> cases = {
      {"optional keys absent",
       R"({"bytes":10,"sha256":"d","segment_size":10,"segments":)" + seg + "}", true},
      {"unknown keys",
       R"({"x":1,"bytes":10,"sha256":"d","segment_size":10,"segments":)" + seg + "}", true},
      {"no segment_size", R"({"bytes":10,"sha256":"d","segments":)" + seg + "}", false},
      {"repeated key",
       R"({"bytes":10,"bytes":10,"sha256":"d","segment_size":10,"segments":)" + seg + "}", false},
      {"segment without done",
       R"({"bytes":10,"sha256":"d","segment_size":10,"segments":[{"start":0,"end":10,"downloaded":3}]})",
       false},
      {"string bytes", R"({"bytes":"10","sha256":"d","segment_size":10,"segments":)" + seg + "}",
       false},
      {"trailing text", R"({"bytes":10,"sha256":"d","segment_size":10,"segments":)" + seg + "} x",
       false},
      {"empty", "", false},
      {"too large", std::string(kMaxSidecarBytes + 1, ' '), false},
      {"no file", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto path = dir.path() / "s.json";
    // The file is removed before each case so that the previous case's file cannot linger into the
    // "no file" case.
    std::filesystem::remove(path);
    if (k.text) write_text(path, *k.text);
    const auto got = read_download_sidecar(path);
    EXPECT_EQ(got.has_value(), k.readable);
    if (got) {
      // When the optional keys are absent, they read back as unset rather than as zero.
      EXPECT_FALSE(got->start_day || got->local_len || got->local_mtime || got->fetched_bytes);
    }
  }
}

// The temporary file is written first and then renamed. When the rename fails, the .tmp file is
// left in place; the next successful write replaces it and leaves none.
TEST(Sidecar, AFailedCommitKeepsTheTemporaryFileAndTheNextWriteReplacesBoth) {
  TempDir dir("sidecar");
  const auto path = dir.path() / "s.json";
  // A folder in the sidecar's place makes the rename fail.
  std::filesystem::create_directories(path / "inside");
  const auto failed = write_download_sidecar(path, new_single_segment_sidecar(5, "d"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("cannot commit sidecar: "));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "s.json.tmp"));
  std::filesystem::remove_all(path);
  ASSERT_TRUE(write_download_sidecar(path, new_single_segment_sidecar(6, "d")).has_value());
  EXPECT_EQ(read_download_sidecar(path)->bytes, 6u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.json.tmp"));

  // With no parent folder, the temporary file cannot even be created, so the error comes from
  // writing and carries the OS text for ENOENT.
  const auto nowhere =
      write_download_sidecar(dir.path() / "missing" / "s.json", new_single_segment_sidecar(5, "d"));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_THAT(nowhere.error(), StartsWith("cannot write sidecar: No such file or directory"));
}

// The staging file is synced before the sidecar is written. When that sync fails, no sidecar
// appears, so a sidecar never records bytes that were not flushed.
TEST(Sidecar, IsWrittenOnlyAfterItsStagingFileWasFlushed) {
  TempDir dir("sidecar");
  const auto staging = dir.path() / "a.part";
  const auto sidecar = sidecar_path_of(staging);
  const auto missing =
      sync_staging_and_write_sidecar(staging, sidecar, new_single_segment_sidecar(5, "d"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), StartsWith("cannot sync staging file: "));
  EXPECT_FALSE(std::filesystem::exists(sidecar));
  write_text(staging, "12345");
  ASSERT_TRUE(sync_staging_and_write_sidecar(staging, sidecar, new_single_segment_sidecar(5, "d")));
  EXPECT_TRUE(read_download_sidecar(sidecar).has_value());
}

// The segment bounds here are inclusive: {50, 99} holds 50 bytes. Persisting segment 1 with 50
// downloaded marks it done on disk and sets recorded[1]. Segment 0 and its flag stay untouched.
TEST(Sidecar, PersistingASegmentOfAParallelDownload) {
  TempDir dir("sidecar");
  const auto staging = dir.path() / "a.part";
  write_text(staging, std::string(100, 'x'));
  Sidecar initial = new_single_segment_sidecar(100, "d");
  initial.segments = {SegmentState{0, 49, false, 0}, SegmentState{50, 99, false, 0}};
  ParallelDownloadState state(staging, sidecar_path_of(staging), initial);
  ASSERT_TRUE(persist_download_sidecar(state, 1, 50).has_value());
  EXPECT_TRUE(state.recorded[1].load());
  EXPECT_FALSE(state.recorded[0].load());
  EXPECT_FALSE(state.failed.load());
  const auto on_disk = read_download_sidecar(state.sidecar_path);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->segments[1], (SegmentState{50, 99, true, 50}));
  EXPECT_EQ(on_disk->segments[0], (SegmentState{0, 49, false, 0}));

  // Without a staging file, the sync step fails. The error is prefixed with the persist context,
  // the shared failed flag is raised, and neither recorded[0] nor the sidecar on disk changes.
  std::filesystem::remove(staging);
  const auto failed = persist_download_sidecar(state, 0, 50);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message,
              StartsWith("cannot persist the download sidecar: cannot sync staging file: "));
  EXPECT_TRUE(state.failed.load());
  EXPECT_FALSE(state.recorded[0].load());
  EXPECT_EQ(read_download_sidecar(state.sidecar_path)->segments[0].done, false);
}

// Resizing needs an existing file. Growing it to 4096 and then shrinking it to 2 keeps the leading
// bytes "ab". Removal takes both the staging file and its sidecar, and it is silent when they are
// already gone.
TEST(StagingFile, ResizeAndRemove) {
  TempDir dir("staging");
  const auto staging = dir.path() / "a.part";
  const auto missing = resize_staging_file(staging, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), StartsWith("cannot reset staging file: "));
  write_text(staging, "abc");
  ASSERT_TRUE(resize_staging_file(staging, 4096).has_value());
  EXPECT_EQ(std::filesystem::file_size(staging), 4096u);
  ASSERT_TRUE(resize_staging_file(staging, 2).has_value());
  EXPECT_EQ(read_text(staging), "ab");
  write_text(sidecar_path_of(staging), "{}");
  remove_staging_files(staging, sidecar_path_of(staging));
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_FALSE(std::filesystem::exists(sidecar_path_of(staging)));
  remove_staging_files(staging, sidecar_path_of(staging));  // nothing there: no complaint
}

// The need is the archive size plus kDiskHeadroom (67,108,864, as the message shows). For example,
// 1,000,000 + 67,108,864 = 68,108,864 bytes, so one byte less available fails. A size of
// UINT64_MAX − kDiskHeadroom + 1 would wrap the sum, so it is reported as overflow. One byte
// smaller sums to exactly UINT64_MAX and passes.
TEST(DiskSpace, HeadroomBoundaryAndOverflow) {
  const std::uint64_t to_write = 1'000'000;
  EXPECT_TRUE(check_disk_headroom(to_write + kDiskHeadroom, to_write).has_value());
  const auto short_by_one = check_disk_headroom(to_write + kDiskHeadroom - 1, to_write);
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error(),
            "insufficient disk space: need 68108864 bytes (archive 1000000 plus 67108864 "
            "headroom), 68108863 available");
  EXPECT_EQ(check_disk_headroom(UINT64_MAX, UINT64_MAX - kDiskHeadroom + 1).error(),
            "archive size overflows the disk-space check");
  EXPECT_TRUE(check_disk_headroom(UINT64_MAX, UINT64_MAX - kDiskHeadroom).has_value());

  TempDir dir("space");
  // The real free-space query must succeed on an existing folder and fail on a missing one.
  const auto free_space = available_disk_space(dir.path());
  ASSERT_TRUE(free_space.has_value()) << free_space.error();
  EXPECT_GT(*free_space, 0u);
  EXPECT_FALSE(available_disk_space(dir.path() / "missing").has_value());
}

// The archive covers ten days from kDay2024 and has data on two of them. Asking for three days
// returns 24 bytes, so each slot is 8 bytes. Those bytes equal the file from offset 28 on. A range
// starting before the archive's first day is an underflow, and a range far past the stored index
// hits end of file.
TEST(DayIndex, ReadsRawSlotsOfADayRange) {
  TempDir dir("slots");
  const auto bytes = make_archive(kDay2024, kDay2024 + 4, {kDay2024 + 1, kDay2024 + 3});
  const auto path = dir.path() / "a.zelk";
  write_bytes(path, bytes);
  const auto slots = read_day_index_slots(path, kDay2024, kDay2024 + 1, kDay2024 + 3);
  ASSERT_TRUE(slots.has_value()) << slots.error();
  ASSERT_EQ(slots->size(), 24u);
  EXPECT_TRUE(std::equal(slots->begin(), slots->end(), bytes.begin() + 28));
  EXPECT_EQ(read_day_index_slots(path, kDay2024, 5, 4).error(),
            "archive: day index range underflow");
  EXPECT_THAT(read_day_index_slots(dir.path() / "none", kDay2024, kDay2024, kDay2024).error(),
              StartsWith("cannot open archive day index: "));
  EXPECT_EQ(read_day_index_slots(path, kDay2024, kDay2024, 47'846 + 2000).error(),
            "cannot read archive day index: unexpected end of file");
}

// Segment bounds are inclusive, but the held ranges are half-open [start, start + downloaded). So
// {0, 49} with 50 downloaded gives [0, 50), and {50, 149} with 40 gives [50, 90).
TEST(Segments, HeldRangesWithALimit) {
  const std::vector<SegmentState> segments = {
      {0, 49, true, 50},     // whole: [0, 50)
      {50, 149, false, 40},  // [50, 90)
      {50, 149, false, 60},  // would reach 110 > 100: dropped whole
      {50, 149, false, 0},   // nothing yet
      {10, 5, false, 1},     // reversed
      {0, 49, true, 49},     // marked done but short: skipped
  };
  EXPECT_THAT(held_segment_ranges(segments, 100), ElementsAre(ByteSpan{0, 50}, ByteSpan{50, 90}));
}

// Sizes up to 16,777,216 − 1 plan one inclusive range. At 16,777,216 there are two halves of
// 8,388,608 bytes each. One byte more makes the first range one byte longer: 0..8,388,608. A
// zero-byte archive plans nothing.
TEST(Segments, PlansPrefixesAndPositions) {
  EXPECT_THAT(plan_parallel_ranges(16'777'215), ElementsAre(PlannedRange{0, 16'777'214}));
  EXPECT_THAT(plan_parallel_ranges(16'777'217),
              ElementsAre(PlannedRange{0, 8'388'608}, PlannedRange{8'388'609, 16'777'216}));
  EXPECT_THAT(plan_parallel_ranges(16'777'216),
              ElementsAre(PlannedRange{0, 8'388'607}, PlannedRange{8'388'608, 16'777'215}));
  EXPECT_THAT(plan_parallel_ranges(1), ElementsAre(PlannedRange{0, 0}));
  EXPECT_TRUE(plan_parallel_ranges(0).empty());

  const std::vector<PlannedRange> plan = {{0, 49}, {50, 99}};
  struct Case {
    std::vector<SegmentState> segments;
    std::uint64_t prefix;
  };
  // The prefix runs through done segments and stops inside the first one that is not done. Here 50
  // + 10 = 60; both done gives 100; a first segment with 7 bytes gives 7, even though the segment
  // after it is done.
  for (const auto& k : std::vector<Case>{
           {{{0, 49, true, 50}, {50, 99, false, 10}}, 60},
           {{{0, 49, true, 50}, {50, 99, true, 50}}, 100},
           {{{0, 49, false, 7}, {50, 99, true, 50}}, 7},
       }) {
    EXPECT_EQ(contiguous_prefix_end(plan, k.segments), k.prefix);
  }
  EXPECT_EQ(contiguous_prefix_end({}, std::vector<SegmentState>{}), 0u);
  const std::vector<SegmentState> resumed = {{50, 99, false, 10}};
  // A resumed segment continues at its start plus what it already holds: 50 + 10 = 60.
  EXPECT_THAT(segment_write_positions(plan, 1, resumed), ElementsAre(60u));
  EXPECT_THAT(segment_done_flags(std::vector<SegmentState>{{0, 1, true, 2}, {2, 3, false, 0}}),
              ElementsAre(true, false));
}

// Each block runs to the next block's offset, and the last one runs to the region end. The spans
// are shifted by 2000 − 500 = 1500, so 500..900 becomes 2000..2400 and 1300..1500 becomes
// 2800..3000.
TEST(Segments, DayBlockSpans) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> blocks = {
      {10, 100}, {11, 500}, {12, 900}, {13, 1300}};
  // Blocks from offset 500 on, moved to 2000, the last ending with the region at 1500.
  EXPECT_THAT(day_block_spans(blocks, 500, 2000, 1500),
              ElementsAre(DayBlockSpan{2000, 2400, 11}, DayBlockSpan{2400, 2800, 12},
                          DayBlockSpan{2800, 3000, 13}));
  EXPECT_TRUE(day_block_spans({}, 0, 0, 10).empty());
  // When the region end (1000) lies before the last block's offset (1300), the span comes out
  // empty, {0, 0}, rather than with a negative length.
  EXPECT_THAT(day_block_spans(blocks, 1300, 0, 1000), ElementsAre(DayBlockSpan{0, 0, 13}));
}

}  // namespace
}  // namespace velmora::download
