#pragma once
// The application in window mode: the compiled-in configuration, the set-up step that starts
// every long-lived task and prepares the two start windows, and the one window-event listener.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_cell.hpp"
#include "host/window_host.hpp"

namespace velmora::shell {

inline constexpr std::string_view kProductName = "Velmora Simulator Workstation";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kProgramName = "companion";
inline constexpr std::string_view kAppIdentifier = "com.velmora.companion";
inline constexpr std::string_view kMainWindowTitle = "Velmora Simulator MT5 \u2014 Workstation";
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\ZelkSimController";

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<host::WindowConfig> windows;  // created at start, in this order
};

AppContext generated_app_context();

// Sends an event to every window.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Where the subsystems' long-lived tasks and exit steps plug in. Each is optional: a subsystem
// that is not in this build leaves its slot empty.
struct AppServices {
  std::function<void(std::string_view pipe_name)> start_link_server;
  std::function<void()> start_calendar_sync;
  std::function<void(host::Window& controller)> prepare_controller;  // viewport, 950 x 74 deck
  std::function<void()> watch_controller_visibility;
  std::function<void(host::Window& controller)> contain_controller;  // on its Resized / Moved
  std::function<void()> wait_for_archive_jobs_at_exit;
  // Waits (briefly) for checkpoint saves already handed to the writer, after the engine stops.
  std::function<void()> flush_checkpoints_at_exit;
  std::function<void(std::shared_ptr<engine::EngineHandles>, std::uint64_t generation)>
      conclude_session;
  // Spawns a detached task on the shared runtime.
  std::function<void(std::function<void()>)> spawn;
  // Ends the process at once (tests replace it).
  std::function<void(int exit_code)> exit_process;
};

class App {
 public:
  App(host::WindowHost& host, EventEmitter emit, AppServices services);

  // Runs once on the host's main thread after the start windows exist.
  void setup();
  // The host's only window-event listener (main thread).
  void on_window_event(host::Window& window, host::WindowEvent& event);

  // Emits the window-state event with the main window's maximised state, 250 ms after start.
  void announce_main_window_state();

  // The process exit of a closed main window: tray icon, archive wait, trace, engine, queued
  // checkpoint saves, exit 0.
  void exit_sequence();

  host::WindowHost& host() { return host_; }
  const EventEmitter& emit() const { return emit_; }
  const AppServices& services() const { return services_; }

 private:
  host::WindowHost& host_;
  EventEmitter emit_;
  AppServices services_;
  std::atomic<bool> exiting_{false};
};

// {"maximized": flag} of the main window, false when it is missing or cannot be read.
bool main_window_maximized(host::WindowHost& host);

}  // namespace velmora::shell
