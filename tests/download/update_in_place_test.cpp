// The update of an installed start-year archive: the appended tail and its seal, the roads
// that rebuild from the server instead, the retries of the head in virtual time, a cancel that
// keeps the complete days, and refusals that leave the installed archive untouched.
#include "download/update_in_place.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "archive/head_checks.hpp"
#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "download/bookkeeping.hpp"
#include "download/job_state.hpp"
#include "download/transfers.hpp"
#include "download/update_retries.hpp"
#include "download/verify.hpp"
#include "transfer_world.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using R = UpdateFallbackReason;
// Installed archives in these tests start on day S, while the server's archives start at kFirst,
// so the installed file is a start-day copy rather than a byte copy of the server file.
constexpr std::uint32_t S = kDay2024;
constexpr std::uint32_t kFirst = S - 31;  // the server's archive starts on 2023-12-01

// What a start-day install of `server` from `start_day` stages: the rebased head and the
// server's blocks from the first one on or after that day.
std::vector<std::uint8_t> start_day_copy(const std::vector<std::uint8_t>& server,
                                         std::uint32_t start_day) {
  // The head is the first reserved_head_len(kFirst) bytes of the server file, which is the header
  // and day table as laid out from kFirst.
  const std::vector<std::uint8_t> head(
      server.begin(),
      server.begin() + static_cast<std::ptrdiff_t>(archive::reserved_head_len(kFirst)));
  // Catalogue facts taken from the server file itself: its start date, its length and its SHA-256.
  const archive::ManifestFacts facts{date_of(kFirst), server.size(), sha256_hex(server)};
  // .value() throws if planning fails, so a wrong setup fails the test loudly instead of yielding
  // a wrong copy.
  const auto plan = archive::plan_start_day_install(head, facts, start_day).value();
  // The checked plan yields the rebased head. The server's blocks from plan.first_block_offset
  // onward are then appended as they are.
  auto out = archive::check_plan_against_head(head, plan).value();
  out.insert(out.end(), server.begin() + static_cast<std::ptrdiff_t>(plan.first_block_offset),
             server.end());
  return out;
}

// Each test begins with an installed start-day copy of older_, which holds blocks on S+2 and S+4
// from day S. The server offers the same history grown by five daily blocks, S+5 through S+9, and
// tests change the served archive or the installed bytes from there.
class UpdateInPlace : public TransferWorld {
 protected:
  UpdateInPlace() {
    // older_ and every served archive use the same trailing make_archive arguments, so the shared
    // days are identical and the appended blocks are the only difference.
    older_ = make_archive(kFirst, S + 4, {kFirst, kFirst + 3, S + 2, S + 4}, 5, 300);
    serve_newer({kFirst, kFirst + 3, S + 2, S + 4, S + 5, S + 6, S + 7, S + 8, S + 9}, S + 9);
    install(start_day_copy(older_, S));
  }
  void serve_newer(const std::vector<std::uint32_t>& days, std::uint32_t end) {
    set_archive(make_archive(kFirst, end, days, 5, 300), kFirst, end);
  }
  // A copy of the bytes is kept so that expect_untouched can compare the file on disk with what
  // was installed.
  void install(std::vector<std::uint8_t> bytes) {
    installed_ = std::move(bytes);
    write_bytes(archive_path_, installed_);
  }
  archive::ArchiveHeader header() const { return archive::parse_header_fields(installed_.data()); }
  // Each call builds a fresh ctx() from the world's current routes, knobs and virtual clock, and
  // passes the installed header and length.
  std::expected<UpdateResult, ArchiveFetchError> run() {
    return update_archive_in_place(ctx(), knobs_, header(), installed_.size());
  }
  std::uint64_t head_len() const { return archive::reserved_head_len(kFirst); }
  // The head request covers bytes 0 to head_len() - 1 of the server file. For example, a head_len
  // of 500 gives "bytes=0-499".
  std::string head_range() const { return fmt::format("bytes=0-{}", head_len() - 1); }
  // The served archive is older_ with blocks appended, so only server offsets older_.size()
  // through archive_.size() - 1 are new, whatever the installed copy's own length.
  std::string tail_range() const {
    return fmt::format("bytes={}-{}", older_.size(), archive_.size() - 1);
  }
  void expect_untouched() { EXPECT_EQ(common::read_file(archive_path_).value(), installed_); }

