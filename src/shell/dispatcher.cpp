#include "shell/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "common/panic.hpp"

namespace velmora::shell {
namespace {

// Short names for the table: where a command runs, and who carries its body.
constexpr CommandKind Host = CommandKind::HostThread;
constexpr CommandKind Pool = CommandKind::BlockingPool;
constexpr CommandOwner Own = CommandOwner::Dispatcher;
constexpr CommandOwner Sub = CommandOwner::Subsystem;

constexpr std::array<CommandInfo, 66> kCommands{{
    {"pick_folder", Host, Own},
    {"pick_file", Host, Own},
    {"get_default_workspace_dir", Host, Sub},
    {"vendor_download_available", Host, Sub},
    {"chart_mode_available", Host, Sub},
    {"get_active_session_symbol", Host, Sub},
    {"get_ipc_status", Host, Own},
    {"get_coverage_matrix", Pool, Sub},
    {"get_coverage_summary_matrix", Pool, Sub},
    {"get_archive_populated_days", Pool, Sub},
    {"get_download_bounds", Pool, Sub},
    {"emit_launch_request", Pool, Sub},
    {"emit_chart_launch_request", Pool, Sub},
    {"cancel_launch", Pool, Sub},
    {"dispatch_engine_action", Pool, Sub},
    {"send_sim_command", Pool, Sub},
    {"get_domain_state", Pool, Sub},
    {"get_sim_state", Host, Sub},
    {"get_active_session_info", Pool, Sub},
    {"list_challenge_rule_sets", Pool, Sub},
    {"preflight_challenge", Pool, Sub},
    {"reveal_controller_window", Host, Sub},
    {"hide_controller_window", Host, Sub},
    {"get_controller_grow_dir", Host, Sub},
    {"set_controller_size", Host, Sub},
    {"start_dragging_controller_window", Host, Own},
    {"open_chart_window", Pool, Sub},
    {"chart_window_open", Host, Sub},
    {"close_chart_window", Host, Own},
    {"get_bars", Pool, Sub},
    {"chart_report_pointer_price", Host, Sub},
    {"set_bar_subscription", Host, Own},
    {"update_drag_candidate", Host, Own},
    {"get_saved_checkpoints", Pool, Sub},
    {"get_checkpoint_trades", Pool, Sub},
    {"get_checkpoint_risk", Pool, Sub},
    {"plan_checkpoint_cleanup", Pool, Sub},
    {"trash_checkpoints", Pool, Sub},
    {"restore_checkpoints", Pool, Sub},
    {"save_checkpoint_report", Pool, Sub},
    {"open_checkpoint_report", Pool, Sub},
    {"export_checkpoint_trades_csv", Pool, Sub},
    {"set_autosave_enabled", Host, Sub},
    {"archive_list_catalog", Pool, Sub},
    {"archive_head_year_sizes", Pool, Sub},
    {"archive_start_job", Pool, Sub},
    {"archive_cancel_job", Host, Sub},
    {"archive_save_paused", Pool, Sub},
    {"archive_discard_staging", Pool, Sub},
    {"archive_connection_status", Host, Sub},
    {"archive_set_connection", Host, Sub},
    {"clear_archive", Pool, Sub},
    {"calendar_sync_from_server", Pool, Sub},
    {"get_calendar_summary", Pool, Sub},
    {"get_calendar_provenance", Pool, Sub},
    {"clear_economic_calendar", Pool, Sub},
    {"chart_get_calendar", Pool, Sub},
    {"get_session_calendar", Pool, Sub},
    {"start_dragging_main_window", Host, Sub},
    {"minimize_main_window", Host, Sub},
    {"toggle_maximize_main_window", Host, Sub},
    {"toggle_fullscreen_main_window", Host, Own},
    {"hide_main_window_to_tray", Host, Sub},
    {"get_main_window_maximized", Host, Sub},
    {"set_tray_preferences", Host, Sub},
    {"close_main_window", Host, Sub},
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
      return args_of(call).invalid(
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
      call.reply.reject(fmt::format("command {} failed: {}", call.command, message));
  }
}

}  // namespace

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

Dispatcher::Dispatcher(TaskSpawner spawn_blocking)
    : spawn_blocking_(std::move(spawn_blocking)), handlers_(kCommands.size()) {}

bool Dispatcher::set_handler(std::string_view name, CommandHandler handler) {
  if (frozen()) {
    throw std::logic_error(
        fmt::format("handler of {} set after the command table was frozen", name));
  }
  const CommandInfo* info = find_command(name);
  if (info == nullptr) return false;
  handlers_[static_cast<std::size_t>(info - kCommands.data())] = std::move(handler);
  return true;
}

bool Dispatcher::invoke(CommandInvocation& call) {
  if (!frozen()) freeze();
  const CommandInfo* info = find_command(call.command);
  if (info == nullptr) return false;
  const CommandHandler& handler = handlers_[static_cast<std::size_t>(info - kCommands.data())];
  if (!handler) {
    call.reply.reject(fmt::format("{} is not available in this build", call.command));
    return true;
  }
  if (auto refused = refuse_nul_text(call)) {
    call.reply.reject(*refused);
    return true;
  }
  if (info->kind == CommandKind::HostThread) {
    run_guarded(call, handler);
    return true;
  }
  // The task owns the invocation; the handler stays valid because the table is frozen.
  auto owned = std::make_shared<CommandInvocation>(std::move(call));
  const std::uint64_t page = owned->reply.page();
  std::function<void()> task = [owned, &handler] {
    // A closed page waits for nothing: a call of its that had not started yet is dropped (its
    // unanswered reply then answers nobody).
    if (owned->reply.page_closed()) return;
    run_guarded(*owned, handler);
  };
  if (page == 0) {
    spawn_blocking_(std::move(task));
    return true;
  }
  {
    std::lock_guard lock(pages_mutex_);
    PageCalls& calls = pages_[page];
    if (calls.running >= kMaxPoolCallsPerPage) {
      calls.waiting.push_back(std::move(task));
      return true;
    }
    ++calls.running;
  }
  spawn_page_call(page, std::move(task));
  return true;
}

void Dispatcher::spawn_page_call(std::uint64_t page, std::function<void()> task) {
  spawn_blocking_([this, page, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // the call's invocation goes before the next call starts
    page_call_ended(page);
  });
}

void Dispatcher::page_call_ended(std::uint64_t page) {
  std::function<void()> next;
  {
    std::lock_guard lock(pages_mutex_);
    const auto it = pages_.find(page);
    if (it == pages_.end()) return;
    PageCalls& calls = it->second;
    if (calls.waiting.empty()) {
      if (--calls.running == 0) pages_.erase(it);
      return;
    }
    next = std::move(calls.waiting.front());
    calls.waiting.pop_front();
  }
  spawn_page_call(page, std::move(next));
}

host::CommandHandler Dispatcher::bridge_hook() {
  return [this](host::Invocation& call) { return invoke(call); };
}

}  // namespace velmora::shell
