#pragma once
// The economic calendar's commands and its daily run, wired to the shell's workspace folder,
// session cells, the engine cell and the archive server connection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "calendar/auto_sync.hpp"
#include "calendar/window_queries.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

struct CalendarServices {
  // The workspace, the session test and the connection of both sync callers.
  calendar::CalendarSyncEnvironment sync;
  // The running engine as the window queries see it.
  calendar::EngineCalendarAccess engine;
  // Wall clock for backup names (UTC ms).
  std::function<std::int64_t()> now_ms;
};

// The program's services: workspace_dir, an active session id or a stored engine, the archive
// server connection of the environment or the user's configuration folder.
CalendarServices default_calendar_services();

// calendar_sync_from_server, get_calendar_summary, get_calendar_provenance,
// clear_economic_calendar, chart_get_calendar and get_session_calendar (all on the blocking
// pool).
void register_calendar_commands(Dispatcher& dispatcher,
                                CalendarServices services = default_calendar_services());

// Spawns the daily calendar run on the shared runtime (first run 20 s after this call); it lives
// until the process ends.
void start_calendar_auto_sync();

}  // namespace velmora::shell
