/*
 * Runs the chart-mode launch as one coroutine and starts the thread that warms the day-bar cache.
 * The launch refuses the broker source, takes the guard, clears the cancel flag and checks the
 * mode conflict, then awaits the argument check and the archive preparation; a launch refused by
 * then has set no session cell. Only after that does it draw the session id, publish the session
 * cells, hide the controller and start the engine. The warm thread gets its inputs by value in a
 * heap WarmJob, so it needs nothing from the coroutine frame that spawned it.
 */
#include "launch/chart_launch.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <iostream>
#include <utility>

#include "engine/prefetch.hpp"
#include "launch/launch_cells.hpp"
#include "launch/mode_checks.hpp"
#include "launch/mt5_launch.hpp"
#include "launch/preparation.hpp"
#include "launch/session_start.hpp"
#include "link/link_cells.hpp"

namespace velmora::launch {

namespace {

using Outcome = std::expected<std::string, std::string>;

// 2 << 20 is 2,097,152 bytes.
constexpr std::size_t kWarmStackBytes = 2u << 20;

// Everything the warm thread reads, in one heap object that is passed as the thread argument and
// deleted by that thread.
struct WarmJob {
  std::filesystem::path archive;
  std::uint64_t generation = 0;
  std::uint32_t start_day = 0;
  std::int32_t preload_days = 0;
  std::function<bool(const std::filesystem::path&, std::uint64_t)> current;
  archive::WarmTiming timing;
};

// Takes ownership of the job first, so the job is freed on every way out of the thread, the catch
// included.
void* run_warm_job(void* raw) {
  std::unique_ptr<WarmJob> job(static_cast<WarmJob*>(raw));
  pthread_setname_np(pthread_self(), "bar-cache-warm");
  try {
    // The superseded test handed to warm_bar_cache: true once the services' session check no
    // longer holds for this archive and generation.
    const auto superseded = [&job] { return !job->current(job->archive, job->generation); };
    archive::warm_bar_cache(job->archive, job->start_day, job->preload_days, superseded, std::cerr,
                            archive::day_bar_cache(), job->timing);
  } catch (...) {
    // Nothing may escape a detached thread; the chart then reads its bars from the archive.
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> spawn_bar_cache_warm(const LaunchServices& services,
                                                      std::filesystem::path archive,
                                                      std::uint64_t generation,
                                                      std::uint32_t start_day,
                                                      std::int32_t preload_days) {
  // A negative day count is clamped, e.g. -3 becomes 0.
  auto job = std::make_unique<WarmJob>(WarmJob{.archive = std::move(archive),
                                               .generation = generation,
                                               .start_day = start_day,
                                               .preload_days = std::max(preload_days, 0),
                                               .current = services.chart_archive_current,
                                               .timing = services.timings.bar_cache_warm});
  pthread_attr_t attr;
  // The pthread calls return the error number instead of setting errno, hence strerror(rc).
  if (const int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(std::string(std::strerror(rc)));
  }
  pthread_attr_setstacksize(&attr, kWarmStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The thread receives a raw pointer while the unique_ptr still owns the job: if creation fails
  // the job is freed here, and ownership passes to the thread only after success.
  const int rc = pthread_create(&thread, &attr, run_warm_job, job.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  (void)job.release();  // the thread owns it now
  return {};
}

common::Task<Outcome> launch_chart_session(LaunchArguments args,
                                           std::shared_ptr<const LaunchServices> services) {
  const LaunchServices& s = *services;
  const auto fail = [](std::string_view text) { return Outcome(std::unexpect, text); };

  if (names_broker_source(args.data_source)) co_return fail(kBrokerSourceRefused);
  // The guard lives in the coroutine frame, so it is released however the coroutine ends; the
  // broker check runs before it, so a refused broker launch never holds it.
  auto guard = LaunchGuard::take();
  if (!guard) co_return fail(kLaunchInProgress);
  launch_cancel_requested().store(false);
  if (auto mode = check_launch_mode_conflict(true, s.chart_session_active); !mode) {
    co_return fail(mode.error());
  }

  auto check = resume_check_job(args, s.workspace_dir);
  auto checked = co_await std::move(check);
  if (!checked) co_return fail(checked.error());
  LaunchParameters params = std::move(*checked);
  const double balance = params.challenge_balance.value_or(params.balance);
  const std::int32_t leverage = params.challenge_leverage.value_or(params.leverage);

  // The request id tags every progress event of this launch.
  const std::uint64_t request_id = launch_request_id(s.wall_ms);
  if (auto id = check_launch_challenge_id(params.challenge_id); !id) co_return fail(id.error());

  auto preparing = validate_launch_archive(s, request_id, kChartTarget,
                                           PrepareRequest{.symbol = params.symbol,
                                                          .start_msc = params.start_msc,
                                                          .end_msc = params.end_msc,
                                                          .data_source = args.data_source,
                                                          .requested_workspace = args.workspace_dir,
                                                          .requested_archive = args.archive_path,
                                                          .chart_mode = true});
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(prepared.error());
  LaunchPreparation preparation = std::move(*prepared);

  // Drawn only after preparation succeeded, so a launch refused earlier does not advance
  // last_engine_session_id.
  const std::uint64_t session_id = next_engine_session_id(s.wall_ms());
  link::current_session_id().exchange(session_id);
  s.set_active_session_symbol(params.symbol);
  s.set_chart_session_archive(preparation.archive.path);
  s.set_helmdeck_hidden_by_user(false);
  s.set_chart_session_active(true);

  zelk::core::ConversionContext conversion = preparation.conversion;
  adopt_archive_digits(conversion, preparation.archive.digits);

  auto loading = load_session_calendar_rows(preparation.workspace, params.symbol, params.start_msc,
                                            params.end_msc, params.preload_days);
  std::vector<domain::SessionCalendarEvent> calendar = co_await std::move(loading);

  emit_launch_progress(s, request_id, kChartTarget, "opening_chart", "Opening chart session");
  s.hide_controller();

  SessionEngineStart start;
  start.persistent_session_id = session_id_text(params);
  start.engine_session_id = session_id;
  start.balance = balance;
  start.leverage = leverage;
  start.conversion = std::move(conversion);
  start.calendar = std::move(calendar);
  start.mode = engine::SessionMode::Chart;
  emit_launch_progress(s, request_id, kChartTarget, "starting_engine",
                       "Starting chart simulation engine");
  // Copied out before the engine start, which receives params and preparation, so the warm job
  // gets its own values.
  const std::filesystem::path archive_path = preparation.archive.path;
  const std::uint32_t start_day = engine::archive_day_of(params.start_msc);
  const std::int32_t preload_days = params.preload_days;
  auto started = start_session_engine(s, std::move(start), params, preparation);
  if (!started) co_return fail(started.error());

  // The value start_session_engine returns is the generation the warm job checks; a failed spawn
  // is only logged and the session still answers active.
  if (auto warm = spawn_bar_cache_warm(s, archive_path, *started, start_day, preload_days); !warm) {
    s.err_line(fmt::format("bar-cache-warm: failed to spawn thread: {}", warm.error()));
  }
  co_return fmt::format("Session active (id={}, status=0)", session_id);
}

}  // namespace velmora::launch
