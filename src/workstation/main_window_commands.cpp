#include "workstation/main_window_commands.hpp"

#include <atomic>
#include <iostream>

#include "download/archive_job.hpp"
#include "download/job_helpers.hpp"
#include "host/window_names.hpp"
#include "shell/tray.hpp"

namespace velmora::workstation {

using shell::CommandInvocation;

void hide_window_to_tray(host::Window& window) {
  if (shell::tray_backend().can_hide_to_tray() && !shell::tray_icon_present().load())
    shell::add_tray_icon();
  // Without an icon a hidden window could not be brought back: it is minimised instead.
  if (!shell::tray_backend().can_hide_to_tray() || !shell::tray_icon_present().load()) {
    (void)window.minimize();
    return;
  }
  (void)window.hide();
}

void wait_for_archive_jobs_before_exit(const std::function<void()>& wait) {
  // Set when a job was still running after a whole wait; a job started later clears the exit
  // request, and is waited for again.
  static std::atomic<bool> ignored_exit{false};
  if (ignored_exit.load() && download::archive_job_running().load() &&
      download::archive_exit_requested().load())
    return;
  if (wait) {
    wait();
  } else {
    download::wait_for_archive_jobs_at_exit();
  }
  ignored_exit.store(download::archive_job_running().load());
}

namespace {

void print_cmd_error(std::string_view command, std::string_view error) {
  std::cerr << "[CMD ERROR] " << command << " failed: " << error << "\n";
}

}  // namespace

void register_main_window_commands(shell::Dispatcher& d, shell::App& app) {
  host::WindowHost& host = app.host();
  d.set_handler("start_dragging_main_window", [&host](CommandInvocation& c) {
    const auto main = host.get_window(host::kMainWindow);
    if (!main) return c.reply.reject("main window not found");
    if (auto r = main->start_dragging(); !r) return c.reply.reject(r.error());
    return c.reply.resolve(nullptr);
  });
  d.set_handler("minimize_main_window", [&host](CommandInvocation& c) {
    const auto main = host.get_window(host::kMainWindow);
    if (!main) {
      print_cmd_error("minimize_main_window", "main window not found");
      return c.reply.reject("main window not found");
    }
    if (shell::minimize_to_tray_enabled().load()) {
      hide_window_to_tray(*main);
      return c.reply.resolve(nullptr);
    }
    if (auto r = main->minimize(); !r) {
      print_cmd_error("minimize_main_window", r.error());
      return c.reply.reject(r.error());
    }
    return c.reply.resolve(nullptr);
  });
  d.set_handler("toggle_maximize_main_window", [&app, &host](CommandInvocation& c) {
    const auto main = host.get_window(host::kMainWindow);
    if (!main) {
      print_cmd_error("toggle_maximize_main_window", "main window not found");
      return c.reply.reject("main window not found");
    }
    const bool maximized = main->is_maximized().value_or(false);
    auto r = maximized ? main->unmaximize() : main->maximize();
    if (!r) {
      print_cmd_error("toggle_maximize_main_window", r.error());
      return c.reply.reject(r.error());
    }
    app.emit()(host::kMainWindowStateEvent,
               nlohmann::json{{"maximized", main->is_maximized().value_or(false)}});
    return c.reply.resolve(nullptr);
  });
  d.set_handler("hide_main_window_to_tray", [&host](CommandInvocation& c) {
    const auto main = host.get_window(host::kMainWindow);
    if (!main) return c.reply.reject("main window not found");
    hide_window_to_tray(*main);
    return c.reply.resolve(nullptr);
  });
  d.set_handler("get_main_window_maximized", [&host](CommandInvocation& c) {
    c.reply.resolve(shell::main_window_maximized(host));
  });
  d.set_handler("set_tray_preferences", [](CommandInvocation& c) {
    const auto args = shell::args_of(c);
    auto to_tray = args.required<bool>("minimizeToTray");
    if (!to_tray) return c.reply.reject(to_tray.error());
    auto on_launch = args.required<bool>("minimizeOnLaunch");
    if (!on_launch) return c.reply.reject(on_launch.error());
    shell::minimize_to_tray_enabled().exchange(*to_tray);
    return c.reply.resolve(nullptr);
  });
  d.set_handler("close_main_window", [&app, &host](CommandInvocation& c) {
    if (app.services().wait_for_archive_jobs_at_exit)
      app.services().wait_for_archive_jobs_at_exit();
    shell::remove_tray_icon();
    const auto main = host.get_window(host::kMainWindow);
    if (!main) {
      c.reply.reject("main window not found");
      return;
    }
    (void)main->destroy();
    c.reply.resolve(nullptr);
    // The rest is the exit of a closed main window: the trace line, the engine stopped and the
    // saves it handed over written, then exit code 0. Ending the process here at once would lose
    // those saves; the destruction's own event later finds the exit under way.
    app.exit_sequence();
  });
}

}  // namespace velmora::workstation
