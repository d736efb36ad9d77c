/*
 * Builds the calendar services from the shell's folders, session cells, engine cell and archive
 * connection. It then registers the calendar commands against one shared read-only copy of those
 * services. Each handler reads its arguments, gets the workspace folder or engine access from the
 * services, calls one calendar function and answers with JSON or the error text. Because the
 * services are plain callables, the commands can be registered with services other than the
 * defaults. start_calendar_auto_sync builds its own default sync environment for the scheduled
 * run.
 */
#include "shell/calendar_commands.hpp"

#include <cstdlib>
#include <memory>

#include "calendar/database.hpp"
#include "calendar/manifest.hpp"
#include "calendar/provenance.hpp"
#include "common/days.hpp"
#include "common/json/record.hpp"
#include "common/runtime.hpp"
#include "download/connection.hpp"
#include "engine/engine_cell.hpp"
#include "engine/requests.hpp"
#include "shell/folders.hpp"
#include "shell/session_cells.hpp"

namespace velmora::shell {

namespace {

// Turns workspace_dir's string result into a path and passes its error text through unchanged.
std::expected<std::filesystem::path, std::string> workspace_folder() {
  auto dir = workspace_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return std::filesystem::path(*dir);
}

// An engine counts as active exactly when its handles can be cloned.
bool engine_is_active() {
  return engine::clone_engine_handles() != nullptr;
}

// The running engine's calendar: whether one runs, its clock (the newest frame's simulated time,
// asked without waiting for room in its query queue) and the rows it published. The commands run
// on the blocking pool, so waiting for the engine's answer holds no runtime worker.
calendar::EngineCalendarAccess engine_calendar_access() {
  calendar::EngineCalendarAccess access;
  access.engine_is_active = engine_is_active;
  // Missing handles give NoEngine; a failed or empty state answer gives Unavailable, so callers
  // can tell the two apart.
  access.engine_clock = []() -> std::expected<std::int64_t, calendar::EngineClockError> {
    auto handles = engine::clone_engine_handles();
    if (!handles) return std::unexpected(calendar::EngineClockError::NoEngine);
    auto frame = common::block_on(engine::query_engine_state(std::move(handles)));
    if (!frame || !*frame) return std::unexpected(calendar::EngineClockError::Unavailable);
    return (*frame)->sim_time_msc;
  };
  access.published_events = engine::clone_calendar_events;
  return access;
}

template <class T>
bool answer(CommandInvocation& c, const std::expected<T, std::string>& result) {
  if (!result) return c.reply.reject(result.error());
  return c.reply.resolve_json(json::to_compact(*result));
}

// Calendar rows use their own JSON writer instead of the compact record writer in answer.
bool answer_rows(CommandInvocation& c,
                 const std::expected<std::vector<domain::ChartCalendarEvent>, std::string>& rows) {
  if (!rows) return c.reply.reject(rows.error());
  return c.reply.resolve_json(domain::chart_calendar_events_json(*rows));
}

}  // namespace

CalendarServices default_calendar_services() {
  CalendarServices s;
  s.sync.workspace = workspace_folder;
  // True when a session id other than 0 is stored or an engine is active.
  s.sync.session_running = [] { return active_session_id() != 0 || engine_is_active(); };
  s.sync.connection = []() -> std::expected<download::ArchiveConnection, std::string> {
    auto connection = download::archive_connection(user_config_dir());
    // Only the connection error's text is kept, so the sync sees a plain string.
    if (!connection) return std::unexpected(std::move(connection.error().text));
    return std::move(*connection);
  };
  s.engine = engine_calendar_access();
  s.now_ms = common::now_utc_ms;
  return s;
}

void register_calendar_commands(Dispatcher& d, CalendarServices services) {
  // Every handler captures this one immutable copy, which stays alive for as long as the
  // dispatcher keeps any handler.
  const auto shared = std::make_shared<const CalendarServices>(std::move(services));
  d.set_handler("calendar_sync_from_server", [shared](CommandInvocation& c) {
    // force has no default, so a call without it is rejected before any sync starts.
    auto force = args_of(c).required<bool>("force");
    if (!force) return c.reply.reject(force.error());
    return answer(c, calendar::run_calendar_sync(*force, shared->sync));
  });
  d.set_handler("get_calendar_summary", [shared](CommandInvocation& c) {
    auto folder = shared->sync.workspace();
    if (!folder) return c.reply.reject(folder.error());
    return answer(c, calendar::get_calendar_summary(*folder));
  });
  d.set_handler("get_calendar_provenance", [shared](CommandInvocation& c) {
    auto folder = shared->sync.workspace();
    if (!folder) return c.reply.reject(folder.error());
    const auto record = calendar::read_calendar_provenance(*folder);
    // A missing provenance record is not an error: the reply is the JSON literal null.
    return c.reply.resolve_json(record ? calendar::provenance_compact_json(*record) : "null");
  });
  d.set_handler("clear_economic_calendar", [shared](CommandInvocation& c) {
    auto folder = shared->sync.workspace();
    if (!folder) return c.reply.reject(folder.error());
    // The wall clock is read when the command runs, not when the handlers are registered.
    return answer(c, calendar::clear_economic_calendar(*folder, shared->now_ms()));
  });
  d.set_handler("chart_get_calendar", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    // Both filters are optional and are checked in order, so the first ill-typed one rejects the
    // call.
    auto symbol = args.optional<std::string>("symbol");
    if (!symbol) return c.reply.reject(symbol.error());
    auto currency = args.optional<std::string>("currency");
    if (!currency) return c.reply.reject(currency.error());
    return answer_rows(c, calendar::chart_get_calendar(shared->engine, *symbol, *currency));
  });
  d.set_handler("get_session_calendar", [shared](CommandInvocation& c) {
    // The symbol is accepted (and type-checked) but plays no part.
    auto symbol = args_of(c).optional<std::string>("symbol");
    if (!symbol) return c.reply.reject(symbol.error());
    return answer_rows(c, calendar::get_session_calendar(shared->engine));
  });
}

void start_calendar_auto_sync() {
  calendar::AutoSyncSchedule schedule;
  // The environment is captured by value once, when the task is started, and each later run uses
  // that copy.
  schedule.run_once = [env = default_calendar_services().sync] {
    calendar::calendar_auto_sync_once(env);
  };
  common::spawn(calendar::calendar_auto_sync_task(std::move(schedule)));
}

}  // namespace velmora::shell
