// terminal_client: plays the MT5 Expert Advisor through velmora_ipc's exports, driven by a
// script (terminal_client.hpp lists its commands).
//
//   terminal_client [--pipe NAME] [SCRIPT | -]        script from a file, or from standard input
//   terminal_client [--pipe NAME] -c 'CMD; CMD; ...'  script on the command line
//
// NAME is what `connect` without an argument uses (default "\\.\pipe\ZelkSimController").
// Exit code: 0, or what `exit N` gave, 3 after a wait that timed out, 2 for a bad command.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "terminal_client.hpp"
#include "velmora_ipc.h"

namespace {

int usage() {
  std::cerr << "usage: terminal_client [--pipe NAME] [SCRIPT | -]\n"
               "       terminal_client [--pipe NAME] -c 'CMD; CMD; ...'\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Lines end in "\n" alone, as on Linux, so a test reads the same output from either build.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string pipe = "\\\\.\\pipe\\ZelkSimController";
  std::string script_path = "-";
  std::optional<std::string> inline_script;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--pipe" && i + 1 < args.size()) {
      pipe = args[++i];
    } else if (args[i] == "-c" && i + 1 < args.size()) {
      inline_script = args[++i];
    } else if (args[i].starts_with("-") && args[i] != "-") {
      return usage();
    } else {
      script_path = args[i];
    }
  }

  std::ifstream file;
  std::istringstream inline_lines;
  std::istream* in = &std::cin;
  if (inline_script) {
    std::string lines = *inline_script;
    for (char& c : lines) {
      if (c == ';') c = '\n';
    }
    inline_lines.str(lines);
    in = &inline_lines;
  } else if (script_path != "-") {
    file.open(script_path);
    if (!file) {
      std::cerr << "terminal_client: cannot read " << script_path << "\n";
      return 2;
    }
    in = &file;
  }

  velmora::tools::TerminalClient client(std::cout, pipe);
  for (std::string line; std::getline(*in, line);) {
    if (!client.run_line(line)) break;
  }
  IpcDisconnect();
  return client.exit_code();
}
