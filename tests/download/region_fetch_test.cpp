// The region staging of a start-year install: the plain payload request with its resume, the
// answers that make it give up, the ranged fetch it is built on, and the seeded rebuild from an
// installed archive.
#include "download/region_fetch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/head_checks.hpp"
#include "common/files.hpp"
#include "download/bookkeeping.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/range_fetch.hpp"
#include "download/transfers.hpp"
#include "download/verify.hpp"
#include "transfer_world.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::StartsWith;
// Every day in these tests is written as an offset from S, so S - 31 is thirty-one days before it
// and S + 9 is nine days after it.
constexpr std::uint32_t S = kDay2024;

// Copies as many leading bytes of `archive` as reserved_head_len reports for its first day
// `first`; this slice is handed to the planner as the server head.
std::vector<std::uint8_t> head_of(const std::vector<std::uint8_t>& archive, std::uint32_t first) {
  return {archive.begin(),
          archive.begin() + static_cast<std::ptrdiff_t>(archive::reserved_head_len(first))};
}

// Builds a server archive, a start-year plan and the exact bytes a finished staging must hold; run
// drives fetch_archive_region with the fixture's knobs, and expect_staged checks the staged file,
// its verification and its sidecar together.
class RegionFetch : public TransferWorld {
 protected:
  // The server's archive from `first`; the plan of a start-year install of 2024.
  void serve_from(std::uint32_t first, const std::vector<std::uint32_t>& days,
                  std::uint32_t start_day = S) {
    first_ = first;
    // The server archive always ends at S + 9, and only the days listed in `days` are populated.
    set_archive(make_archive(first, S + 9, days, 5, 300), first, S + 9);
    head_ = head_of(archive_, first);
    const archive::ManifestFacts facts{entry_.first_day, entry_.bytes, entry_.sha256};
    // Both value() calls throw if planning or the head check fails, so a setup the planner refuses
    // ends the test instead of leaving an empty plan.
    plan_ = archive::plan_start_day_install(head_, facts, start_day).value();
    auto rebased = archive::check_plan_against_head(head_, plan_).value();
    // The staged file must be the rebased head followed by every server byte from the plan's first
    // block offset to the end; expect_staged compares against exactly this.
    expected_ = rebased;
    expected_.insert(expected_.end(),
                     archive_.begin() + static_cast<std::ptrdiff_t>(plan_.first_block_offset),
                     archive_.end());
  }
  // With no installed path there is nothing to seed from; SeededRebuild passes archive_path_ so
  // installed blocks can be copied instead of fetched.
  std::expected<RegionResult, ArchiveFetchError> run(
      std::optional<std::filesystem::path> installed = std::nullopt) {
    return fetch_archive_region(ctx(), knobs_, head_, plan_, installed);
  }
  // The head of the staged archive (it starts at the plan's day, not the server's).
  std::uint64_t staged_head() const { return archive::reserved_head_len(plan_.start_day); }
  // The range runs from `from` to the last server byte, inclusive. For example, a 1000-byte
  // archive and from = 700 give "bytes=700-999".
  std::string payload_range(std::uint64_t from) const {
    return fmt::format("bytes={}-{}", from, archive_.size() - 1);
  }
  // A finished staging is a StagedRegion at staging() whose bytes equal expected_ and pass
  // verify_archive_file. Its sidecar records the plan's start day and a first segment that is
  // done, whose downloaded count covers the whole staged size with the head included.
  void expect_staged(const std::expected<RegionResult, ArchiveFetchError>& got) {
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    ASSERT_TRUE(std::holds_alternative<StagedRegion>(*got));
    EXPECT_EQ(std::get<StagedRegion>(*got).staging, staging());
    EXPECT_EQ(staged_bytes(), expected_);
    EXPECT_TRUE(verify_archive_file(staging(), std::nullopt).has_value());
    const auto sc = read_download_sidecar(sidecar());
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(sc->start_day, plan_.start_day);
    EXPECT_TRUE(sc->segments.at(0).done);
    EXPECT_EQ(sc->segments[0].downloaded, expected_.size());
  }

