// companion: the desktop program. With arguments it runs one console sub-command and ends;
// without, it starts window mode.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "host/headless_host.hpp"
#include "shell/console.hpp"
#include "shell/process.hpp"
#include "shell/window_mode.hpp"
#include "workstation/main_window_commands.hpp"

namespace {

velmora::shell::WindowModeParts window_mode_parts() {
  velmora::shell::WindowModeParts parts;
  parts.make_host = [](auto page_url) -> std::unique_ptr<velmora::host::WindowHost> {
    return std::make_unique<velmora::host::HeadlessHost>(velmora::host::default_headless_monitors(),
                                                         std::move(page_url));
  };
  parts.print_workstation_url = true;
  parts.register_commands = [](velmora::shell::Dispatcher& d, velmora::shell::App& app) {
    velmora::workstation::register_main_window_commands(d, app);
  };
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  // Linux processes inherit their parent's terminal, so there is no console to attach to.
  velmora::shell::start_process_diagnostics();
  const auto args = velmora::shell::console_arguments(argc, argv);
  if (args.size() >= 2) {
    const velmora::shell::ConsoleCommands commands{};
    return velmora::shell::run_console(args, commands, std::cout, std::cerr);
  }
  return velmora::shell::run_window_mode(window_mode_parts());
}
