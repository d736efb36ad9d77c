#include "shell/checkpoint_commands.hpp"

#include <future>
#include <memory>

#include "checkpoints/autosave.hpp"
#include "checkpoints/checkpoint_list.hpp"
#include "checkpoints/checkpoint_risk.hpp"
#include "checkpoints/checkpoint_trades.hpp"
#include "shell/folders.hpp"

namespace velmora::shell {

CheckpointServices default_checkpoint_services() {
  CheckpointServices s;
  s.workspace_dir = [] { return workspace_dir(); };
  return s;
}

CheckpointServices checkpoint_services(std::shared_ptr<host::FilePicker> picker) {
  CheckpointServices s = default_checkpoint_services();
  if (!picker) return s;
  s.save_dialog =
      [picker](
          const checkpoints::SaveDialogRequest& request) -> std::optional<std::filesystem::path> {
    host::PickerRequest r;
    r.start_folder = request.start_folder.string();
    r.filters.push_back({request.filter_name, request.extensions});
    r.proposed_name = request.proposed_name;
    // `done` runs exactly once, on any thread; the promise is shared so a late answer after
    // this job has gone still has somewhere to go.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen = answer->get_future();
    picker->save_file(
        r, [answer](std::optional<std::string> path) { answer->set_value(std::move(path)); });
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
    return c.reply.resolve(nullptr);
  });

  // The list, trades page, risk view and CSV export: each call is one blocking-pool job that
  // reads only files directly inside the checked checkpoints folder.
  const auto shared = std::make_shared<const CheckpointServices>(std::move(services));
  d.set_handler("get_saved_checkpoints", [shared](CommandInvocation& c) {
    auto custom_dir = args_of(c).optional<std::string>("customDir");
    if (!custom_dir) return c.reply.reject(custom_dir.error());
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
    return c.reply.resolve(*written ? Json(**written) : Json(nullptr));
  });
}

}  // namespace velmora::shell
