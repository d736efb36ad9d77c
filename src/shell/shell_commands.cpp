/*
 * Registers the shell's own commands on the dispatcher and builds the requests those commands hand
 * to the host's file picker. Each picker handler reads its optional arguments and rejects the call
 * at the first one that cannot be read. Otherwise it passes the picker a request and a completion
 * that answers the call later with the chosen path, or null. The remaining handlers answer at
 * once, either from a lookup or with a fixed value.
 */
#include "shell/shell_commands.hpp"

#include <memory>

#include "link/link_cells.hpp"
#include "shell/folders.hpp"
#include "shell/session_cells.hpp"

namespace velmora::shell {

PickerRequest folder_request(const std::optional<std::string>& default_path) {
  PickerRequest r;
  // An absent or empty default path leaves start_folder unset, so the picker starts wherever it
  // would by itself.
  if (default_path && !default_path->empty()) r.start_folder = *default_path;
  return r;
}

PickerRequest file_request(const std::optional<std::string>& default_path,
                           const std::optional<std::string>& filter_name,
                           const std::optional<std::vector<std::string>>& filter_ext) {
  PickerRequest r = folder_request(default_path);
  // A filter is added only when extensions are given: a name without extensions is dropped, and
  // extensions without a name get the label "Files", e.g. filterExt ["csv"] alone gives one filter
  // {"Files", ["csv"]}.
  if (filter_ext && !filter_ext->empty())
    r.filters.push_back({filter_name.value_or("Files"), *filter_ext});
  return r;
}

namespace {

Json path_or_null(const std::optional<std::string>& path) {
  return path ? Json(*path) : Json(nullptr);
}

// The call is answered when the dialog closes, long after the handler has returned.
PickDone answer_with_path(const host::Reply& reply) {
  // The reply is captured by value so the completion does not depend on the invocation; a pick
  // that ends without a path resolves null.
  return [reply](std::optional<std::string> path) { reply.resolve(path_or_null(path)); };
}

}  // namespace

void register_shell_commands(Dispatcher& d, FilePicker& picker) {
  d.set_handler("pick_folder", [&picker](CommandInvocation& c) {
    const auto args = args_of(c);
    auto default_path = args.optional<std::string>("defaultPath");
    // The outer result fails only when the argument cannot be read; an empty inner optional is
    // still accepted.
    if (!default_path) {
      c.reply.reject(default_path.error());
      return;
    }
    picker.pick_folder(folder_request(*default_path), answer_with_path(c.reply));
  });
  d.set_handler("pick_file", [&picker](CommandInvocation& c) {
    const auto args = args_of(c);
    auto default_path = args.optional<std::string>("defaultPath");
    if (!default_path) {
      c.reply.reject(default_path.error());
      return;
    }
    auto filter_name = args.optional<std::string>("filterName");
    if (!filter_name) {
      c.reply.reject(filter_name.error());
      return;
    }
    auto filter_ext = args.optional<std::vector<std::string>>("filterExt");
    if (!filter_ext) {
      c.reply.reject(filter_ext.error());
      return;
    }
    picker.pick_file(file_request(*default_path, *filter_name, *filter_ext),
                     answer_with_path(c.reply));
  });
  d.set_handler("get_default_workspace_dir", [](CommandInvocation& c) {
    auto dir = workspace_dir();
    // A failed workspace lookup passes its error text on as the rejection.
    if (!dir) return c.reply.reject(dir.error());
    return c.reply.resolve(*dir);
  });
  d.set_handler("vendor_download_available", [](CommandInvocation& c) { c.reply.resolve(false); });
  d.set_handler("chart_mode_available", [](CommandInvocation& c) { c.reply.resolve(true); });
  d.set_handler("get_active_session_symbol", [](CommandInvocation& c) {
    auto symbol = active_session_symbol();
    if (!symbol) return c.reply.reject(symbol.error());
    // A session without a symbol resolves null rather than an empty string.
    return c.reply.resolve(path_or_null(*symbol));
  });
  d.set_handler("get_ipc_status", [](CommandInvocation& c) {
    // Answers the current value of the shared link flag as a boolean.
    c.reply.resolve(link::terminal_link_connected().load());
  });
}

}  // namespace velmora::shell