  std::uint32_t first_ = S;
  std::vector<std::uint8_t> head_;
  // Its start_day sizes the staged head, and its first_block_offset is where every payload range
  // begins.
  archive::StagingPlan plan_;
  std::vector<std::uint8_t> expected_;
};

// The plan starts at S and the installed archive already starts at S - 3, so nothing is staged and
// no request is made.
TEST_F(RegionFetch, AnInstalledArchiveStartingEarlyEnoughIsAlreadyCovered) {
  serve_from(S - 31, {S - 31, S - 28, S + 2, S + 7, S + 9});
  TRANSFER_START_OR_SKIP();
  write_bytes(archive_path_, make_archive(S - 3, S + 9, {S - 3, S + 2}));
  const auto got = run(archive_path_);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<AlreadyCovered>(*got));
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_TRUE(gets().empty());
}

TEST_F(RegionFetch, StagesTheRebasedHeadAndThePayloadWithOneRange) {
  serve_from(S - 31, {S - 31, S - 28, S + 2, S + 7, S + 9});
  TRANSFER_START_OR_SKIP();
  const auto got = run();
  expect_staged(got);
  // fetched_bytes counts the server head as well as the payload. For example, a 400-byte head and
  // a payload from offset 1000 of a 5000-byte archive give 400 + 4000 = 4400.
  const std::uint64_t fetched = head_.size() + archive_.size() - plan_.first_block_offset;
  EXPECT_EQ(std::get<StagedRegion>(*got).fetched_bytes, fetched);
  ASSERT_EQ(gets().size(), 1u);
  EXPECT_EQ(gets()[0].header("range"), payload_range(plan_.first_block_offset));
  // If-Range makes the payload conditional on the validator, so a changed file cannot be spliced
  // onto the staged head; it comes back whole and is refused instead.
  EXPECT_EQ(gets()[0].header("if-range"), "\"v1\"");
  EXPECT_EQ(progress().back().downloaded, expected_.size());
  EXPECT_EQ(progress().back().total, expected_.size());

  // A finished staging is answered from its sidecar.
  const auto again = run();
  // No second GET is sent, so the count comes from the sidecar of the finished staging.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<StagedRegion>(*again).fetched_bytes, fetched);
  EXPECT_EQ(gets().size(), 1u);

  // And through the strategies' interface.
  ArchiveTransfers transfers(knobs_);
  // The strategies' interface returns the same staging path and byte count as the direct call.
  const auto region = transfers.fetch_archive_region(ctx(), std::nullopt, head_, plan_);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->staged, staging());
  EXPECT_EQ(region->fetched_bytes, fetched);
}

TEST_F(RegionFetch, AnAnswerToAnotherRequestRemovesBothFilesWhileTroubleKeepsThem) {
  serve_from(S - 31, {S - 31, S - 28, S + 2, S + 7, S + 9});
  TRANSFER_START_OR_SKIP();
  const std::string total = std::to_string(archive_.size());
  const std::uint64_t p = plan_.first_block_offset;
  struct Case {
    std::string name;
    json answer;
    std::string text;
    bool kept;
  };
  // Three cases share this text: each changes just one of the start, end or total in an otherwise
  // exact Content-Range.
  const std::string wrong_range =
      "archive region fetch abandoned: Content-Range does not name the requested payload range";
  const std::vector<Case> cases = {
      {"the whole file", serve({{"ignore_range", true}}),
       "archive region fetch abandoned: server answered HTTP 200 to the payload Range", false},
      {"another start",
       serve({{"content_range", fmt::format("bytes {}-{}/{}", p + 1, archive_.size() - 1, total)}}),
       wrong_range, false},
      {"another end",
       serve({{"content_range", fmt::format("bytes {}-{}/{}", p, archive_.size() - 2, total)}}),
       wrong_range, false},
      {"another total",
       serve({{"content_range", fmt::format("bytes {}-{}/9", p, archive_.size() - 1)}}),
       wrong_range, false},
      // A server in trouble says nothing about what was staged: a later run resumes.
      {"a server error", json{{"status", 503}}, "archive download returned HTTP 503", true},
      {"a refused credential", json{{"status", 401}},
       "archive download rejected the credential (HTTP 401)", true},
      {"a rate limit", json{{"status", 429}, {"headers", header_list({{"retry-after", "9"}})}},
       "archive rate limited (HTTP 429); retry after 9 seconds", true},
  };
  // Each case starts from no staging files. A kept staging was pre-allocated to its full size, and
  // its sidecar stays at the staged head because no payload byte arrived.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Without this removal, a file kept by one case would leave a resumable staging behind for the
    // next case.
    remove_staging_files(staging(), sidecar());
    set_routes({{get_key(), {k.answer}}});
    const auto got = run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(compose_fetch_failure_text(got.error()), k.text);
    EXPECT_EQ(std::filesystem::exists(staging()), k.kept);
    EXPECT_EQ(std::filesystem::exists(sidecar()), k.kept);
    if (k.kept) {
      EXPECT_EQ(std::filesystem::file_size(staging()), expected_.size());
      EXPECT_EQ(read_download_sidecar(sidecar())->segments.at(0).downloaded, staged_head());
    }
  }
}

