/*
 * Wires the checkpoint commands to the dispatcher and builds the services they use. These are the
 * workspace folder, a process starter, the running engine's session id, the wall clock and, when
 * the host can show one, a save dialog. To learn the running session, it spawns a coroutine that
 * queries the engine and hands the answer back through a mutex-guarded SessionQuery. Meanwhile the
 * calling blocking-pool thread waits with a time limit. The save dialog likewise turns the
 * picker's callback into a blocking wait through a shared promise. Most handlers read their
 * arguments in order, reject on the first failure, call one checkpoints function with the shared
 * services and reply with its JSON.
 */
#include "shell/checkpoint_commands.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "checkpoints/autosave.hpp"
#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/checkpoint_list.hpp"
#include "checkpoints/checkpoint_risk.hpp"
#include "checkpoints/checkpoint_trades.hpp"
#include "checkpoints/cleanup.hpp"
#include "checkpoints/trash.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "engine/engine_cell.hpp"
#include "engine/requests.hpp"
#include "shell/folders.hpp"

namespace velmora::shell {

namespace {

// The answer of one state query, handed from the runtime's task to the waiting job.
struct SessionQuery {
  std::mutex mutex;
  std::condition_variable done_cv;
  // Set together with id under the mutex. The waiter's predicate checks it, so a notify sent
  // before the wait begins is not lost.
  bool done = false;
  // Empty both when the engine gave no frame and when its id was blank after trimming.
  std::optional<std::string> id;
};

// Runs on the shared runtime. The query is held by a shared pointer, so this task can still store
// its answer after the waiting job has timed out and returned.
common::Task<void> ask_engine(std::shared_ptr<engine::EngineHandles> handles,
                              std::shared_ptr<SessionQuery> query) {
  auto frame = co_await engine::query_engine_state(std::move(handles));
  std::optional<std::string> id;
  if (frame) {
    // A whitespace-only id counts as no id: for example "  " trims to empty and leaves id unset.
    const std::string_view trimmed = common::trim(frame->persistent_session_id);
    if (!trimmed.empty()) id = std::string(trimmed);
  }
  // Stores the id, sets done and notifies while holding the lock, so the waiter never sees done
  // without the id.
  std::lock_guard lock(query->mutex);
  query->id = std::move(id);
  query->done = true;
  query->done_cv.notify_all();
}

// Milliseconds since the system clock's epoch; the trash handler clamps a negative reading to 0.
std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RunningSessionAnswer running_session_checkpoint(std::chrono::milliseconds limit) {
  // No engine handles means no running session, which is a successful empty answer, not a refusal.
  auto handles = engine::clone_engine_handles();
  if (!handles) return std::optional<std::string>{};
  auto query = std::make_shared<SessionQuery>();
  // The task is spawned before the lock is taken; the predicate wait still catches an answer
  // stored in between.
  common::spawn(ask_engine(std::move(handles), query));
  std::unique_lock lock(query->mutex);
  // A stuck engine must not hold the job (and the page's call) forever.
  if (!query->done_cv.wait_for(lock, limit, [&] { return query->done; })) {
    // With the default limit, 5000 ms pass with done still false and the refusal text is returned.
    // The task may still write into the shared query afterwards, but nobody reads it.
    return std::unexpected(std::string{kRunningSessionNoAnswer});
  }
  // Read under the lock that wait_for took back, so the task's write is complete.
  return query->id;
}

CheckpointServices default_checkpoint_services() {
  CheckpointServices s;
  s.workspace_dir = [] { return workspace_dir(); };
  s.spawn = [](const std::vector<std::string>& argv) { return checkpoints::spawn_and_wait(argv); };
  s.running_session = [] { return running_session_checkpoint(kRunningSessionQueryLimit); };
  s.now_ms = system_now_ms;
  return s;
}

// Starts from the defaults and only adds save_dialog, so a missing picker, or one without a save
// dialog, leaves it empty.
CheckpointServices checkpoint_services(std::shared_ptr<host::FilePicker> picker) {
  CheckpointServices s = default_checkpoint_services();
  // No save dialog (a headless host): the exports are refused rather than cancelled.
  if (!picker || !picker->has_save_dialog()) return s;
  s.save_dialog =
      [picker](
          const checkpoints::SaveDialogRequest& request) -> std::optional<std::filesystem::path> {
    host::PickerRequest r;
    r.start_folder = request.start_folder.string();
    // A single filter, made from the request's filter name and its extension list.
    r.filters.push_back({request.filter_name, request.extensions});
    r.proposed_name = request.proposed_name;
    // `done` runs exactly once, on any thread; the promise is shared so a late answer after
    // this job has gone still has somewhere to go.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen = answer->get_future();
    picker->save_file(
        r, [answer](std::optional<std::string> path) { answer->set_value(std::move(path)); });
    // Blocks this blocking-pool job until the picker calls back; an empty answer becomes nullopt.
    auto path = chosen.get();
    if (!path) return std::nullopt;
    return std::filesystem::path(*path);
  };
  return s;
}

void register_checkpoint_commands(Dispatcher& d, CheckpointServices services) {
  d.set_handler("set_autosave_enabled", [](CommandInvocation& c) {
    // A missing or ill-typed argument leaves the switch as it was.
    auto enabled = args_of(c).required<bool>("enabled");
    if (!enabled) return c.reply.reject(enabled.error());
    checkpoints::set_autosave_enabled(*enabled);
    // Replies null once the flag is set.
    return c.reply.resolve(nullptr);
  });

  // The list, trades page, risk view and CSV export: each call is one blocking-pool job that
  // reads only files directly inside the checked checkpoints folder.
  const auto shared = std::make_shared<const CheckpointServices>(std::move(services));
  d.set_handler("get_saved_checkpoints", [shared](CommandInvocation& c) {
    auto custom_dir = args_of(c).optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    // Both the optional custom folder and the workspace lookup are passed on;
    // list_checkpoints_blocking decides which one names the folder.
    auto list = checkpoints::list_checkpoints_blocking(*custom_dir, shared->workspace_dir);
    if (!list) return c.reply.reject(list.error());
    return c.reply.resolve_json(checkpoints::checkpoint_summaries_json(*list));
  });
  d.set_handler("get_checkpoint_trades", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto file_path = args.required<std::string>("filePath");
    if (!file_path) return c.reply.reject(file_path.error());
    auto offset = args.optional<std::uint64_t>("offset");
    if (!offset) return c.reply.reject(offset.error());
    auto limit = args.optional<std::uint64_t>("limit");
    if (!limit) return c.reply.reject(limit.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    auto expected_stamp = args.optional<std::int64_t>("expectedStamp");
    if (!expected_stamp) return c.reply.reject(expected_stamp.error());
    // The request is built by brace initialisation in the order filePath, offset, limit,
    // customDir, expectedStamp; absent optionals stay empty.
    auto page = checkpoints::load_checkpoint_trades(
        {*file_path, *offset, *limit, *custom_dir, *expected_stamp}, shared->workspace_dir);
    if (!page) return c.reply.reject(page.error());
    return c.reply.resolve_json(checkpoints::trades_page_json(*page));
  });
  d.set_handler("get_checkpoint_risk", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto file_path = args.required<std::string>("filePath");
    if (!file_path) return c.reply.reject(file_path.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    auto risk =
        checkpoints::compute_checkpoint_risk(*file_path, *custom_dir, shared->workspace_dir);
    if (!risk) return c.reply.reject(risk.error());
    return c.reply.resolve_json(checkpoints::checkpoint_risk_json(*risk));
  });
  d.set_handler("export_checkpoint_trades_csv", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto file_path = args.required<std::string>("filePath");
    if (!file_path) return c.reply.reject(file_path.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    auto written = checkpoints::export_trades_csv(*file_path, *custom_dir, shared->workspace_dir,
                                                  shared->save_dialog);
    if (!written) return c.reply.reject(written.error());
    // written holds an optional path: a present path resolves as a JSON string, an empty one
    // resolves as null.
    return c.reply.resolve(*written ? Json(**written) : Json(nullptr));
  });

  // HTML reports, the clean-up plan, the trash and the restore.
  d.set_handler("save_checkpoint_report", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto file_path = args.required<std::string>("filePath");
    if (!file_path) return c.reply.reject(file_path.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    auto saved = checkpoints::save_checkpoint_report(*file_path, *custom_dir, shared->workspace_dir,
                                                     shared->save_dialog);
    if (!saved) return c.reply.reject(saved.error());
    // Same reply shape as the CSV export: a saved path as a string, otherwise null.
    return c.reply.resolve(*saved ? Json(**saved) : Json(nullptr));
  });
  d.set_handler("open_checkpoint_report", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto file_path = args.required<std::string>("filePath");
    if (!file_path) return c.reply.reject(file_path.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    auto opened = checkpoints::open_checkpoint_report(*file_path, *custom_dir,
                                                      shared->workspace_dir, shared->spawn);
    if (!opened) return c.reply.reject(opened.error());
    return c.reply.resolve(Json(*opened));
  });
  d.set_handler("plan_checkpoint_cleanup", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto min_age_days = args.required<std::uint32_t>("minAgeDays");
    if (!min_age_days) return c.reply.reject(min_age_days.error());
    // excludePaths must be present, even as an empty list; duplicates collapse when copied into
    // the set below.
    auto excluded = args.required<std::vector<std::string>>("excludePaths");
    if (!excluded) return c.reply.reject(excluded.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    // An engine that does not answer in time only loses the running-session rule here: the
    // trash asks again before it moves anything.
    std::optional<std::string> running;
    // value_or turns a timeout refusal into no running session, and a missing running_session
    // service also leaves running empty.
    if (shared->running_session) running = shared->running_session().value_or(std::nullopt);
    auto list = checkpoints::list_checkpoints_blocking(*custom_dir, shared->workspace_dir);
    if (!list) return c.reply.reject(list.error());
    const std::set<std::string> excluded_set(excluded->begin(), excluded->end());
    const auto plan =
        checkpoints::plan_cleanup(*list, shared->now_ms(), *min_age_days, excluded_set, running);
    return c.reply.resolve_json(checkpoints::cleanup_plan_json(plan));
  });
  d.set_handler("trash_checkpoints", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto paths = args.required<std::vector<std::string>>("paths");
    if (!paths) return c.reply.reject(paths.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    // Starts as a successful empty answer, so without a running_session service the trash proceeds
    // with no running session.
    RunningSessionAnswer running = std::optional<std::string>{};
    if (shared->running_session) running = shared->running_session();
    // Without the engine's answer the running session's file cannot be told apart.
    if (!running) return c.reply.reject(running.error());
    auto folder = checkpoints::checkpoints_folder(*custom_dir, shared->workspace_dir);
    if (!folder) return c.reply.reject(folder.error());
    // A clock reading before the epoch is clamped, for example -5 becomes 0, so the stamp is never
    // negative.
    const std::int64_t stamp = std::max<std::int64_t>(shared->now_ms(), 0);
    auto result = checkpoints::move_checkpoints_to_trash(*folder, *paths, *running, stamp);
    if (!result) return c.reply.reject(result.error());
    return c.reply.resolve_json(checkpoints::trash_result_json(*result));
  });
  d.set_handler("restore_checkpoints", [shared](CommandInvocation& c) {
    const CommandArgs args = args_of(c);
    auto paths = args.required<std::vector<std::string>>("trashPaths");
    if (!paths) return c.reply.reject(paths.error());
    auto custom_dir = args.optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
    auto folder = checkpoints::checkpoints_folder(*custom_dir, shared->workspace_dir);
    if (!folder) return c.reply.reject(folder.error());
    const auto result = checkpoints::restore_checkpoints_from_trash(*folder, *paths);
    // Once the folder is found the call always resolves: the restore returns a plain result, not
    // an expected, and all of it goes into the reply.
    return c.reply.resolve_json(checkpoints::restore_result_json(result));
  });
}

}  // namespace velmora::shell
