#pragma once
// Window mode: one instance per user, the application context built on its own 8 MiB thread,
// the window host with the bridge that serves the pages and carries every command and event.
#include <functional>
#include <memory>

#include "host/bridge.hpp"
#include "host/window_host.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell_commands.hpp"

namespace velmora::shell {

// What a build plugs into window mode: the window host back end, and the commands and tasks of
// every subsystem it contains.
struct WindowModeParts {
  // Creates the window host; `page_url` gives a window's page address on the bridge once the
  // host's loop runs (empty before: the bridge starts only after every command is in).
  std::function<std::unique_ptr<host::WindowHost>(
      std::function<std::string(std::string_view, std::string_view)> page_url)>
      make_host;
  // Registers the commands of the subsystems in this build; the table is frozen afterwards.
  std::function<void(Dispatcher&, App&)> register_commands;
  // Fills in the long-lived tasks and exit steps of the subsystems in this build.
  std::function<void(AppServices&)> add_services;
  // The platform's open dialogs (none: every dialog answers null).
  std::shared_ptr<FilePicker> picker;
  // Runs after the host's loop has ended, before the host goes: tasks that reach windows stop.
  std::function<void()> host_ended;
  // Where a headless host's Workstation address is printed for the user.
  bool print_workstation_url = false;
};

// Runs window mode to its end; answers the process exit code.
int run_window_mode(WindowModeParts parts);

// Runs `fn` on a new thread whose stack is 8 MiB and waits for it. False when the thread
// cannot be started.
bool run_on_large_stack(const std::function<void()>& fn);

}  // namespace velmora::shell