TEST_F(RegionFetch, ACancelledPayloadResumesFromItsPosition) {
  serve_from(S - 31, {S - 31, S - 28, S + 2, S + 7, S + 9});
  TRANSFER_START_OR_SKIP();
  // With 128-byte chunks, the cancel lands at most one chunk past the write position that triggers
  // it.
  knobs_.chunk_bytes = 128;
  const std::uint64_t at = staged_head() + 300;
  // This makes sure the cancel point lies before the end, so the cancel really interrupts the
  // payload.
  ASSERT_LT(at + 128, expected_.size());
  // The hook sees each write position and raises the process-wide cancel flag once the position
  // reaches `at`.
  knobs_.after_write = [at](std::uint64_t position) {
    if (position >= at) archive_cancel_flag().store(true);
  };
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  EXPECT_EQ(std::filesystem::file_size(staging()), expected_.size());  // pre-allocated
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  const std::uint64_t position = sc->segments.at(0).downloaded;
  EXPECT_GE(position, at);
  // The saved position lies between at and at + 128, because a cancel is only noticed after a
  // chunk has been written.
  EXPECT_LT(position, at + 128);

  // The flag is process-wide, so it must be lowered before the resumed run, or that run would
  // cancel at once.
  archive_cancel_flag().store(false);
  knobs_.after_write = nullptr;
  expect_staged(run());
  // A staged position maps back to a server offset past the rebased head. For example, a staged
  // head of 500 bytes, a position of 900 and a first block offset of 2000 resume at
  // "bytes=2400-…".
  EXPECT_EQ(gets().back().header("range"),
            payload_range(plan_.first_block_offset + position - staged_head()));
}