  std::vector<std::uint8_t> older_;
  std::vector<std::uint8_t> installed_;
};

TEST_F(UpdateInPlace, AppendsOnlyTheNewDaysToACopyOfTheInstalledArchive) {
  TRANSFER_START_OR_SKIP();
  const auto got = run();
  ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
  EXPECT_EQ(got->staging, staging());
  EXPECT_FALSE(got->fallback.has_value());
  EXPECT_FALSE(got->changed_entry.has_value());
  // The head plus the new tail only: head_len() + (archive_.size() - older_.size()).
  EXPECT_EQ(got->fetched_bytes, head_len() + archive_.size() - older_.size());
  // Exactly what a fresh start-day install of the new server archive would stage.
  EXPECT_EQ(staged_bytes(), start_day_copy(archive_, S));
  // Exactly two GETs, the head first and then the tail. No day that is already installed is
  // fetched.
  EXPECT_THAT(get_ranges(), ElementsAre(head_range(), tail_range()));
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  const std::uint64_t f = staged_bytes().size();
  // A single segment from 0 to the full length, marked complete and with f bytes downloaded.
  EXPECT_EQ(sc->segments, (std::vector<SegmentState>{{0, f, true, f}}));
  EXPECT_EQ(sc->start_day, S);
  expect_untouched();

  // The strategies' interface: a structure check only, as a partial archive has no digest.
  remove_staging_files(staging(), sidecar());
  // The first run's staging was removed above, so this run through the strategies' interface
  // stages from scratch rather than finding a finished file.
  ArchiveTransfers transfers(knobs_);
  const auto outcome = transfers.update_archive_in_place(ctx(), header(), installed_.size());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->build_kind, BuildKind::Rebuilt);
  EXPECT_TRUE(outcome->container_only);
  // The staged start-day copy passes verify_staged_archive against entry_ even though its bytes
  // differ from the catalogued file.
  EXPECT_TRUE(verify_staged_archive(*outcome, entry_).has_value());
}

TEST_F(UpdateInPlace, NothingNewStagesNothing) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> days;
    std::uint32_t end;
  };
  // Another digest (a day rewritten), or new days that have no ticks.
  const std::vector<Case> cases = {
      {"same end day", {kFirst, kFirst + 3, S + 2, S + 4}, S + 4},
      {"new days without blocks", {kFirst, kFirst + 3, S + 2, S + 4}, S + 9},
  };
  TRANSFER_START_OR_SKIP();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve_newer(k.days, k.end);
    // The server is already running, so the routes are rebuilt to serve the archive that
    // serve_newer just set.
    set_routes();
    // GETs are counted from here, so each case is judged apart from the earlier ones.
    const std::size_t before = gets().size();
    const auto got = run();
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    EXPECT_FALSE(got->staging.has_value());
    EXPECT_EQ(got->fetched_bytes, 0u);
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_EQ(gets().size(), before + 1);  // the head only
  }
  expect_untouched();
}

// The served archive ends on S+2, before the installed end of S+4. It is set before start(), so it
// is served from the first request.
TEST_F(UpdateInPlace, AServerArchiveEndingBeforeTheInstalledOneIsRefused) {
  serve_newer({kFirst, kFirst + 3, S + 2}, S + 2);
  TRANSFER_START_OR_SKIP();
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "the server archive no longer covers the installed file's span; nothing was changed");
  EXPECT_FALSE(std::filesystem::exists(staging()));
  expect_untouched();
}

