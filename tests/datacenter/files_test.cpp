// The Data Center's file commands without a server: saves and discards of paused downloads and
// the deletion of an installed archive.
#include <gtest/gtest.h>

#include <fstream>

#include "download/archive_job.hpp"
#include "download/job_helpers.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::download {
namespace {

using velmora::testing::TempDir;

// Writes n bytes of 'x', so the file's size equals n.
void write(const std::filesystem::path& p, std::size_t n) {
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// The session reports the given symbol (nullopt: no running session). The connection always fails
// with CredentialRejected, so any test that succeeds with this environment did so without a
// connection.
ArchiveJobEnv env_with_session(std::optional<std::string> session) {
  ArchiveJobEnv env;
  // Captures the session by value, so the lambda stays usable after this function returns.
  env.session_symbol = [session]() -> std::expected<std::optional<std::string>, std::string> {
    return session;
  };
  env.connection = []() -> std::expected<ArchiveConnection, ConnectionFailure> {
    return std::unexpected(
        ConnectionFailure{ArchiveErrorKind::CredentialRejected, "no connection"});
  };
  return env;
}

// Workspace lookup that always fails, so a blank folder argument yields this text as the error.
std::expected<std::string, std::string> no_workspace() {
  return std::unexpected(std::string("no workspace here"));
}

TEST(DiscardStaging, AllStagingFilesAndOrphanSidecars) {
  TempDir dir("dc-discard");
  const auto d = dir.path();
  write(d / "sim_ticks_EURUSD.zelk.part", 100);
  write(d / "sim_ticks_EURUSD.zelk.part.json", 10);
  write(d / "sim_ticks_GBPUSD.zelk.part.json", 7);  // orphan
  write(d / "sim_ticks_.zelk.part", 3);             // exactly 20 bytes of name: left alone
  write(d / "sim_ticks_USDJPY.zelk", 50);           // installed archives are never touched
  write(d / "notes.txt", 4);
  std::filesystem::create_directory(d / "sim_ticks_DIR.zelk.part");

  // With no symbol, every staging file and orphan sidecar matching the full name pattern goes.
  const auto freed = discard_staging(d, std::nullopt);
  ASSERT_TRUE(freed.has_value()) << freed.error();
  // 117 = 100 + 10 + 7: the EURUSD staging file, its sidecar and the GBPUSD orphan.
  EXPECT_EQ(*freed, 117u);
  EXPECT_FALSE(std::filesystem::exists(d / "sim_ticks_EURUSD.zelk.part"));
  EXPECT_FALSE(std::filesystem::exists(d / "sim_ticks_EURUSD.zelk.part.json"));
  EXPECT_FALSE(std::filesystem::exists(d / "sim_ticks_GBPUSD.zelk.part.json"));
  EXPECT_TRUE(std::filesystem::exists(d / "sim_ticks_.zelk.part"));
  EXPECT_TRUE(std::filesystem::exists(d / "sim_ticks_USDJPY.zelk"));
  EXPECT_TRUE(std::filesystem::exists(d / "notes.txt"));
  // A directory named like a staging file is left standing.
  EXPECT_TRUE(std::filesystem::exists(d / "sim_ticks_DIR.zelk.part"));
  // The discard released the job claim it took for its work.
  EXPECT_FALSE(archive_job_running().load());
}

TEST(DiscardStaging, OneSymbolAndItsRefusals) {
  TempDir dir("dc-discard1");
  const auto d = dir.path();
  write(d / "sim_ticks_EURUSD.zelk.part", 9);
  write(d / "sim_ticks_EURUSD.zelk.part.json", 1);
  // ".." passes normalize_archive_symbol, yet this command refuses it with the character-set text.
  EXPECT_EQ(discard_staging(d, std::string("..")).error(),
            "the symbol may only contain letters, digits, '.', '_' and '-'");
  EXPECT_EQ(discard_staging(d, std::string(" ")).error(), "the symbol must not be empty");
  EXPECT_EQ(discard_staging(d / "nope", std::string("EURUSD")).error(), kNotAFolderText);
  {
    ArchiveJobClaim job;  // a job runs
    // While another claim is held the answer is "busy", and the files stay as they were.
    EXPECT_EQ(discard_staging(d, std::string("eurusd")).error(), "busy");
    EXPECT_TRUE(std::filesystem::exists(d / "sim_ticks_EURUSD.zelk.part"));
  }
  // " eurusd " is trimmed and uppercased to EURUSD. The 9 bytes of staging plus 1 of sidecar free
  // 10.
  EXPECT_EQ(discard_staging(d, std::string(" eurusd ")).value(), 10u);
  // Nothing is left, so the second discard frees 0 bytes rather than failing.
  EXPECT_EQ(discard_staging(d, std::string("EURUSD")).value(), 0u);
  EXPECT_FALSE(archive_job_running().load());
}

TEST(SavePaused, RefusalsLeaveEverythingAlone) {
  testing::ArchiveStateGuard state;
  TempDir dir("dc-save");
  const auto d = dir.path();
  write(d / "sim_ticks_EURUSD.zelk.part", 9);
  write(d / "sim_ticks_EURUSD.zelk.part.json", 1);
  const auto no_session = env_with_session(std::nullopt);

  // An invalid symbol answers "refused" here, not the symbol rule's sentence.
  EXPECT_EQ(save_paused_download(d, "EUR/USD", no_session).error(), "refused");
  EXPECT_EQ(save_paused_download(d / "nope", "EURUSD", no_session).error(), kNotAFolderText);
  {
    ArchiveJobClaim job;
    EXPECT_EQ(save_paused_download(d, "EURUSD", no_session).error(), "busy");
    EXPECT_TRUE(archive_job_running().load());  // the job's claim is untouched
  }
  // The session's "EurUsd" matches the job's "eurusd" regardless of letter case, so the save
  // answers in_use.
  EXPECT_EQ(save_paused_download(d, "eurusd", env_with_session("EurUsd")).error(), "in_use");
  // After the refusals no claim is left held, and the staging file is untouched.
  EXPECT_FALSE(archive_job_running().load());
  EXPECT_TRUE(std::filesystem::exists(d / "sim_ticks_EURUSD.zelk.part"));
}

TEST(SavePaused, WithoutSidecarNothingIsComplete) {
  testing::ArchiveStateGuard state;
  TempDir dir("dc-save2");
  // An empty folder has no sidecar, which is a success with status nothing_complete, no saved day
  // and 0 bytes.
  const auto saved = save_paused_download(dir.path(), "EURUSD", env_with_session(std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->status, "nothing_complete");
  EXPECT_FALSE(saved->saved_last_day.has_value());
  EXPECT_EQ(saved->bytes, 0u);
}

TEST(ClearArchive, DeletesTheNamedArchiveOnce) {
  TempDir dir("dc-clear");
  const auto d = dir.path();
  write(d / "sim_ticks_EURUSD.zelk", 42);
  write(d / "sim_ticks_EURUSD.zelk.part", 5);
  const auto env = env_with_session(std::nullopt);
  // Passing "Broker" as the second argument refuses the clear with kBrokerClearText before any
  // file is touched.
  EXPECT_EQ(clear_archive("EURUSD", "Broker", d.string(), no_workspace, env).error(),
            kBrokerClearText);
  // The symbol is trimmed and uppercased. Only the installed .zelk is deleted, and its 42 bytes
  // are reported; the .part next to it stays.
  EXPECT_EQ(clear_archive(" eurusd ", " broker", d.string(), no_workspace, env).value(),
            "Cleared sim_ticks_EURUSD.zelk (42 bytes freed)");
  EXPECT_TRUE(std::filesystem::exists(d / "sim_ticks_EURUSD.zelk.part"));
  // A second clear of the same symbol finds nothing and says so.
  EXPECT_EQ(clear_archive("EURUSD", "", d.string(), no_workspace, env).error(),
            "sim_ticks_EURUSD.zelk not found \u2014 nothing to clear");
  // ".." is refused here with its own wording, naming the symbol.
  EXPECT_EQ(clear_archive("..", "", d.string(), no_workspace, env).error(),
            "symbol '..' is not a valid archive name");
}

TEST(ClearArchive, BlankFolderUsesTheWorkspace) {
  TempDir dir("dc-clear-ws");
  write(dir.path() / "sim_ticks_AUD.zelk", 3);
  const auto ws = [&dir]() -> std::expected<std::string, std::string> {
    return dir.path().string();
  };
  // A folder argument of spaces only is blank, so the workspace folder is used instead.
  EXPECT_EQ(clear_archive("aud", "", "   ", ws, env_with_session(std::nullopt)).value(),
            "Cleared sim_ticks_AUD.zelk (3 bytes freed)");
  // With an empty folder and a failing workspace lookup, the lookup's own text is returned.
  EXPECT_EQ(clear_archive("aud", "", "", no_workspace, env_with_session(std::nullopt)).error(),
            "no workspace here");
}

TEST(ClearArchive, RefusesLinksOutOfTheFolderAndTheSessionsArchive) {
  TempDir dir("dc-clear-safe");
  TempDir elsewhere("dc-clear-else");
  write(elsewhere.path() / "precious.zelk", 8);
  // The archive name in the folder is a symlink whose target lies in another folder.
  std::filesystem::create_symlink(elsewhere.path() / "precious.zelk",
                                  dir.path() / "sim_ticks_EURUSD.zelk");
  const auto refused =
      clear_archive("EURUSD", "", dir.path().string(), no_workspace, env_with_session({}));
  ASSERT_FALSE(refused.has_value());
  // The refusal names the link's path, and the linked file stays.
  EXPECT_EQ(refused.error(), "refusing to delete outside workspace: " +
                                 (dir.path() / "sim_ticks_EURUSD.zelk").string());
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "precious.zelk"));

  // Linux would delete the open archive of a running session; the command refuses instead.
  write(dir.path() / "sim_ticks_GBPUSD.zelk", 4);
  // The session's "gbpusd" matches GBPUSD regardless of case, so the clear answers with the in-use
  // text and the archive stays.
  EXPECT_EQ(
      clear_archive("GBPUSD", "", dir.path().string(), no_workspace, env_with_session("gbpusd"))
          .error(),
      error_kind_text(ArchiveErrorKind::InUse));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sim_ticks_GBPUSD.zelk"));
}

TEST(KeepStaging, KeepsDownloadedBytesAndDropsEmptyOnes) {
  testing::TraceRecorder trace;
  TempDir dir("dc-keep");
  const auto paths = archive_job_paths(dir.path(), "EURUSD");
  write(paths.staging, 64);
  // The sidecar describes a 64-byte download with 20 bytes done, which the trace reports as
  // downloaded=20.
  ASSERT_TRUE(write_download_sidecar(paths.sidecar, whole_download_sidecar(64, "ab", 20)));
  // Downloaded bytes exist, so the staging file is kept and one trace line records the symbol, the
  // end reason and the sizes.
  keep_staging_for_resume(dir.path(), "EURUSD", "network");
  EXPECT_TRUE(std::filesystem::exists(paths.staging));
  EXPECT_EQ(trace.events("archive_staging_kept"),
            (std::vector<std::string>{"symbol=EURUSD end=network downloaded=20 bytes_on_disk=64"}));

  // With 0 bytes downloaded, the same call removes both the staging file and its sidecar.
  ASSERT_TRUE(write_download_sidecar(paths.sidecar, whole_download_sidecar(64, "ab", 0)));
  keep_staging_for_resume(dir.path(), "EURUSD", "cancelled");
  EXPECT_FALSE(std::filesystem::exists(paths.staging));
  EXPECT_FALSE(std::filesystem::exists(paths.sidecar));
}

TEST(KeepStaging, DownloadedCountsDoneSegmentsInclusive) {
  Sidecar s;
  s.bytes = 100;
  // The done segment 0-49 counts 50 bytes. The unfinished one adds its fourth field of 10, giving
  // 60.
  s.segments = {{0, 49, true, 0}, {50, 99, false, 10}};
  EXPECT_EQ(sidecar_downloaded_bytes(s), 60u);
  // In the single-segment form the end is the length, so this gives 100, not 101.
  s.segments = {{0, 100, true, 0}};  // single-segment form: end is the length itself
  EXPECT_EQ(sidecar_downloaded_bytes(s), 100u);
  // These segments come out as 100, the sidecar's byte count, even though the unfinished one
  // claims 1,000.
  s.segments = {{5, 1, true, 0}, {0, 0, false, 1000}};
  EXPECT_EQ(sidecar_downloaded_bytes(s), 100u);
}

TEST(ExitWait, ReturnsAtOnceWithoutAJobAndGivesUpAfterThreeSeconds) {
  testing::ArchiveStateGuard state;
  archive_exit_requested().store(false);
  // With no job running, the wait returns at once and raises neither flag.
  wait_for_archive_jobs_at_exit();
  EXPECT_FALSE(archive_exit_requested().load());
  EXPECT_FALSE(archive_cancel_flag().load());

  // The claim is held until the end of the test, so the wait sees a job that never finishes.
  ArchiveJobClaim stuck;  // a job that never ends
  auto t = std::chrono::steady_clock::time_point{};
  int sleeps = 0;
  // The injected sleep only advances the fake clock, so the wait's give-up after 3 seconds is
  // counted in steps rather than waited out.
  wait_for_archive_jobs_at_exit(
      [&](std::chrono::milliseconds d) {
        t += d;
        ++sleeps;
      },
      [&] { return t; });
  EXPECT_TRUE(archive_exit_requested().load());
  EXPECT_TRUE(archive_cancel_flag().load());
  EXPECT_EQ(sleeps, 60);  // 3 whole seconds of 50 ms steps
  // Lowered so the next test does not start with an exit already requested.
  archive_exit_requested().store(false);
}

}  // namespace
}  // namespace velmora::download