// fetch_byte_range succeeds only on an exact answer. A short body is a mismatch, a 200 or 416
// counts as an ignored range, 502 is a server error and 401 is a typed error rather than a
// fallback reason.
TEST_F(RegionFetch, ARangeIsFetchedOnlyWhenTheServerNamesExactlyIt) {
  TRANSFER_START_OR_SKIP();
  auto c = HttpClient::create(http_);
  ASSERT_TRUE(c.has_value());
  const std::string url = archive_address(connection_.base, kFile);
  struct Case {
    std::string name;
    json answer;
    RangeFetchOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"served", serve(), RangeDone{}},
      {"a short body", serve({{"cut_at", 100}}), UpdateFallbackReason::RangeResponseMismatch},
      {"the whole file", serve({{"ignore_range", true}}), UpdateFallbackReason::ServerIgnoredRange},
      {"not satisfiable", json{{"status", 416}}, UpdateFallbackReason::ServerIgnoredRange},
      {"a server error", json{{"status", 502}}, UpdateFallbackReason::ServerError},
      {"a refused credential", json{{"status", 401}}, ArchiveFetchError::credential_rejected()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case writes into a fresh 4096-byte staging of zeros, so nothing written earlier can
    // leak into the byte comparison.
    write_bytes(staging(), std::vector<std::uint8_t>(4096, 0));
    set_routes({{get_key(), {k.answer}}});
    TransferProgress progress;
    // Server bytes 1000 through 2999 are written from staging offset 10, so the progress position
    // ends at 10 + 2000 = 2010.
    const UpdateRange range{1000, 2999, 10, archive_.size(), 4096};
    const auto got = fetch_byte_range(*c, url, kToken, std::nullopt, range, staging(), progress,
                                      reporter_, knobs_);
    EXPECT_EQ(got, k.outcome);
    if (std::holds_alternative<RangeDone>(got)) {
      EXPECT_EQ(progress.position, 2010u);
      const auto bytes = staged_bytes();
      EXPECT_TRUE(std::equal(archive_.begin() + 1000, archive_.begin() + 3000, bytes.begin() + 10));
    }
  }
  // With the flag already raised, the call answers RangeCancelled and sends no request, as the
  // unchanged request count shows.
  archive_cancel_flag().store(true);
  TransferProgress progress;
  const std::size_t before = gets().size();
  EXPECT_EQ(fetch_byte_range(*c, url, kToken, std::nullopt, {0, 9, 0, archive_.size(), 4096},
                             staging(), progress, reporter_, knobs_),
            RangeFetchOutcome(RangeCancelled{}));
  EXPECT_EQ(gets().size(), before);
}

// The installed archive starts later than the plan and ends where the server does: its blocks
// are copied, only the server region before it travels.
class SeededRebuild : public RegionFetch {
 protected:
  void SetUp() override {
    serve_from(S - 62, {S - 62, S - 40, S - 31, S - 28, S + 2, S + 7, S + 9}, S - 62);
    installed_ = make_archive(S - 31, S + 9, {S - 31, S - 28, S + 2, S + 7, S + 9}, 5, 300);
    write_bytes(archive_path_, installed_);
  }
  std::string region_range() const {
    // Reads the 64-bit little-endian value in slot 31 of the server head's 8-byte entries, 31
    // being S - 31 counted from the server's first day S - 62. The region ends one byte before
    // that offset.
    const std::uint64_t installed_first = archive::load_u64le(head_.data() + 20 + 8 * 31);
    return fmt::format("bytes={}-{}", plan_.first_block_offset, installed_first - 1);
  }
  std::vector<std::uint8_t> installed_;
};

TEST_F(SeededRebuild, FetchesOnlyTheRegionBeforeTheInstalledStart) {
  TRANSFER_START_OR_SKIP();
  // The plan starts at the server's first day, so the staged file must equal the whole server
  // archive.
  ASSERT_EQ(expected_, archive_);  // the plan starts at the server's first day
  const auto got = run(archive_path_);
  expect_staged(got);
  ASSERT_EQ(gets().size(), 1u);
  EXPECT_EQ(gets()[0].header("range"), region_range());
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  // The sidecar records the installed file's length and mtime, so a later run can tell whether the
  // seed is still valid.
  EXPECT_EQ(sc->local_len, installed_.size());
  EXPECT_TRUE(sc->local_mtime.has_value());
  // Seeding only reads the installed archive; that file is left byte for byte unchanged.
  EXPECT_EQ(common::read_file(archive_path_).value(), installed_);

  // A finished seeded staging is reused while the installed file is unchanged...
  ASSERT_TRUE(run(archive_path_).has_value());
  EXPECT_EQ(gets().size(), 1u);
  // ...and not once it changed.
  struct stat st {};
  // Only the mtime is moved 100 seconds back, while the access time and the size stay the same.
  // Even that alone makes the finished staging stale, so it is rebuilt with a second request.
  ASSERT_EQ(::stat(archive_path_.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, archive_path_.c_str(), times, 0), 0);
  expect_staged(run(archive_path_));
  EXPECT_EQ(gets().size(), 2u);
}

