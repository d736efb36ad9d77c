/*
 * Builds the compiled-in window configuration and runs the application's set-up, window events and
 * exit. The constructor fills empty service slots with defaults, so later code calls
 * `exit_process`, `spawn` and the serialized emitter without checking them. `setup` starts the
 * link and calendar tasks, hides and prepares the controller, records the main window and adds the
 * tray icon, then spawns the state announcement. `on_window_event` routes events by window label:
 * a closed main window leads to `exit_sequence`, and a closed chart window ends the active chart
 * session.
 */
#include "shell/app.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "host/window_names.hpp"
#include "link/pipe_server.hpp"
#include "shell/session_cells.hpp"
#include "shell/trace.hpp"
#include "shell/tray.hpp"

namespace velmora::shell {

AppContext generated_app_context() {
  host::WindowConfig main;
  main.label = std::string(host::kMainWindow);
  main.page = std::string(host::kMainPage);
  main.title = std::string(kMainWindowTitle);
  main.inner_size = {1100, 720};
  main.min_inner_size = host::LogicalSize{960, 640};
  main.maximized = true;
  main.visible = true;
  main.decorations = false;
  main.resizable = true;
  main.shadow = true;

  host::WindowConfig controller;
  controller.label = std::string(host::kControllerWindow);
  controller.page = std::string(host::kControllerPage);
  controller.title = "Velmora Helmdeck";
  controller.inner_size = {950, 414};
  controller.visible = false;
  controller.decorations = false;
  controller.resizable = false;
  controller.maximizable = false;
  controller.always_on_top = true;
  controller.shadow = false;
  controller.webview_placed = true;  // the deck keeps its page at full height

  // The main window comes first and the controller second, which is the order in which they are
  // created.
  return AppContext{std::string(kProductName),
                    std::string(kVersion),
                    std::string(kAppIdentifier),
                    {main, controller}};
}

bool main_window_maximized(host::WindowHost& host) {
  const host::WindowPtr main = host.get_window(host::kMainWindow);
  if (!main) return false;
  // An unreadable state counts as not maximised, as does a missing window.
  return main->is_maximized().value_or(false);
}

App::App(host::WindowHost& host, EventEmitter emit, AppServices services,
         SerializedEmitter emit_serialized)
    : host_(host),
      emit_(std::move(emit)),
      emit_serialized_(std::move(emit_serialized)),
      services_(std::move(services)) {
  if (!emit_serialized_) {
    // The payload is parsed without exceptions; malformed text yields a discarded value, and the
    // event is then dropped instead of emitted.
    emit_serialized_ = [emit = emit_](std::string_view event, std::string payload) {
      auto value = nlohmann::json::parse(payload, nullptr, false);
      if (!value.is_discarded()) emit(event, value);
    };
  }
  if (!services_.exit_process)
    services_.exit_process = [](int code) {
      std::cout.flush();
      std::cerr.flush();
      // `_Exit` skips exit handlers and static destructors, so both streams are flushed by hand
      // first.
      std::_Exit(code);
    };
  if (!services_.spawn)
    services_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

void App::setup() {
  if (services_.start_link_server) services_.start_link_server(kPipeName);
  if (services_.start_calendar_sync) services_.start_calendar_sync();
  if (const host::WindowPtr controller = host_.get_window(host::kControllerWindow)) {
    (void)controller->hide();
    if (services_.prepare_controller) services_.prepare_controller(*controller);
  }
  if (host_.get_window(host::kMainWindow)) {
    main_window_handle().store(1);  // the host keeps the native window; record that it exists
    add_tray_icon();
  }
  // Run on a spawned task so that the 250 ms sleep in the announcement does not hold up the main
  // thread.
  services_.spawn([this] { announce_main_window_state(); });
  if (services_.watch_controller_visibility) services_.watch_controller_visibility();
}

void App::announce_main_window_state() {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The main window may have closed during the sleep; no event is sent then.
  if (!host_.get_window(host::kMainWindow)) return;
  emit_(host::kMainWindowStateEvent, nlohmann::json{{"maximized", main_window_maximized(host_)}});
}

void App::exit_sequence() {
  // `exchange` returns the previous flag, so only the first caller goes on.
  if (exiting_.exchange(true)) return;  // CloseRequested and Destroyed both lead here
  remove_tray_icon();
  if (services_.wait_for_archive_jobs_at_exit) services_.wait_for_archive_jobs_at_exit();
  trace_event("process_exit", "reason=main_close");
  // The engine handle is taken before the checkpoint flush, which waits only for saves already
  // handed to the writer.
  engine::take_engine_handle();
  if (services_.flush_checkpoints_at_exit) services_.flush_checkpoints_at_exit();
  link::remove_program_link_files();
  // The default `exit_process` does not return.
  services_.exit_process(0);
}

void App::on_window_event(host::Window& window, host::WindowEvent& event) {
  using Kind = host::WindowEventKind;
  const std::string& label = window.label();
  const Kind kind = event.kind();
  if (label == host::kMainWindow) {
    if (kind == Kind::Resized) {
      const bool maximized = window.is_maximized().value_or(false);
      emit_(host::kMainWindowStateEvent, nlohmann::json{{"maximized", maximized}});
    } else if (kind == Kind::CloseRequested || kind == Kind::Destroyed) {
      exit_sequence();
    }
  } else if (label == host::kControllerWindow) {
    if (kind == Kind::CloseRequested) {
      // Closing the controller only hides it, and the flag records that the user chose to hide it.
      event.prevent_close();
      (void)window.hide();
      helmdeck_hidden_by_user().store(true);
    } else if (kind == Kind::Resized || kind == Kind::Moved) {
      if (services_.contain_controller) {
        if (const host::WindowPtr controller = host_.get_window(host::kControllerWindow)) {
          services_.contain_controller(*controller);
        }
      }
    }
  } else if (label == host::kChartWindow) {
    // The first of CloseRequested and Destroyed clears the session flag, so the second one skips
    // this block.
    if ((kind == Kind::CloseRequested || kind == Kind::Destroyed) && chart_session_active()) {
      // The generation and the engine handles are captured before the session state is cleared, so
      // the conclusion works on the engine of the session that is ending.
      const std::uint64_t generation = engine::engine_generation();
      auto handles = engine::clone_engine_handles();
      set_chart_session_active(false);
      set_chart_session_archive(std::nullopt);
      set_active_session_symbol(std::nullopt);
      current_session_id().store(0);
      if (handles && services_.conclude_session) {
        // The session is concluded on a spawned task, off the main thread, using the handles and
        // generation captured above.
        services_.spawn([conclude = services_.conclude_session, handles, generation] {
          conclude(handles, generation);
        });
      }
    }
  }
}

}  // namespace velmora::shell
