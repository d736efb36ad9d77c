// The pieces every transfer strategy shares: the bounded body writers, the lengths a sidecar's
// segments stand for, the staging file's pre-allocation and the free-space checks.
#include "download/staging_writers.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/files.hpp"
#include "download/file_io.hpp"
#include "download/following_hasher.hpp"
#include "download/job_state.hpp"
#include "download/verify.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using velmora::testing::TempDir;

// Bytes count up from `from` and wrap modulo 256 through the cast. They start at 1 by default, so
// written data differs from the zeroed staging file.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// A zeroed staging file of `length` bytes, open for writing.
struct Staging {
  // Members are initialised in declaration order before this body runs, so dir, path and
  // sidecar_path already exist here. fd opens the file that write_bytes just created.
  explicit Staging(std::uint64_t length) {
    write_bytes(path, std::vector<std::uint8_t>(length, 0));
    fd = open_for_writing(path);
  }
  std::vector<std::uint8_t> bytes() const { return common::read_file(path).value(); }
  TempDir dir{"writers"};
  std::filesystem::path path = dir.path() / "x.zelk.part";
  std::filesystem::path sidecar_path = dir.path() / "x.zelk.part.json";
  UniqueFd fd;
};

class WholeFileWriter : public ::testing::Test {
 protected:
  // Each call resets sidecar_ to one segment of `limit` bytes. The writer keeps pointers to
  // sidecar_ and reporter_, and it sees changes made to knobs_ after it is built (later tests set
  // after_write that way), so the fixture must outlive it.
  StagingBodyWriter writer(Staging& s, std::uint64_t limit) {
    sidecar_ = new_single_segment_sidecar(limit, "digest");
    return StagingBodyWriter({s.fd.get(), s.path, s.sidecar_path, &sidecar_, 0, 0, limit,
                              &reporter_, std::chrono::steady_clock::now()},
                             knobs_);
  }
  ArchiveStateGuard state_;
  Sidecar sidecar_;
  std::vector<DownloadProgress> reports_;
  DownloadProgressReporter reporter_{"X",
                                     [this](const DownloadProgress& p) { reports_.push_back(p); }};
  // With 4-byte chunks and a sync every 8 bytes, a 12-byte body is written as three chunks and has
  // exactly one sync point.
  TransferKnobs knobs_ = [] {
    TransferKnobs k;
    k.chunk_bytes = 4;
    k.sync_every = 8;
    return k;
  }();
};

// A 10-byte body goes in as chunks of 4, 4 and 2. With 11 bytes, the third chunk (8..11) would end
// past the limit of 10, so it is refused whole. Only 8 bytes land, and the rest of the file stays
// zero.
TEST_F(WholeFileWriter, TakesABodyUpToTheLimitAndNotOneChunkBeyond) {
  {
    Staging s(16);
    auto w = writer(s, 10);
    EXPECT_TRUE(w.write(counting(10)));
    EXPECT_EQ(w.position(), 10u);
    EXPECT_FALSE(w.failure().has_value());
    EXPECT_EQ(sidecar_.segments[0].downloaded, 10u);
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().downloaded, 10u);  // the final report is never throttled
    EXPECT_EQ(reports_.back().total, 10u);
  }
  Staging s(16);
  auto w = writer(s, 10);
  EXPECT_FALSE(w.write(counting(11)));
  EXPECT_TRUE(w.overrun());
  ASSERT_TRUE(w.failure().has_value());
  EXPECT_EQ(w.failure()->kind, StagingFailure::Kind::Overrun);
  EXPECT_EQ(w.failure()->text,
            "archive server sent more bytes than the manifest declares (write would end at 11 of "
            "10)");
  // The chunks before the one that would pass the limit are written; that one not at all.
  auto expected = counting(8);
  expected.resize(16, 0);
  EXPECT_EQ(s.bytes(), expected);
  EXPECT_EQ(w.position(), 8u);
}

// after_write runs after each chunk. After the chunk ending at 4, no sidecar exists yet. The chunk
// reaching 8 triggers the sync, which writes 8. The chunk ending at 12 is short of the next sync
// at 16, so the file still says 8.
TEST_F(WholeFileWriter, MakesTheStagingAndItsSidecarDurableEverySyncInterval) {
  Staging s(16);
  auto w = writer(s, 16);
  std::vector<std::optional<std::uint64_t>> on_disk;
  knobs_.after_write = [&](std::uint64_t) {
    const auto sc = read_download_sidecar(s.sidecar_path);
    on_disk.push_back(sc ? std::optional(sc->segments[0].downloaded) : std::nullopt);
  };
  EXPECT_TRUE(w.write(counting(12)));
  // Exactly one sync point in 12 bytes, at the write that reached 8.
  EXPECT_THAT(on_disk, ElementsAre(std::nullopt, std::optional<std::uint64_t>(8),
                                   std::optional<std::uint64_t>(8)));
}

