#pragma once
// The two callers of the calendar sync: the command behind "Update calendar", and the daily run
// that syncs 20 s after start and then 86,400 s after the end of each run. Both work on the
// default workspace folder and leave the calendar alone while a session runs.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "calendar/sync.hpp"
#include "common/wait.hpp"
#include "download/connection.hpp"

namespace velmora::calendar {

// What a sync run takes from the application.
struct CalendarSyncEnvironment {
  // The default workspace folder, or the folder error's text.
  std::function<std::expected<std::filesystem::path, std::string>()> workspace;
  // A session is running (the calendar must not change under it).
  std::function<bool()> session_running;
  // The archive server's address and credential, or why there is none (a sentence).
  std::function<std::expected<download::ArchiveConnection, std::string>()> connection;
  CalendarSyncOptions options;
};

// The command's body: the result, or one text - "{kind}|{message}", or the bare workspace error.
// A missing connection is "credential_rejected|{why}": the user has to supply a credential.
[[nodiscard]] std::expected<CalendarSyncResult, std::string> run_calendar_sync(
    bool force, const CalendarSyncEnvironment& env);

// One daily run; writes its one "[CALENDAR]" line.
void calendar_auto_sync_once(const CalendarSyncEnvironment& env);

struct AutoSyncSchedule {
  common::Clock::duration first_delay = std::chrono::seconds{20};
  common::Clock::duration period = std::chrono::seconds{86'400};
  // Waits on the runtime (common::sleep_for when empty); tests drive a clock of their own.
  std::function<common::Task<void>(common::Clock::duration)> sleep;
  // One run, executed on the blocking pool; its failures are its own business.
  std::function<void()> run_once;
  // Tests only: end after this many runs. The program's task never ends.
  std::optional<std::size_t> runs;
};

// Sleeps the first delay, then runs and sleeps a period after each run's end, for ever.
common::Task<void> calendar_auto_sync_task(AutoSyncSchedule schedule);

}  // namespace velmora::calendar
