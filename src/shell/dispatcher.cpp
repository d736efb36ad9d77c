#include "shell/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "common/panic.hpp"

namespace velmora::shell {
namespace {

using K = CommandKind;

constexpr std::array<CommandInfo, 66> kCommands{{
    {"pick_folder", K::Inline},
    {"pick_file", K::Inline},
    {"get_default_workspace_dir", K::Synchronous},
    {"vendor_download_available", K::Synchronous},
    {"chart_mode_available", K::Synchronous},
    {"get_active_session_symbol", K::Synchronous},
    {"get_ipc_status", K::Inline},
    {"get_coverage_matrix", K::Asynchronous},
    {"get_coverage_summary_matrix", K::Asynchronous},
    {"get_archive_populated_days", K::Asynchronous},
    {"get_download_bounds", K::Asynchronous},
    {"emit_launch_request", K::Asynchronous},
    {"emit_chart_launch_request", K::Asynchronous},
    {"cancel_launch", K::Asynchronous},
    {"dispatch_engine_action", K::Asynchronous},
    {"send_sim_command", K::Asynchronous},
    {"get_domain_state", K::Asynchronous},
    {"get_sim_state", K::Synchronous},
    {"get_active_session_info", K::Asynchronous},
    {"list_challenge_rule_sets", K::Asynchronous},
    {"preflight_challenge", K::Asynchronous},
    {"reveal_controller_window", K::Synchronous},
    {"hide_controller_window", K::Synchronous},
    {"get_controller_grow_dir", K::Synchronous},
    {"set_controller_size", K::Synchronous},
    {"start_dragging_controller_window", K::Inline},
    {"open_chart_window", K::Asynchronous},
    {"chart_window_open", K::Synchronous},
    {"close_chart_window", K::Inline},
    {"get_bars", K::Asynchronous},
    {"chart_report_pointer_price", K::Synchronous},
    {"set_bar_subscription", K::Inline},
    {"update_drag_candidate", K::Inline},
    {"get_saved_checkpoints", K::Asynchronous},
    {"get_checkpoint_trades", K::Asynchronous},
    {"get_checkpoint_risk", K::Asynchronous},
    {"plan_checkpoint_cleanup", K::Asynchronous},
    {"trash_checkpoints", K::Asynchronous},
    {"restore_checkpoints", K::Asynchronous},
    {"save_checkpoint_report", K::Asynchronous},
    {"open_checkpoint_report", K::Asynchronous},
    {"export_checkpoint_trades_csv", K::Asynchronous},
    {"set_autosave_enabled", K::Synchronous},
    {"archive_list_catalog", K::Asynchronous},
    {"archive_head_year_sizes", K::Asynchronous},
    {"archive_start_job", K::Asynchronous},
    {"archive_cancel_job", K::Synchronous},
    {"archive_save_paused", K::Asynchronous},
    {"archive_discard_staging", K::Synchronous},
    {"archive_connection_status", K::Synchronous},
    {"archive_set_connection", K::Synchronous},
    {"clear_archive", K::Asynchronous},
    {"calendar_sync_from_server", K::Asynchronous},
    {"get_calendar_summary", K::Asynchronous},
    {"get_calendar_provenance", K::Asynchronous},
    {"clear_economic_calendar", K::Asynchronous},
    {"chart_get_calendar", K::Asynchronous},
    {"get_session_calendar", K::Asynchronous},
    {"start_dragging_main_window", K::Synchronous},
    {"minimize_main_window", K::Synchronous},
    {"toggle_maximize_main_window", K::Synchronous},
    {"toggle_fullscreen_main_window", K::Inline},
    {"hide_main_window_to_tray", K::Synchronous},
    {"get_main_window_maximized", K::Synchronous},
    {"set_tray_preferences", K::Synchronous},
    {"close_main_window", K::Synchronous},
}};

// Table indices sorted by name, for a lookup without allocation.
constexpr auto kSortedIndex = [] {
  std::array<std::size_t, kCommands.size()> idx{};
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(),
            [](std::size_t a, std::size_t b) { return kCommands[a].name < kCommands[b].name; });
  return idx;
}();

// The first text anywhere inside `value` that holds a NUL character, or null.
const Json* text_with_nul(const Json& value) {
  if (value.is_string()) {
    return value.get_ref<const std::string&>().find('\0') != std::string::npos ? &value : nullptr;
  }
  if (value.is_structured()) {
    for (const Json& inner : value) {
      if (const Json* found = text_with_nul(inner)) return found;
    }
  }
  return nullptr;
}

// Paths go to the system as C strings, which end at the first NUL: "/etc/passwd\u0000.zelk"
// would pass a ".zelk" check and open /etc/passwd. No command takes a text with a NUL in it
// (paths, names and symbols all end up in file names), so every call is checked here, before
// any command reads its arguments. The failure text for the member that holds one, or none.
std::optional<std::string> refuse_nul_text(const CommandInvocation& call) {
  const Json* payload = std::get_if<Json>(&call.payload);
  if (payload == nullptr || !payload->is_object()) return std::nullopt;  // no member is read
  for (const auto& [key, value] : payload->items()) {
    if (const Json* text = text_with_nul(value)) {
      return call.args().invalid(
          key, fmt::format("invalid value: {}, expected a text without NUL characters",
                           describe_json_value(*text)));
    }
  }
  return std::nullopt;
}

void run_guarded(CommandInvocation& call, const CommandHandler& handler) {
  try {
    handler(call);
  } catch (...) {
    const std::string message = common::exception_message(std::current_exception());
    common::report_panic(message);
    if (!call.reply.answered())
      call.reply.fail(fmt::format("command {} failed: {}", call.name, message));
  }
}

}  // namespace

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  Sink sink;
  std::atomic<bool> answered{false};
  std::string command;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

