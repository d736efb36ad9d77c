/*
 * Fills the launch services with defaults and builds the launch-progress payload. with_defaults
 * takes the services by value, fills each empty member in turn and returns them;
 * emit_launch_progress builds the JSON with launch_progress_json and passes it to emit.
 */
#include "launch/launch_services.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/days.hpp"
#include "common/json/writer.hpp"
#include "engine/engine_cell.hpp"
#include "link/outbound.hpp"

namespace velmora::launch {

// Each sender reads its cell when called, not when this struct is built, so a sender the pipe
// server publishes later is still seen.
LinkSenders process_link_senders() {
  return {.symbol_spec = [] { return link::symbol_spec_sender().get(); },
          .launch_request = [] { return link::launch_request_sender().get(); },
          .command = [] { return link::command_sender().get(); }};
}

LaunchServices with_defaults(LaunchServices s) {
  // The default event sink and trace drop their arguments, so a launch may call them
  // unconditionally.
  if (!s.emit) s.emit = [](std::string_view, std::string) {};
  if (!s.trace) s.trace = [](std::string_view, std::string_view) {};
  if (!s.err_line) {
    s.err_line = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fputc('\n', stderr);
    };
  }
  if (!s.workspace_dir) {
    // With this default every call answers the same reason.
    s.workspace_dir = []() -> std::expected<std::string, std::string> {
      return std::unexpected(std::string("no workspace folder"));
    };
  }
  if (!s.show_controller) s.show_controller = [] {};
  if (!s.hide_controller) s.hide_controller = [] {};
  if (!s.set_active_session_symbol) s.set_active_session_symbol = [](std::optional<std::string>) {};
  if (!s.set_chart_session_archive) {
    s.set_chart_session_archive = [](std::optional<std::filesystem::path>) {};
  }
  if (!s.set_chart_session_active) s.set_chart_session_active = [](bool) {};
  if (!s.chart_session_active) s.chart_session_active = [] { return false; };
  if (!s.set_helmdeck_hidden_by_user) s.set_helmdeck_hidden_by_user = [](bool) {};
  if (!s.end_session_state) s.end_session_state = engine::take_engine_handle_if;
  if (!s.chart_archive_current) {
    // The default check ignores the archive and compares only the engine generation.
    s.chart_archive_current = [](const std::filesystem::path&, std::uint64_t generation) {
      return engine::engine_generation() == generation;
    };
  }
  if (!s.wall_ms) s.wall_ms = common::now_utc_ms;
  if (!s.fx_table) {
    // Captures workspace_dir and err_line by value after they were filled above; placed before
    // those blocks it would capture empty functions.
    s.fx_table = [workspace = s.workspace_dir, err = s.err_line] {
      zelk::core::FxLoadEnvironment env;
      env.workspace_dir = workspace;
      env.err_line = err;
      return zelk::core::shared_fx_rate_table(env);
    };
  }
  if (!s.start_engine) {
    s.start_engine = [](engine::EngineStart start, engine::EngineServices services) {
      return std::shared_ptr<engine::EngineHandles>(
          engine::start_engine_actor(std::move(start), std::move(services)));
    };
  }
  if (!s.spawn_prefetch) s.spawn_prefetch = engine::spawn_tick_prefetch;
  // The process senders are fetched only when one is missing, and members already set are kept.
  if (!s.link.symbol_spec || !s.link.launch_request || !s.link.command) {
    const LinkSenders process = process_link_senders();
    if (!s.link.symbol_spec) s.link.symbol_spec = process.symbol_spec;
    if (!s.link.launch_request) s.link.launch_request = process.launch_request;
    if (!s.link.command) s.link.command = process.command;
  }
  return s;
}

std::string launch_progress_json(std::uint64_t request_id, std::string_view target,
                                 std::string_view phase, std::string_view detail) {
  json::Writer w;
  w.begin_object();
  w.plain_key("request_id");
  w.u64_value(request_id);
  w.plain_key("target");
  w.string_value(target);
  w.plain_key("phase");
  w.string_value(phase);
  w.plain_key("detail");
  w.string_value(detail);
  w.plain_key("request_id_text");
  // The same id as decimal text, e.g. 42 becomes "42".
  w.string_value(fmt::format("{}", request_id));
  w.end_object();
  return w.take();
}

void emit_launch_progress(const LaunchServices& services, std::uint64_t request_id,
                          std::string_view target, std::string_view phase,
                          std::string_view detail) {
  // Anything thrown while building or emitting the payload is swallowed here.
  try {
    services.emit(kLaunchProgressEvent, launch_progress_json(request_id, target, phase, detail));
  } catch (...) {
    // Progress is a courtesy to the windows; the launch never depends on it.
  }
}

}  // namespace velmora::launch
