// The whole resumable download against the fault server: first runs, resumes and their
// validators, answers that are not the bytes asked for, the grow of an older download, and the
// faults that must end in a clean resume or a reported failure with nothing lost.
#include "download/resumable_download.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "download/bookkeeping.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "transfer_world.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
// Short name for the base value given to make_archive, set_archive and reserved_head_len in the
// growth test, where S + 2 up to S + 9 build the older and newer archives.
constexpr std::uint32_t S = kDay2024;

// Adds to TransferWorld the calls these tests repeat: one run of the resumable download with the
// fixture's knobs_, and checks on the staging file and its sidecar.
class Resumable : public TransferWorld {
 protected:
  // Each call is a fresh run against the same staging and sidecar paths, so a second call stands
  // for a restart that picks up whatever the first one left.
  std::expected<StagedDownload, ArchiveFetchError> run() {
    return download_archive_resumable(ctx(), knobs_);
  }
  // Byte count recorded for the first segment of the sidecar, or nullopt when no sidecar can be
  // read; segments.at(0) throws if a sidecar has no segments.
  std::optional<std::uint64_t> recorded() const {
    const auto sc = read_download_sidecar(sidecar());
    if (!sc) return std::nullopt;
    return sc->segments.at(0).downloaded;
  }
  // A first run whose body breaks off after `cut` bytes; answers the bytes recorded.
  std::uint64_t interrupted_run(std::uint64_t cut, json validators = json::object()) {
    // The broken answer is the normal answer plus cut_at, so the body stops after `cut` bytes
    // while its validators match the answer served to the resume.
    json broken = serve(validators);
    broken["cut_at"] = cut;
    // The GET key lists the broken answer first and a whole answer second, so the next run()
    // resumes against the same validators.
    set_routes({{kFile, {serve(validators)}}, {get_key(), {broken, serve(validators)}}});
    const auto got = run();
    // EXPECT rather than ASSERT because the helper returns a value; the message check is skipped
    // when the run wrongly succeeded. With cut 100000 the message reads "transfer ended early:
    // 100000 of <size> bytes".
    EXPECT_FALSE(got.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message,
                fmt::format("transfer ended early: {} of {} bytes", cut, archive_.size()));
    }
    // What arrived is recorded when the transfer fails.
    EXPECT_EQ(recorded(), cut);
    // value_or(0) keeps callers running with a position even after the expectation above has
    // failed.
    return recorded().value_or(0);
  }
  // Checks the staging file holds exactly the archive, and that segment 0 is marked done with the
  // full size recorded.
  void expect_staged_whole() {
    EXPECT_EQ(staged_bytes(), archive_);
    const auto sc = read_download_sidecar(sidecar());
    ASSERT_TRUE(sc.has_value());
    EXPECT_TRUE(sc->segments.at(0).done);
    EXPECT_EQ(sc->segments[0].downloaded, archive_.size());
  }
};

// A fresh staging takes one GET with the bearer token and no Range or If-Range; a second run then
// finds the finished sidecar and makes no request, so the GET count stays at 1 and fetched is 0.
TEST_F(Resumable, AFirstRunIsAPlainGetAndAFinishedStagingNeedsNone) {
  TRANSFER_START_OR_SKIP();
  const auto got = run();
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(got->staging, staging());
  EXPECT_EQ(got->bytes, archive_.size());
  EXPECT_EQ(got->fetched, archive_.size());
  EXPECT_FALSE(got->digest_verified);
  expect_staged_whole();
  const auto first = gets();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].header("range").has_value());
  EXPECT_FALSE(first[0].header("if-range").has_value());
  EXPECT_EQ(first[0].header("authorization"), std::string("Bearer ") + kToken);
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress().back().downloaded, archive_.size());

  // Same staging and sidecar as the first run: nothing more must be fetched.
  const auto again = run();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->fetched, 0u);
  EXPECT_EQ(gets().size(), 1u);
}