TEST_F(SeededRebuild, ARefusedRegionFallsBackToThePlainPayloadInTheSameCall) {
  TRANSFER_START_OR_SKIP();
  // Only the region request is answered with the whole file; the plain payload request that
  // follows it falls through to the normal route.
  set_routes({{get_key(region_range()), {serve({{"ignore_range", true}})}}});
  expect_staged(run(archive_path_));
  const auto ranges = get_ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], region_range());
  EXPECT_EQ(ranges[1], payload_range(plan_.first_block_offset));
  // After falling back, the staging is no longer seeded, so the sidecar holds no local length.
  EXPECT_FALSE(read_download_sidecar(sidecar())->local_len.has_value());
}

TEST_F(SeededRebuild, ACancelIsTheAnswerAndKeepsTheSeededFiles) {
  TRANSFER_START_OR_SKIP();
  knobs_.chunk_bytes = 256;
  // The first write cancels, so the region request is the only request made.
  knobs_.after_write = [](std::uint64_t) { archive_cancel_flag().store(true); };
  const auto got = run(archive_path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  ASSERT_EQ(gets().size(), 1u);  // no plain payload request after a cancel
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->local_len, installed_.size());
  // The sidecar still names the seed but marks its segment unfinished.
  EXPECT_FALSE(sc->segments.at(0).done);

  // The next run fetches the region whole again, and its progress never passes the total.
  archive_cancel_flag().store(false);
  knobs_.after_write = nullptr;
  const std::size_t reports = progress().size();
  expect_staged(run(archive_path_));
  // The region is requested whole again rather than resumed, and the loop below checks that no
  // progress report passes its total.
  EXPECT_EQ(gets().back().header("range"), region_range());
  const auto after = progress();
  ASSERT_GT(after.size(), reports);
  for (std::size_t i = reports; i < after.size(); ++i) {
    EXPECT_LE(after[i].downloaded, after[i].total);
  }
}

// The server archive starts at S - 62 but populates nothing before S - 31, and the installed
// archive already covers that, so the staging is built without any request.
TEST_F(SeededRebuild, AnEmptyRegionNeedsNoRequest) {
  // The server's first populated day is the installed start day: nothing lies before it.
  serve_from(S - 62, {S - 31, S - 28, S + 2, S + 7, S + 9}, S - 62);
  installed_ = make_archive(S - 40, S + 9, {S - 31, S - 28, S + 2, S + 7, S + 9}, 5, 300);
  write_bytes(archive_path_, installed_);
  TRANSFER_START_OR_SKIP();
  expect_staged(run(archive_path_));
  EXPECT_TRUE(gets().empty());
}

// Read as source offset, length and staging offset, the two inside extents end at 60 and 100 of a
// 100-byte file and fill 90 staging bytes. {60, 41, 0} ends at 101 and is refused.
TEST(SeededCopy, ABlockPastTheInstalledFileIsRefused) {
  velmora::testing::TempDir dir("seed-copy");
  write_bytes(dir.path() / "installed", std::vector<std::uint8_t>(100, 7));
  UniqueFd out = open_for_writing(dir.path() / "staging", O_CREAT);
  ASSERT_TRUE(out);
  const TransferKnobs knobs;
  const std::vector<archive::BlockCopy> inside = {{10, 50, 0}, {60, 40, 50}};
  EXPECT_TRUE(detail::copy_local_blocks(dir.path() / "installed", out.get(), inside, 100, knobs)
                  .has_value());
  EXPECT_EQ(common::read_file(dir.path() / "staging").value(), std::vector<std::uint8_t>(90, 7));
  const std::vector<archive::BlockCopy> past = {{60, 41, 0}};
  EXPECT_EQ(
      detail::copy_local_blocks(dir.path() / "installed", out.get(), past, 100, knobs).error().text,
      "local block extent outside the file");
  // The file shrank since it was measured.
  EXPECT_EQ(
      detail::copy_local_blocks(dir.path() / "installed", out.get(), past, 200, knobs).error().text,
      "local block extent outside the file");
}

}  // namespace
}  // namespace velmora::download
