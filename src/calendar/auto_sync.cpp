/*
 * Runs the calendar sync from the server for two callers: a command that answers its result or an
 * error text, and a repeating task whose runs each log one line. Both take the workspace folder,
 * the session state and the server connection from the environment's callbacks. The command checks
 * the workspace before the connection and skips the sync while a session runs. The daily run
 * checks the connection first and hands the running flag to the sync itself. The task runs each
 * job on the blocking pool, with a sleep before the first run and between runs.
 */
#include "calendar/auto_sync.hpp"

#include <fmt/format.h>

#include <iostream>

#include "common/runtime.hpp"
#include "common/timer.hpp"

namespace velmora::calendar {

namespace {

// A line goes to the options' log callback when one is set, else to standard output, flushed so
// that it shows at once.
void emit(const CalendarSyncEnvironment& env, const std::string& line) {
  if (env.options.log) {
    env.options.log(line);
  } else {
    std::cout << line << std::flush;
  }
}

}  // namespace

std::expected<CalendarSyncResult, std::string> run_calendar_sync(
    bool force, const CalendarSyncEnvironment& env) {
  auto workspace = env.workspace();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (env.session_running()) {
    // A skipped sync still answers a result built from the stored provenance record, so the caller
    // sees what the calendar holds now.
    return result_from_provenance(CalendarSyncStatus::SkippedSessionRunning,
                                  read_calendar_provenance(*workspace));
  }
  auto connection = env.connection();
  if (!connection) return std::unexpected("credential_rejected|" + connection.error());
  // The session check above has already returned when a session runs, so the running flag passed
  // here is always false.
  auto result = sync_calendar_from_server(force, connection->base, connection->credential,
                                          *workspace, false, env.options);
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

void calendar_auto_sync_once(const CalendarSyncEnvironment& env) {
  auto connection = env.connection();
  if (!connection) {
    emit(env, fmt::format("[CALENDAR] auto sync skipped: {}\n", connection.error()));
    return;
  }
  auto workspace = env.workspace();
  if (!workspace) {
    emit(env, fmt::format("[CALENDAR] auto sync skipped: workspace not available: {}\n",
                          workspace.error()));
    return;
  }
  // Unlike the command, the daily run does not stop for a running session; the flag is passed on
  // to the sync.
  const bool running = env.session_running();
  auto result = sync_calendar_from_server(false, connection->base, connection->credential,
                                          *workspace, running, env.options);
  if (!result) {
    emit(env, fmt::format("[CALENDAR] auto sync failed: {}\n", result.error().text()));
    return;
  }
  emit(env,
       fmt::format("[CALENDAR] auto sync: {} rows={} generated_at={}\n",
                   calendar_sync_status_name(result->status), result->rows, result->generated_at));
}

common::Task<void> calendar_auto_sync_task(AutoSyncSchedule schedule) {
  // The lambda holds `schedule` by reference; that is safe across suspensions because a coroutine
  // keeps its parameters in its own frame.
  auto sleep = [&schedule](common::Clock::duration d) -> common::Task<void> {
    if (schedule.sleep) return schedule.sleep(d);
    return common::sleep_for(d);
  };
  co_await sleep(schedule.first_delay);
  for (std::size_t run = 1;; ++run) {
    // A copy is taken each round because it is moved into run_blocking; moving run_once itself
    // would leave it empty for the next run.
    auto job = schedule.run_once;
    // The outcome is ignored, a run that broke down included: the next one comes a day later.
    (void)co_await common::run_blocking(std::move(job));
    // With runs = 2, run 1 is followed by a period's sleep and run 2 returns without sleeping.
    if (schedule.runs && run >= *schedule.runs) co_return;
    co_await sleep(schedule.period);
  }
}

}  // namespace velmora::calendar
