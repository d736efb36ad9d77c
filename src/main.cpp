// companion: the desktop program. With arguments it runs one console sub-command and ends;
// without, it starts window mode.
#include <iostream>

#include "shell/console.hpp"
#include "shell/process.hpp"

int main(int argc, char** argv) {
  // Linux processes inherit their parent's terminal, so there is no console to attach to.
  velmora::shell::start_process_diagnostics();
  const auto args = velmora::shell::console_arguments(argc, argv);
  if (args.size() >= 2) {
    const velmora::shell::ConsoleCommands commands{};
    return velmora::shell::run_console(args, commands, std::cout, std::cerr);
  }
  std::cerr << "[ERROR] Window mode is not available in this build.\n";
  return 1;
}