TEST_F(UpdateInPlace, AnInstalledFileThatCannotGrowIsRebuiltFromTheServer) {
  TRANSFER_START_OR_SKIP();
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    R reason;
  };
  const std::vector<Case> cases = {
      {"end day before the start day",
       [](auto& b) {
         // Bytes 8 to 11 hold the header's end day, the same offset the Promotion tests read. S -
         // 1 puts it before the start day S.
         const std::uint32_t end = S - 1;
         std::memcpy(b.data() + 8, &end, 4);
       },
       R::LocalHeaderUnusable},
      {"shorter than its own head", [](auto& b) { b.resize(archive::reserved_head_len(S) - 8); },
       R::LayoutNotAppendable},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case clears the previous case's staging so that its rebuild starts from nothing.
    remove_staging_files(staging(), sidecar());
    auto bytes = start_day_copy(older_, S);
    k.change(bytes);
    install(bytes);
    const auto got = run();
    ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
    // The call succeeds while naming a fallback, because it rebuilds from the server instead of
    // appending.
    EXPECT_EQ(got->fallback, k.reason);
    EXPECT_EQ(got->discarded_bytes, 0u);
    EXPECT_EQ(staged_bytes(), start_day_copy(archive_, S));
    // 20 + 8 * 33 is the server slot of day kFirst + 33 = S + 2, since kFirst = S - 31. That is
    // the first server block on or after S, so the rebuild fetches the head plus everything from
    // that block to the end.
    EXPECT_EQ(got->fetched_bytes,
              head_len() + archive_.size() - archive::load_u64le(archive_.data() + 20 + 8 * 33));
    expect_untouched();
  }
  // The rebuild fetches the server head again, without retries.
  install(start_day_copy(older_, S));
  auto bytes = installed_;
  bytes.resize(archive::reserved_head_len(S) - 8);
  install(bytes);
  // The scripted answers are used in order, with the last one repeating. The update's own head
  // read gets a good answer, and the rebuild's head read gets 503, which ends the call with no
  // retry.
  set_routes({{get_key(), {serve(), json{{"status", 503}}}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "archive region fetch abandoned: head range surprise (server_error)");
}

TEST_F(UpdateInPlace, AHeadServedWholeFourTimesEndsTheUpdateAfterThreeWaits) {
  TRANSFER_START_OR_SKIP();
  // Every head request is answered with the whole file, so each of the four attempts fails with
  // ServerIgnoredRange, and there are three waits between them.
  set_routes({{get_key(), {serve({{"ignore_range", true}})}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ArchiveFetchError::update_failed(R::ServerIgnoredRange));
  EXPECT_EQ(trace_.events("archive_update_retry"),
            (std::vector<std::string>{"symbol=EURUSD reason=server_ignored_range attempt=1 of=4",
                                      "symbol=EURUSD reason=server_ignored_range attempt=2 of=4",
                                      "symbol=EURUSD reason=server_ignored_range attempt=3 of=4"}));
  EXPECT_EQ(
      trace_.events("archive_update_exhausted"),
      std::vector<std::string>{"symbol=EURUSD reason=server_ignored_range discarded_bytes=0"});
  // The three waits total 22 s on the virtual clock, so the test itself does not sleep.
  EXPECT_EQ(clock_.slept(), 22s);
  // Four GETs, all of them the head; no tail is ever requested.
  EXPECT_EQ(gets().size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(staging()));
  expect_untouched();
}

TEST_F(UpdateInPlace, ACancelInTheSecondWaitIsACancelNotAnExhaustion) {
  TRANSFER_START_OR_SKIP();
  set_routes({{get_key(), {serve({{"ignore_range", true}})}}});
  // The hook runs after each slice of virtual sleep, so the flag rises partway through a wait
  // rather than between attempts.
  clock_.on_sleep([](std::chrono::milliseconds total) {
    if (total > 3s) archive_cancel_flag().store(true);  // 2 s into the 5 s wait
  });
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  // Two retries are logged before the cancel, and there is no exhaustion event, because the cancel
  // takes precedence.
  EXPECT_EQ(trace_.events("archive_update_retry").size(), 2u);
  EXPECT_TRUE(trace_.events("archive_update_exhausted").empty());
  // The third head attempt never starts.
  EXPECT_EQ(gets().size(), 2u);
  expect_untouched();
}

// After the first ignored range, the catalogue now lists the entry one byte shorter than the
// installed file. The update is exhausted after a single retry event instead of four.
TEST_F(UpdateInPlace, ACatalogueThatShrinksBelowTheInstalledFileEndsAtOnce) {
  TRANSFER_START_OR_SKIP();
  ManifestEntry shrunk = entry_;
  shrunk.bytes = installed_.size() - 1;
  set_routes({{get_key(), {serve({{"ignore_range", true}})}},
              {"/manifest.json", {json{{"text", manifest_json({shrunk}).dump()}}}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ArchiveFetchError::update_failed(R::ServerIgnoredRange));
  EXPECT_EQ(trace_.events("archive_update_retry").size(), 1u);
  EXPECT_EQ(trace_.events("archive_update_exhausted").size(), 1u);
}

TEST_F(UpdateInPlace, TailAnswersThatFailAreRetriedAndExhaustionRemovesTheStaging) {
  TRANSFER_START_OR_SKIP();
  // The length of the new blocks on the server, which a correct tail answer carries.
  const std::uint64_t tail = archive_.size() - older_.size();
  struct Case {
    std::string name;
    std::vector<json> tail_answers;
    bool installs;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"answered whole once",
       {serve({{"ignore_range", true}}), serve()},
       true,
       "server_ignored_range"},
      {"cut short once", {serve({{"cut_at", tail / 2}}), serve()}, true, "range_response_mismatch"},
      {"too long once", {serve({{"extra", 3}}), serve()}, true, "range_response_mismatch"},
      {"a server error every time", {json{{"status", 503}}}, false, "server_error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A recorder per case, so the retry events checked below belong to this case only.
    TraceRecorder trace;
    remove_staging_files(staging(), sidecar());
    // Only the tail key is scripted, and the head is served normally. The answers run in order
    // with the last one repeating, so a single 503 fails every attempt, while a bad answer
    // followed by serve() recovers on the retry.
    set_routes({{get_key(tail_range()), k.tail_answers}});
    const auto got = run();
    const auto retries = trace.events("archive_update_retry");
    ASSERT_FALSE(retries.empty());
    // The first retry names why the first tail answer failed: a whole-file answer gives
    // server_ignored_range, and a short or overlong body gives range_response_mismatch.
    EXPECT_EQ(retries[0], "symbol=EURUSD reason=" + k.reason + " attempt=1 of=4");
    if (k.installs) {
      ASSERT_TRUE(got.has_value()) << compose_fetch_failure_text(got.error());
      EXPECT_EQ(staged_bytes(), start_day_copy(archive_, S));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ArchiveFetchError::update_failed(R::ServerError));
      EXPECT_EQ(trace.events("archive_update_exhausted"),
                std::vector<std::string>{"symbol=EURUSD reason=server_error discarded_bytes=0"});
      EXPECT_FALSE(std::filesystem::exists(staging()));
      EXPECT_FALSE(std::filesystem::exists(sidecar()));
    }
    expect_untouched();
  }
}

TEST_F(UpdateInPlace, ARefusalMidUpdateRemovesTheStagingAndLeavesTheArchive) {
  TRANSFER_START_OR_SKIP();
  // A 401 on the tail is a credential refusal. It ends the update at once with no retry or trace
  // line, and it removes both the staging file and the sidecar.
  set_routes({{get_key(tail_range()), {json{{"status", 401}}}}});
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ArchiveFetchError::credential_rejected());
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
  EXPECT_TRUE(trace_.lines().empty());
  expect_untouched();
}

TEST_F(UpdateInPlace, ACancelDuringTheTailKeepsTheNewDaysThatArrivedWhole) {
  TRANSFER_START_OR_SKIP();
  const auto full = start_day_copy(archive_, S);
  const std::uint64_t installed_len = installed_.size();
  // Reads the day-table entry of `day` in an archive starting on S, at byte 20 + 8 * (day - S).
  auto slot = [&](const std::vector<std::uint8_t>& b, std::uint32_t day) {
    return archive::load_u64le(b.data() + 20 + 8 * (day - S));
  };
  // Five new blocks (S+5..S+9); the cancel comes once the second has arrived whole.
  const std::uint64_t second_end = slot(full, S + 7);
  // 64-byte chunks make after_write fire many times inside each block, so the cancel lands close
  // to the block boundary.
  knobs_.chunk_bytes = 64;
  // Receives the staged position after each write and raises the flag once S+6's block is fully
  // written.
  knobs_.after_write = [&](std::uint64_t position) {
    if (position >= second_end) archive_cancel_flag().store(true);
  };
  const auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "archive download cancelled");
  const auto staged = staged_bytes();
  // The kept file ends exactly at S+6's block end, and any later bytes are dropped.
  ASSERT_EQ(staged.size(), second_end);
  // The header's end day is resealed to the last whole day.
  EXPECT_EQ(archive::parse_header_fields(staged.data()).end_day, S + 6);
  EXPECT_EQ(slot(staged, S + 5), slot(full, S + 5));
  EXPECT_EQ(slot(staged, S + 6), slot(full, S + 6));
  // Slots for the days that did not arrive whole are zeroed.
  for (std::uint32_t d = S + 7; d <= S + 9; ++d) EXPECT_EQ(slot(staged, d), 0u) << d;
  // From the installed length on, the bytes match the full copy. Before that point, the header and
  // table differ because of the resealed end day and the zeroed slots.
  EXPECT_TRUE(std::equal(staged.begin() + static_cast<std::ptrdiff_t>(installed_len), staged.end(),
                         full.begin() + static_cast<std::ptrdiff_t>(installed_len)));
  // A nullopt digest makes this a structure check only.
  EXPECT_TRUE(verify_archive_file(staging(), std::nullopt).has_value());
  const auto sc = read_download_sidecar(sidecar());
  ASSERT_TRUE(sc.has_value());
  // A single segment marked not complete, with downloaded equal to its length, so a later run can
  // resume from the kept prefix.
  EXPECT_EQ(sc->segments, (std::vector<SegmentState>{{0, second_end, false, second_end}}));
  EXPECT_EQ(sc->start_day, S);
  expect_untouched();

  // A cancel before the first new block is whole keeps nothing.
  archive_cancel_flag().store(false);
  remove_staging_files(staging(), sidecar());
  knobs_.after_write = [&](std::uint64_t position) {
    // The first new byte already raises the cancel, before any new block is whole. Nothing is
    // kept, so both the staging file and the sidecar are removed.
    if (position > installed_len) archive_cancel_flag().store(true);
  };
  const auto early = run();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "archive download cancelled");
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
}

// The byte count passes through unchanged. Codes 9 and 255 lie outside the named range and give no
// report.
TEST(FallbackReasonName, NamesCodesZeroToEightAndNothingElse) {
  EXPECT_EQ(fallback_reason_name(std::uint8_t{7}, 12),
            (FallbackReport{"structure_verify_failed", 12}));
  EXPECT_EQ(fallback_reason_name(std::uint8_t{0}, 0), (FallbackReport{"local_header_unusable", 0}));
  EXPECT_FALSE(fallback_reason_name(std::uint8_t{255}, 5).has_value());
  EXPECT_FALSE(fallback_reason_name(std::uint8_t{9}, 5).has_value());
}

}  // namespace
}  // namespace velmora::download