// The cancel flag is checked after each chunk. The chunk that raised it, ending at 4, stays
// counted in the in-memory sidecar, and the next chunk is never written.
TEST_F(WholeFileWriter, ACancelStopsAfterTheChunkItFollowsWhichIsCounted) {
  Staging s(16);
  auto w = writer(s, 16);
  knobs_.after_write = [](std::uint64_t position) {
    if (position >= 4) archive_cancel_flag().store(true);
  };
  EXPECT_FALSE(w.write(counting(12)));
  ASSERT_TRUE(w.failure().has_value());
  EXPECT_EQ(w.failure()->kind, StagingFailure::Kind::Cancelled);
  EXPECT_EQ(w.failure()->text, "archive download cancelled");
  EXPECT_EQ(w.position(), 4u);
  EXPECT_EQ(sidecar_.segments[0].downloaded, 4u);
}

// An empty body returns success without a report or a sidecar file. With write_at failing at
// offsets from 4 on, the first chunk lands and the second fails with ENOSPC, so the position stays
// at 4.
TEST_F(WholeFileWriter, AnEmptyBodyDoesNothingAndAFullDiskIsTypedAsSuch) {
  Staging s(16);
  auto w = writer(s, 16);
  EXPECT_TRUE(w.write({}));
  EXPECT_EQ(w.position(), 0u);
  EXPECT_TRUE(reports_.empty());
  EXPECT_FALSE(std::filesystem::exists(s.sidecar_path));

  knobs_.write_at = [](int, std::span<const std::uint8_t>, std::uint64_t offset) {
    return offset >= 4 ? ENOSPC : 0;
  };
  EXPECT_FALSE(w.write(counting(8)));
  ASSERT_TRUE(w.failure().has_value());
  EXPECT_EQ(w.failure()->kind, StagingFailure::Kind::Disk);
  EXPECT_EQ(w.failure()->text, common::os_error_text(ENOSPC));
  EXPECT_EQ(w.position(), 4u);
}

// In every case, the chunk that would end at 10 is refused, so the position, the fetched count and
// the file all stop at 8. Past the range end alone, the failure is RangeOverrun and overrun() is
// true. With a limit of 9, the declared length is also passed; that check wins, and the failure is
// Overrun with overrun() false.
TEST(RegionWriter, TellsARangeOverrunFromOneBeyondTheDeclaredLength) {
  ArchiveStateGuard state;
  DownloadProgressReporter reporter("X", {});
  TransferKnobs knobs;
  knobs.chunk_bytes = 4;
  struct Case {
    std::size_t body;
    std::uint64_t range_end;
    std::uint64_t limit;
    std::optional<StagingFailure::Kind> failure;
    bool overrun;
    std::uint64_t position;
  };
  const std::vector<Case> cases = {
      {8, 8, 12, std::nullopt, false, 8},                        // ends at the range's end
      {10, 8, 12, StagingFailure::Kind::RangeOverrun, true, 8},  // past the range only
      {10, 8, 9, StagingFailure::Kind::Overrun, false, 8},       // past the declared length
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    Staging s(16);
    TransferProgress progress;
    progress.total = 8;
    RegionBodyWriter w(s.fd.get(), k.range_end, k.limit, progress, reporter, knobs);
    EXPECT_EQ(w.write(counting(k.body)), !k.failure.has_value());
    EXPECT_EQ(w.overrun(), k.overrun);
    EXPECT_EQ(progress.position, k.position);
    EXPECT_EQ(progress.fetched, k.position);
    if (k.failure) {
      ASSERT_TRUE(w.failure().has_value());
      EXPECT_EQ(w.failure()->kind, *k.failure);
    }
    const auto bytes = s.bytes();
    EXPECT_TRUE(std::all_of(bytes.begin() + 8, bytes.end(), [](auto b) { return b == 0; }));
  }
}