TEST_F(Resumable, AStagingRecordedWholeButNotMarkedDoneIsFinishedWithoutARequest) {
  TRANSFER_START_OR_SKIP();
  // The last sync point fell on the last byte, and the run ended before its final record.
  write_bytes(staging(), archive_);
  // Sidecar that already records every byte of the archive; only the done flag is cleared below.
  Sidecar sc = whole_download_sidecar(archive_.size(), entry_.sha256, archive_.size());
  sc.segments[0].done = false;
  ASSERT_TRUE(write_download_sidecar(sidecar(), sc));
  const auto got = run();
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(got->fetched, 0u);
  expect_staged_whole();
  // No request at all: the recorded count alone is enough to finish.
  EXPECT_TRUE(gets().empty());
}

// For each validator set, the resume asks "bytes=<position>-" and sends If-Range only for a strong
// ETag or, with no ETag, Last-Modified; a weak ETag sends none even when Last-Modified is present.
TEST_F(Resumable, AResumeAsksFromItsPositionWithTheServersValidator) {
  TRANSFER_START_OR_SKIP();
  struct Case {
    std::string name;
    json validators;
    std::optional<std::string> if_range;
  };
  const std::vector<Case> cases = {
      {"strong etag", json::object(), "\"v1\""},
      {"last-modified without etag",
       {{"etag", nullptr}, {"last_modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"weak etag",
       {{"etag", "W/\"v1\""}, {"last_modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from a missing staging so its first run is a plain GET.
    remove_staging_files(staging(), sidecar());
    // With a cut of 100000 the resume must ask "bytes=100000-" and fetch size - 100000 bytes.
    const std::uint64_t position = interrupted_run(100'000, k.validators);
    const std::size_t before = gets().size();
    const auto got = run();
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    EXPECT_EQ(got->fetched, archive_.size() - position);
    expect_staged_whole();
    const auto requests = gets();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("range"), "bytes=" + std::to_string(position) + "-");
    EXPECT_EQ(requests.back().header("if-range"), k.if_range);
  }
}

// Each answer to the resume that is not bytes 70000 onward of the same total and validator must
// make the run discard the partial and fetch again from zero.
TEST_F(Resumable, AnAnswerThatIsNotTheBytesAskedForRestartsWithAPlainGet) {
  TRANSFER_START_OR_SKIP();
  const std::string total = std::to_string(archive_.size());
  struct Case {
    std::string name;
    json answer;  // to the resume
  };
  const std::vector<Case> cases = {
      {"the whole file", serve({{"ignore_range", true}})},
      {"another start",
       serve({{"content_range", "bytes 0-" + std::to_string(archive_.size() - 1) + "/" + total}})},
      {"no content-range", serve({{"content_range", nullptr}})},
      {"another total",
       serve({{"content_range", "bytes 70000-" + std::to_string(archive_.size() - 1) + "/1"}})},
      // A server whose file changed since the validator was taken answers the whole file.
      {"changed validator", serve({{"etag", "\"v2\""}})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    remove_staging_files(staging(), sidecar());
    json broken = serve();
    broken["cut_at"] = 70'000;
    // Three answers in the order requested: the broken first run, the answer under test to the
    // resume, and a whole file for the restart.
    set_routes({{get_key(), {broken, k.answer, serve()}}});
    ASSERT_FALSE(run().has_value());
    ASSERT_EQ(recorded(), 70'000u);
    const std::size_t before = gets().size();
    const auto got = run();
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    expect_staged_whole();
    const auto ranges = get_ranges();
    // Exactly two requests in the second run: the resume at 70000, then one without Range.
    ASSERT_EQ(ranges.size(), before + 2);
    EXPECT_EQ(ranges[before], "bytes=70000-");
    EXPECT_EQ(ranges[before + 1], std::nullopt);  // from zero
  }
}

// The HEAD keeps declaring 123 bytes, so after the retries the run fails with a server error and
// leaves the partial bytes and their record untouched.
TEST_F(Resumable, AServerLengthThatKeepsDisagreeingLeavesTheStagingAsItWas) {
  TRANSFER_START_OR_SKIP();
  interrupted_run(50'000);
  const auto before = staged_bytes();
  set_routes({{std::string("HEAD ") + kFile, {serve({{"content_length", "123"}})}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ArchiveFetchError::update_failed(UpdateFallbackReason::ServerError));
  EXPECT_EQ(staged_bytes(), before);
  EXPECT_EQ(recorded(), 50'000u);
  // The three waits add up: 2 + 5 + 15 = 22 seconds on the fixture clock.
  EXPECT_EQ(clock_.slept(), 22s);  // 2 s, 5 s and 15 s, in virtual time
}

// A staging holding a whole older archive is grown by asking only the new head and the bytes past
// the older size; if the old bytes fail the digest, the file is fetched whole again.
TEST_F(Resumable, AnOlderDownloadGrowsByItsNewHeadAndTail) {
  const auto older = make_archive(S, S + 5, {S, S + 2, S + 5});
  const auto newer = make_archive(S, S + 9, {S, S + 2, S + 5, S + 7, S + 9});
  set_archive(newer, S, S + 9);
  TRANSFER_START_OR_SKIP();
  struct Case {
    std::string name;
    bool damaged;  // one byte of the old download is wrong: the digest catches it
  };
  for (const Case& k : {Case{"intact", false}, Case{"damaged", true}}) {
    SCOPED_TRACE(k.name);
    auto old_bytes = older;
    // Flips one bit of the third-last byte, so the staging no longer matches the digest recorded
    // below.
    if (k.damaged) old_bytes[old_bytes.size() - 3] ^= 0x40;
    write_bytes(staging(), old_bytes);
    ASSERT_TRUE(write_download_sidecar(
        sidecar(), whole_download_sidecar(older.size(), sha256_hex(older), older.size())));
    const std::size_t before = gets().size();
    const auto got = run();
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    expect_staged_whole();
    EXPECT_EQ(got->digest_verified, !k.damaged);
    const auto ranges = get_ranges();
    // Head length for S, so the first request is "bytes=0-<head-1>"; the second asks from
    // older.size() to the newer archive's last byte.
    const std::uint64_t head = archive::reserved_head_len(S);
    std::vector<std::optional<std::string>> expected = {
        "bytes=0-" + std::to_string(head - 1),
        "bytes=" + std::to_string(older.size()) + "-" + std::to_string(newer.size() - 1)};
    if (k.damaged) expected.push_back(std::nullopt);  // then the whole file from zero
    // Only the requests made by this run are compared.
    EXPECT_EQ(std::vector(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()),
              expected);
  }
}

// A body 9 bytes longer than the manifest size ends the run with both the staging file and its
// sidecar deleted.
TEST_F(Resumable, TooManyBytesRemoveTheStagingAndItsSidecar) {
  TRANSFER_START_OR_SKIP();
  set_routes({{get_key(), {serve({{"extra", 9}})}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            fmt::format("archive server sent more bytes than the manifest declares ({} bytes "
                        "declared); staging file and sidecar removed",
                        archive_.size()));
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
}

// Refusals and server errors on a resume fail with their own text but leave the 40000 bytes and
// their record as they were; a later run with default routes resumes from 40000.
TEST_F(Resumable, RefusalsAndServerErrorsMidTransferKeepWhatArrived) {
  TRANSFER_START_OR_SKIP();
  interrupted_run(40'000);
  const auto partial = staged_bytes();
  struct Case {
    json answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"status", 401}}, "archive download rejected the credential (HTTP 401)"},
      {{{"status", 403}, {"headers", header_list({{"x-zelk-gate", "scope"}})}},
       "archive access denied (HTTP 403: scope)"},
      {{{"status", 429}, {"headers", header_list({{"retry-after", "30"}})}},
       "archive rate limited (HTTP 429); retry after 30 seconds"},
      {{{"status", 503}}, "archive download returned HTTP 503"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    set_routes({{get_key(), {k.answer}}});
    const auto got = run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(compose_fetch_failure_text(got.error()), k.text);
    EXPECT_EQ(staged_bytes(), partial);
    EXPECT_EQ(recorded(), 40'000u);
  }
  // Back to the default routes, so the next run gets a normal answer to its resume.
  set_routes();
  ASSERT_TRUE(run().has_value());
  expect_staged_whole();
  EXPECT_EQ(get_ranges().back(), "bytes=40000-");
}

TEST_F(Resumable, AFullDiskIsReportedAndTheDownloadResumesWhenThereIsRoom) {
  TRANSFER_START_OR_SKIP();
  // Sync every 32768 bytes during the runs of this test.
  knobs_.sync_every = 32'768;
  // Not even room to start: nothing is created.
  knobs_.free_space = [](const std::filesystem::path&) { return std::uint64_t{1000}; };
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, StartsWith("insufficient disk space: need "));
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_TRUE(gets().empty());

  // The disk fills up on the way.
  knobs_.free_space = nullptr;
  // Writes at or past offset 100000 report ENOSPC; earlier ones go to disk.
  knobs_.write_at = [](int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return offset >= 100'000 ? ENOSPC : pwrite_all(fd, bytes, offset);
  };
  got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive transfer failed: " + common::os_error_text(ENOSPC));
  const auto position = recorded();
  ASSERT_TRUE(position.has_value());
  EXPECT_GE(*position, 100'000u);
  // The recorded position lands within one copy chunk at or past 100000, and every byte before it
  // matches the archive.
  EXPECT_LT(*position, 100'000u + kCopyChunk);
  const auto staged = staged_bytes();
  EXPECT_TRUE(std::equal(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(*position),
                         archive_.begin()));

  // Clearing the hook restores normal writes, so the resume completes from the recorded position.
  knobs_.write_at = nullptr;
  ASSERT_TRUE(run().has_value());
  expect_staged_whole();
  EXPECT_EQ(get_ranges().back(), "bytes=" + std::to_string(*position) + "-");
}

TEST_F(Resumable, ASlowDripCancelledAtAChosenByteResumesFromThatByte) {
  TRANSFER_START_OR_SKIP();
  // The first answer drips 4096 bytes at a time with a 0.005 pause; the second is a whole answer
  // for the resume.
  set_routes({{get_key(), {serve({{"drip", json::array({4096, 0.005})}}), serve()}}});
  constexpr std::uint64_t kAt = 120'000;
  // Sets the process-wide cancel flag once a write reaches 120000, so the run stops within one
  // chunk of it.
  knobs_.after_write = [](std::uint64_t position) {
    if (position >= kAt) archive_cancel_flag().store(true);
  };
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  const auto position = recorded();
  ASSERT_TRUE(position.has_value());
  EXPECT_GE(*position, kAt);
  EXPECT_LT(*position, kAt + kCopyChunk);

  // The flag is shared by every run, so it is cleared before the resume.
  archive_cancel_flag().store(false);
  knobs_.after_write = nullptr;
  ASSERT_TRUE(run().has_value());
  expect_staged_whole();
  EXPECT_EQ(get_ranges().back(), "bytes=" + std::to_string(*position) + "-");
}

// The body stops at 90000 for 60 seconds; a cancel made during that stall must end the run with
// exactly 90000 recorded, and the next run resumes there.
TEST_F(Resumable, ACancelDuringAStallIsSeenAndTheNextRunResumes) {
  TRANSFER_START_OR_SKIP();
  constexpr std::uint64_t kStall = 90'000;
  set_routes({{get_key(), {serve({{"stall_at", kStall}, {"stall_seconds", 60}}), serve()}}});
  std::atomic<bool> stalled{false};
  knobs_.after_write = [&](std::uint64_t position) {
    if (position >= kStall) stalled.store(true);
  };
  // Polls up to 3000 times at 10 ms (30 s) for the stall, then waits 300 ms more so the cancel
  // lands while no bytes arrive.
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && !stalled.load(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    archive_cancel_flag().store(true);
  });
  const auto got = run();
  // Joined before any ASSERT can return, since the thread holds `stalled` by reference.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  EXPECT_EQ(recorded(), kStall);

  archive_cancel_flag().store(false);
  knobs_.after_write = nullptr;
  ASSERT_TRUE(run().has_value());
  expect_staged_whole();
  EXPECT_EQ(get_ranges().back(), "bytes=" + std::to_string(kStall) + "-");
}

}  // namespace
}  // namespace velmora::download
