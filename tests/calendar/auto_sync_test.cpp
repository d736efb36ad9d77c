/*
 * Tests the calendar sync command and the daily auto-sync: the order in which each one checks the
 * workspace, a running session and the server connection, the single log line a daily run writes,
 * and the timing of the scheduled loop. FakeEnvironment turns fields set by the test into the
 * callbacks of a CalendarSyncEnvironment, and it records log text and connection requests. The
 * schedule test swaps sleep for a coroutine that advances a counter, so no real time passes.
 */
#include "calendar/auto_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/runtime.hpp"
#include "support/temp_dir.hpp"

namespace velmora::calendar {
namespace {

using namespace std::chrono_literals;

// An environment whose parts the test sets; the log lines are kept.
struct FakeEnvironment {
  std::expected<std::filesystem::path, std::string> workspace = std::unexpected("no folder");
  bool session = false;
  std::expected<download::ArchiveConnection, std::string> connection =
      std::unexpected("the archive server connection is not configured");
  // Counts calls to the connection callback, so a test can show that the connection was never
  // consulted.
  int connection_asked = 0;
  std::string log;
  // The lambdas capture this and read the fields at call time, so the FakeEnvironment must outlive
  // the environment it returns.
  CalendarSyncEnvironment env() {
    CalendarSyncEnvironment e;
    e.workspace = [this] { return workspace; };
    e.session_running = [this] { return session; };
    e.connection = [this] {
      ++connection_asked;
      return connection;
    };
    e.options.log = [this](std::string_view line) { log += line; };
    e.options.manifest_timeout = 10s;
    return e;
  }
};

TEST(CalendarSyncCommand, SessionFirstThenConnectionThenSync) {
  velmora::testing::TempDir ws("calcmd");
  FakeEnvironment f;
  // The workspace is checked first, and its error comes back unchanged.
  EXPECT_EQ(run_calendar_sync(false, f.env()).error(), "no folder");

  f.workspace = ws.path();
  // With a session running, the command skips before asking for the connection, as
  // connection_asked staying 0 shows.
  f.session = true;  // even without a connection
  const auto skipped = run_calendar_sync(false, f.env());
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->status, CalendarSyncStatus::SkippedSessionRunning);
  EXPECT_EQ(f.connection_asked, 0);

  f.session = false;
  // A missing connection is reported with a credential_rejected| prefix in front of its text.
  EXPECT_EQ(run_calendar_sync(false, f.env()).error(),
            "credential_rejected|the archive server connection is not configured");
  f.connection = download::ArchiveConnection{"https://127.0.0.1:1", "token"};
  // The test expects a request to the loopback address on port 1 to fail with a network error.
  const auto failed = run_calendar_sync(true, f.env());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().starts_with("network|the calendar request could not reach the "
                                 "server: "))
      << failed.error();
  // The command answers through its return value only; log stays empty.
  EXPECT_TRUE(f.log.empty()) << "the command writes no line";
}

TEST(CalendarAutoSync, OneDailyRunWritesOneLine) {
  velmora::testing::TempDir ws("caldaily");
  FakeEnvironment f;
  f.session = true;
  // The daily run checks the connection first, then the workspace, then the session, and turns
  // each skip or failure into one line ending in a newline.
  calendar_auto_sync_once(f.env());  // the connection is looked at first
  EXPECT_EQ(f.log,
            "[CALENDAR] auto sync skipped: the archive server connection is not configured\n");

  f.log.clear();
  f.connection = download::ArchiveConnection{"https://127.0.0.1:1", "token"};
  calendar_auto_sync_once(f.env());
  EXPECT_EQ(f.log, "[CALENDAR] auto sync skipped: workspace not available: no folder\n");

  f.log.clear();
  f.workspace = ws.path();
  CalendarProvenance installed;
  installed.master_event_count = 42;
  installed.source_generated_at = "2025-03-14T09:30:00Z";
  ASSERT_TRUE(write_calendar_provenance(ws.path(), installed).has_value());
  // A skip for a running session reports the row count and generation time of the installed
  // provenance record.
  calendar_auto_sync_once(f.env());
  EXPECT_EQ(
      f.log,
      "[CALENDAR] auto sync: SkippedSessionRunning rows=42 generated_at=2025-03-14T09:30:00Z\n");

  f.log.clear();
  f.session = false;
  calendar_auto_sync_once(f.env());
  EXPECT_TRUE(
      f.log.starts_with("[CALENDAR] auto sync failed: network|the calendar request could "
                        "not reach the server: "))
      << f.log;
  EXPECT_TRUE(f.log.ends_with("\n"));
}

// Moves the fake clock forward by the requested duration in whole seconds and completes at once.
common::Task<void> advance(std::atomic<std::int64_t>* now, common::Clock::duration by) {
  *now += std::chrono::duration_cast<std::chrono::seconds>(by).count();
  co_return;
}

TEST(CalendarAutoSync, FirstRunAfterTwentySecondsThenADayAfterEachRunEnded) {
  std::atomic<std::int64_t> now{0};  // seconds on the test's own clock
  std::vector<std::int64_t> started;
  std::vector<common::Clock::duration> slept;
  AutoSyncSchedule schedule;
  schedule.sleep = [&](common::Clock::duration d) {
    slept.push_back(d);
    return advance(&now, d);
  };
  schedule.run_once = [&] {
    started.push_back(now.load());
    now += 7;  // each run takes 7 s
  };
  schedule.runs = 3;
  // runs = 3 bounds the loop, so block_on returns.
  ASSERT_TRUE(common::block_on(calendar_auto_sync_task(std::move(schedule))).has_value());
  // The first run starts after the 20 s sleep, and each 86400 s sleep starts when the previous 7 s
  // run ends, so the runs start at 20, 86427 and 172834.
  EXPECT_EQ(started, (std::vector<std::int64_t>{20, 20 + 7 + 86'400, 20 + 2 * (7 + 86'400)}));
  EXPECT_EQ(slept, (std::vector<common::Clock::duration>{20s, 86'400s, 86'400s}));
}

}  // namespace
}  // namespace velmora::calendar