Reply::~Reply() {
  if (state_ && !state_->answered.load()) {
    answer(false, fmt::format("command {} ended without an answer", state_->command));
  }
}

void Reply::answer(bool ok, std::string body) {
  if (!state_ || state_->answered.exchange(true)) return;  // one answer only
  if (state_->sink) state_->sink(ok, std::move(body));
}

void Reply::dismiss() {
  if (state_) state_->answered.store(true);
}

bool Reply::answered() const {
  return !state_ || state_->answered.load();
}
void Reply::set_command(std::string_view name) {
  if (state_) state_->command = name;
}

std::span<const CommandInfo> command_table() {
  return kCommands;
}

const CommandInfo* find_command(std::string_view name) {
  const auto it =
      std::lower_bound(kSortedIndex.begin(), kSortedIndex.end(), name,
                       [](std::size_t i, std::string_view n) { return kCommands[i].name < n; });
  if (it == kSortedIndex.end() || kCommands[*it].name != name) return nullptr;
  return &kCommands[*it];
}

Dispatcher::Dispatcher(TaskSpawner spawn_async)
    : spawn_async_(std::move(spawn_async)), handlers_(kCommands.size()) {}

bool Dispatcher::set_handler(std::string_view name, CommandHandler handler) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr) return false;
  handlers_[static_cast<std::size_t>(info - kCommands.data())] = std::move(handler);
  return true;
}

bool Dispatcher::invoke(CommandInvocation& call) {
  const CommandInfo* info = find_command(call.name);
  if (info == nullptr) return false;
  call.reply.set_command(call.name);
  const CommandHandler& handler = handlers_[static_cast<std::size_t>(info - kCommands.data())];
  if (!handler) {
    call.reply.fail(fmt::format("{} is not available in this build", call.name));
    return true;
  }
  if (auto refused = refuse_nul_text(call)) {
    call.reply.fail(std::move(*refused));
    return true;
  }
  if (info->kind != CommandKind::Asynchronous) {
    run_guarded(call, handler);
    return true;
  }
  // The task owns the invocation; the handler stays valid because handlers are set up before
  // the first call and never replaced afterwards.
  auto owned = std::make_shared<CommandInvocation>(std::move(call));
  spawn_async_([owned, &handler] { run_guarded(*owned, handler); });
  return true;
}

}  // namespace velmora::shell