// A single-range record may store its end as the exclusive length (100). It maps to the same
// inclusive range {0, 99} as a planned one. A zero-byte archive or a segment whose end lies before
// its start yields none.
TEST(SegmentLengths, ASingleRangeRecordKeepsTheLengthInItsEnd) {
  auto sidecar = [](std::uint64_t bytes, std::vector<SegmentState> segs) {
    Sidecar s = new_single_segment_sidecar(bytes, "d");
    s.segments = std::move(segs);
    return s;
  };
  struct Case {
    std::string name;
    Sidecar sc;
    std::optional<std::vector<PlannedRange>> ranges;
  };
  const std::vector<Case> cases = {
      {"single-range record", sidecar(100, {{0, 100, false, 7}}),
       std::vector<PlannedRange>{{0, 99}}},
      {"one planned range", sidecar(100, {{0, 99, false, 7}}), std::vector<PlannedRange>{{0, 99}}},
      {"two planned ranges", sidecar(100, {{0, 49, true, 50}, {50, 99, false, 3}}),
       std::vector<PlannedRange>{{0, 49}, {50, 99}}},
      {"an empty archive", sidecar(0, {{0, 0, false, 0}}), std::nullopt},
      {"a backwards segment", sidecar(100, {{0, 49, false, 0}, {60, 50, false, 0}}), std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(sidecar_ranges(k.sc), k.ranges);
  }
}

// The free space comes from knobs.free_space, not from the real volume. The need is 10,485,760 +
// 67,108,864 = 77,594,624. A size near UINT64_MAX fails as overflow whatever is free. A query
// error is wrapped by the default format or by the one passed in.
TEST(TransferSpace, ComesFromTheInjectedVolumeAndCountsTheHeadroom) {
  TempDir dir("space");
  std::expected<std::uint64_t, std::string> free_bytes = 0;
  TransferKnobs knobs;
  knobs.free_space = [&](const std::filesystem::path&) { return free_bytes; };
  const std::uint64_t need = 10'485'760 + kDiskHeadroom;
  free_bytes = need;
  EXPECT_TRUE(check_transfer_space(knobs, dir.path(), 10'485'760).has_value());
  free_bytes = need - 1;
  EXPECT_EQ(check_transfer_space(knobs, dir.path(), 10'485'760).error(),
            "insufficient disk space: need 77594624 bytes (archive 10485760 plus 67108864 "
            "headroom), 77594623 available");
  EXPECT_EQ(check_transfer_space(knobs, dir.path(), UINT64_MAX - 5).error(),
            "archive size overflows the disk-space check");
  free_bytes = std::unexpected(std::string("boom"));
  EXPECT_EQ(check_transfer_space(knobs, dir.path(), 1).error(), "disk space check failed: boom");
  EXPECT_EQ(check_transfer_space(knobs, dir.path(), 1, "disk space re-check failed: {}").error(),
            "disk space re-check failed: boom");
}

// ftruncate makes a sparse file, whose length is full but whose allocated blocks are fewer; the
// test is skipped where the file system fills them anyway. preallocate_staging then allocates real
// blocks for the whole length. A shorter length also truncates the file. For a missing file, both
// queries give 0.
TEST(StagingPreallocation, AllocatesRealBlocksSoASparseFileIsNotTakenAsWritten) {
  TempDir dir("alloc");
  const auto path = dir.path() / "x.part";
  const std::uint64_t length = 1 << 20;
  {
    UniqueFd fd = open_for_writing(path, O_CREAT);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0);
  }
  EXPECT_EQ(staging_length(path), length);
  if (staging_allocated(path) == length) GTEST_SKIP() << "this file system has no sparse files";
  EXPECT_LT(staging_allocated(path), length);
  {
    UniqueFd fd = open_for_writing(path);
    ASSERT_EQ(preallocate_staging(fd.get(), length), 0);
  }
  EXPECT_EQ(staging_allocated(path), length);
  {
    UniqueFd fd = open_for_writing(path);
    ASSERT_EQ(preallocate_staging(fd.get(), 100), 0);  // a shorter archive cuts the file
  }
  EXPECT_EQ(staging_length(path), 100u);
  EXPECT_EQ(staging_length(dir.path() / "missing"), 0u);
  EXPECT_EQ(staging_allocated(dir.path() / "missing"), 0u);
}

// The file is zero-filled in advance, and the callback reports how far real data has been written.
// A digest equal to the hash of the data shows that the hasher never took the zeros past that
// point as content. The pauses at offsets divisible by 700,000 let the hasher and the writer
// interleave.
TEST(FollowingHasher, HashesAFileWhileItIsWrittenAsAWholePassWould) {
  TempDir dir("hasher");
  const auto path = dir.path() / "x.part";
  const auto bytes = counting(3'000'000, 3);
  write_bytes(path, std::vector<std::uint8_t>(bytes.size(), 0));
  std::atomic<std::uint64_t> final_bytes{0};
  FollowingHasher hasher(path, [&] { return final_bytes.load(); });
  {
    UniqueFd fd = open_for_writing(path);
    for (std::uint64_t at = 0; at < bytes.size(); at += 100'000) {
      const std::size_t n = std::min<std::size_t>(100'000, bytes.size() - at);
      ASSERT_EQ(pwrite_all(fd.get(), std::span(bytes).subspan(at, n), at), 0);
      final_bytes.store(at + n);
      if (at % 700'000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const auto digest = hasher.finish();
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, sha256_hex(bytes));
  EXPECT_EQ(*digest, hash_archive_file(path).value());

  FollowingHasher missing(dir.path() / "none", [] { return std::uint64_t{0}; });
  EXPECT_THAT(missing.finish().error(), ::testing::StartsWith("cannot open archive for hashing: "));
}

}  // namespace
}  // namespace velmora::download
