// companion: the desktop program. With arguments it runs one console sub-command and ends;
// without, it starts window mode.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "chart/chart_commands.hpp"
#include "datacenter/datacenter_commands.hpp"
#include "helmdeck/helmdeck.hpp"
#include "host/gtk/file_picker.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/tray.hpp"
#include "host/gtk/x11_foreground.hpp"
#include "host/headless_host.hpp"
#include "host/window_names.hpp"
#include "link/link_hooks.hpp"
#include "link/pipe_server.hpp"
#include "link/wire_state_json.hpp"
#include "shell/app.hpp"
#include "shell/archive_commands.hpp"
#include "shell/calendar_commands.hpp"
#include "shell/console.hpp"
#include "shell/process.hpp"
#include "shell/termination.hpp"
#include "shell/trace.hpp"
#include "shell/tray.hpp"
#include "shell/window_mode.hpp"
#include "workstation/main_window_commands.hpp"

namespace {

enum class HostKind { Gtk, Headless };

std::string_view env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// VELMORA_HOST=gtk or =headless forces a back end; otherwise the desktop one is used when a
// display can be opened. None when gtk is forced and no display can be opened.
std::optional<HostKind> choose_host() {
  const std::string_view forced = env_text("VELMORA_HOST");
  if (forced == "headless") return HostKind::Headless;
  const bool init = (forced == "gtk" || !env_text("DISPLAY").empty()) &&
                    velmora::host::init_gtk(velmora::shell::kProgramName);
  if (forced == "gtk") {
    if (init) return HostKind::Gtk;
    std::cerr << "[main] VELMORA_HOST=gtk, but no X11 display could be opened (DISPLAY=\""
              << env_text("DISPLAY") << "\")\n";
    return std::nullopt;
  }
  if (!forced.empty()) {
    std::cerr << "[main] VELMORA_HOST=\"" << forced
              << "\" is not gtk or headless; choosing by the display\n";
  }
  return init ? HostKind::Gtk : HostKind::Headless;
}

// The set-up step starts the terminal link's server and the daily calendar run. The link's trace
// lines and the terminal's states reach the trace log and the windows through the shell.
void add_services(velmora::shell::AppServices& services) {
  services.start_link_server = [](std::string_view pipe_name) {
    velmora::link::start_ipc_server_task(pipe_name);
  };
  services.start_calendar_sync = velmora::shell::start_calendar_auto_sync;
  services.wait_for_archive_jobs_at_exit = [] {
    velmora::workstation::wait_for_archive_jobs_before_exit(
        velmora::datacenter::wait_for_archive_jobs_at_exit);
  };
}
void attach_link_hooks(velmora::shell::App& app) {
  velmora::link::set_link_hooks(
      {.trace = velmora::shell::trace_event,
       .emit_state_update = [&app](const velmora::protocol::SimWireState& state) {
         app.emit()(velmora::link::kStateUpdateEvent,
                    nlohmann::json::parse(velmora::link::write_wire_state(state)));
       }});
}
// The application goes with window mode; the link's server lives on.
void detach_link_hooks() {
  velmora::link::set_link_hooks({.trace = velmora::shell::trace_event, .emit_state_update = {}});
}

void register_commands(velmora::shell::Dispatcher& d, velmora::shell::App& app) {
  velmora::workstation::register_main_window_commands(d, app);
  velmora::chart::register_chart_commands(d, app.host());
  velmora::datacenter::register_datacenter_commands(
      d, std::make_shared<const velmora::download::ArchiveJobEnv>(
             velmora::datacenter::program_job_env()));
  attach_link_hooks(app);
}

// The Helmdeck's native side joins both back ends: its set-up slots, and its commands once the
// application (host and event channel) exists.
void add_helmdeck(velmora::shell::WindowModeParts& parts,
                  std::shared_ptr<velmora::host::ForegroundProbe> probe) {
  auto helmdeck = std::make_shared<velmora::helmdeck::Helmdeck>(std::move(probe));
  parts.add_services = [helmdeck](velmora::shell::AppServices& services) {
    add_services(services);
    helmdeck->add_services(services);
  };
  parts.register_commands = [helmdeck](velmora::shell::Dispatcher& d, velmora::shell::App& app) {
    register_commands(d, app);
    helmdeck->attach(app);
    helmdeck->register_commands(d);
  };
  parts.host_ended = [helmdeck] { helmdeck->detach(); };
}

velmora::shell::WindowModeParts headless_parts() {
  velmora::shell::WindowModeParts parts;
  parts.make_host = [](auto page_url) -> std::unique_ptr<velmora::host::WindowHost> {
    return std::make_unique<velmora::host::HeadlessHost>(velmora::host::default_headless_monitors(),
                                                         std::move(page_url));
  };
  parts.print_workstation_url = true;
  // No desktop to ask: the deck counts as in front whenever a session wants it.
  add_helmdeck(parts, std::make_shared<velmora::host::FixedForegroundProbe>(true));
  return parts;
}

velmora::shell::WindowModeParts gtk_parts() {
  velmora::shell::WindowModeParts parts;
  auto picker = std::make_shared<velmora::host::GtkFilePicker>();
  parts.picker = picker;
  parts.make_host = [picker](auto page_url) -> std::unique_ptr<velmora::host::WindowHost> {
    auto host = std::make_unique<velmora::host::GtkHost>(std::move(page_url));
    picker->attach(host.get());
    velmora::shell::set_tray_backend(std::make_shared<velmora::host::AppIndicatorTray>(
        *host, velmora::host::default_tray_icon_folder(), velmora::shell::remove_tray_icon));
    // The system's minimise cannot be refused on X11: with minimise-to-tray on, the minimised
    // main window is hidden into the tray right after.
    host->set_minimized_listener([](velmora::host::Window& window) {
      if (window.label() == velmora::host::kMainWindow &&
          velmora::shell::minimize_to_tray_enabled().load()) {
        velmora::workstation::hide_window_to_tray(window);
      }
    });
    return host;
  };
  // The desktop shows the Workstation itself; the address is printed only on request (tests).
  parts.print_workstation_url = env_text("VELMORA_PRINT_URL") == "1";
  add_helmdeck(parts, std::make_shared<velmora::host::FallbackForegroundProbe>(
                          std::make_unique<velmora::host::X11ForegroundProbe>()));
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  // Output to a pipe whose reader has gone (`companion | true`) must fail the write, not end the
  // program: the Workstation address printed at start is only a convenience.
  std::signal(SIGPIPE, SIG_IGN);
  // Linux processes inherit their parent's terminal, so there is no console to attach to.
  const auto args = velmora::shell::console_arguments(argc, argv);
  if (args.size() < 2) {
    // Window mode: from here on (before the slow start of GTK and the web views) a Ctrl+C,
    // SIGTERM or the hangup of the terminal that started it ends the program through its exit
    // sequence.
    velmora::shell::catch_termination_signals();
    velmora::shell::raise_open_file_limit();
  }
  velmora::shell::start_process_diagnostics();
  if (args.size() >= 2) {
    const velmora::shell::ConsoleCommands commands = velmora::shell::archive_console_commands();
    return velmora::shell::run_console(args, commands, std::cout, std::cerr);
  }
  const std::optional<HostKind> kind = choose_host();
  if (!kind) return 1;
  if (*kind == HostKind::Headless) {
    const int code = velmora::shell::run_window_mode(headless_parts());
    detach_link_hooks();
    return code;
  }
  const int code = velmora::shell::run_window_mode(gtk_parts());
  detach_link_hooks();
  // The tray icon's GTK objects go while GTK is still there, on its thread.
  velmora::shell::set_tray_backend(std::make_shared<velmora::host::HeadlessTray>());
  return code;
}
