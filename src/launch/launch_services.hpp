#pragma once
// What a launch needs from outside its own layer: the windows (events and the Helmdeck window),
// the session cells the shell keeps, the trace log, the error stream, the workspace folder, the
// clocks, the FX table and the terminal link's senders. The launch layer sits below the window
// host and the shell, so the shell fills these in once; tests fill them with their own. Any
// member left empty takes the default `with_defaults` gives it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/bar_loader.hpp"
#include "common/channel.hpp"
#include "engine/engine_start.hpp"
#include "engine/prefetch.hpp"
#include "engine/publish.hpp"
#include "protocol/records.hpp"
#include "zelk_core/fx_loader.hpp"

namespace velmora::launch {

inline constexpr std::string_view kLaunchProgressEvent = "sim://launch-progress";

struct LaunchTimings {
  std::chrono::milliseconds ack_poll{50};  // one pass of the acknowledgement wait
  std::uint32_t ack_poll_limit = 1'200;
  std::chrono::milliseconds send_limit{5'000};  // each launch frame, and a withdrawing STOP
  // How long a launch given up (cancelled or timed out) still watches for the terminal
  // accepting it late, so that the session it started can be stopped.
  std::chrono::milliseconds late_ack_watch{60'000};
  archive::WarmTiming bar_cache_warm{};
};

// The terminal link's outbound senders as the MT5 launch reaches them: null while the pipe
// server has not published them.
struct LinkSenders {
  std::function<const common::Sender<protocol::SymbolSpecMessage>*()> symbol_spec;
  std::function<const common::Sender<protocol::LaunchRequest>*()> launch_request;
  std::function<const common::Sender<protocol::PipeCommand>*()> command;
};

// The pipe server's set-once sender cells.
LinkSenders process_link_senders();

struct LaunchServices {
  // Sends one event with its JSON payload text to every window; must not throw.
  engine::EventSink emit;
  // One line of the trace log (event name, detail); must not throw.
  std::function<void(std::string_view event, std::string_view detail)> trace;
  // One line of the error stream, without its line break. Default: standard error.
  std::function<void(std::string_view line)> err_line;
  // The default workspace folder (created when missing), or the reason there is none.
  std::function<std::expected<std::string, std::string>()> workspace_dir;

  // The window "controller": shown after an MT5 launch, hidden by a chart launch. A missing
  // window or a refusing host is no failure.
  std::function<void()> show_controller;
  std::function<void()> hide_controller;

  // The shell's session cells.
  std::function<void(std::optional<std::string>)> set_active_session_symbol;
  std::function<void(std::optional<std::filesystem::path>)> set_chart_session_archive;
  std::function<void(bool)> set_chart_session_active;
  std::function<bool()> chart_session_active;
  std::function<void(bool)> set_helmdeck_hidden_by_user;
  // Tears the session of a generation down (engine taken, cells cleared); false when a newer
  // session runs. Default: takes the engine of that generation.
  std::function<bool(std::uint64_t generation)> end_session_state;
  // True while the engine of `generation` still runs a chart session on this archive.
  std::function<bool(const std::filesystem::path&, std::uint64_t generation)> chart_archive_current;

  std::function<std::int64_t()> wall_ms;  // UTC milliseconds
  // The process's FX-rate table, loaded by its first user. Default: the shared table, whose
  // workspace copy is looked up through `workspace_dir`.
  std::function<zelk::core::SharedFxRateTable()> fx_table;
  engine::EngineClocks engine_clocks = engine::EngineClocks::system();
  // The engine's start and the prefetch thread's start. Defaults: the engine's own.
  std::function<std::shared_ptr<engine::EngineHandles>(engine::EngineStart, engine::EngineServices)>
      start_engine;
  std::function<bool(engine::PrefetchStart)> spawn_prefetch;
  LinkSenders link;
  LaunchTimings timings;
};

// The services with every empty member filled: no-op windows and cells, the process's trace-less
// defaults, the link's own cells.
LaunchServices with_defaults(LaunchServices services);

// Emits "sim://launch-progress": {request_id, target, phase, detail} and, after them,
// "request_id_text" with the same id as decimal text (a page's JSON numbers lose the low bits
// of an id this large). Never waits for a listener; failures are dropped.
void emit_launch_progress(const LaunchServices& services, std::uint64_t request_id,
                          std::string_view target, std::string_view phase, std::string_view detail);
std::string launch_progress_json(std::uint64_t request_id, std::string_view target,
                                 std::string_view phase, std::string_view detail);

}  // namespace velmora::launch
