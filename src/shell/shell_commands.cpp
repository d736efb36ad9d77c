#include "shell/shell_commands.hpp"

#include <memory>

#include "link/link_cells.hpp"
#include "shell/folders.hpp"
#include "shell/session_cells.hpp"

namespace velmora::shell {

PickerRequest folder_request(const std::optional<std::string>& default_path) {
  PickerRequest r;
  if (default_path && !default_path->empty()) r.start_folder = *default_path;
  return r;
}

PickerRequest file_request(const std::optional<std::string>& default_path,
                           const std::optional<std::string>& filter_name,
                           const std::optional<std::vector<std::string>>& filter_ext) {
  PickerRequest r = folder_request(default_path);
  if (filter_ext && !filter_ext->empty())
    r.filters.push_back({filter_name.value_or("Files"), *filter_ext});
  return r;
}

namespace {

Json path_or_null(const std::optional<std::string>& path) {
  return path ? Json(*path) : Json(nullptr);
}

// The call is answered when the dialog closes, long after the handler has returned.
PickDone answer_with_path(Reply& reply) {
  return [reply = std::make_shared<Reply>(std::move(reply))](std::optional<std::string> path) {
    reply->ok(path_or_null(path));
  };
}

}  // namespace

void register_shell_commands(Dispatcher& d, FilePicker& picker) {
  d.set_handler("pick_folder", [&picker](CommandInvocation& c) {
    const auto args = c.args();
    auto default_path = args.optional<std::string>("defaultPath");
    if (!default_path) return c.reply.fail(default_path.error());
    picker.pick_folder(folder_request(*default_path), answer_with_path(c.reply));
  });
  d.set_handler("pick_file", [&picker](CommandInvocation& c) {
    const auto args = c.args();
    auto default_path = args.optional<std::string>("defaultPath");
    if (!default_path) return c.reply.fail(default_path.error());
    auto filter_name = args.optional<std::string>("filterName");
    if (!filter_name) return c.reply.fail(filter_name.error());
    auto filter_ext = args.optional<std::vector<std::string>>("filterExt");
    if (!filter_ext) return c.reply.fail(filter_ext.error());
    picker.pick_file(file_request(*default_path, *filter_name, *filter_ext),
                     answer_with_path(c.reply));
  });
  d.set_handler("get_default_workspace_dir", [](CommandInvocation& c) {
    auto dir = workspace_dir();
    if (!dir) return c.reply.fail(dir.error());
    c.reply.ok(*dir);
  });
  d.set_handler("vendor_download_available", [](CommandInvocation& c) { c.reply.ok(false); });
  d.set_handler("chart_mode_available", [](CommandInvocation& c) { c.reply.ok(true); });
  d.set_handler("get_active_session_symbol", [](CommandInvocation& c) {
    auto symbol = active_session_symbol();
    if (!symbol) return c.reply.fail(symbol.error());
    c.reply.ok(path_or_null(*symbol));
  });
  d.set_handler("get_ipc_status",
                [](CommandInvocation& c) { c.reply.ok(link::terminal_link_connected().load()); });
}

}  // namespace velmora::shell
