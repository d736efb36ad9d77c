#pragma once
// Console sub-commands of companion: the argument rules, the usage text and the vendor
// sub-commands that this build does not contain.
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace velmora::shell {

// Process arguments with entry 0 kept and every later argument that is blank after trimming
// Unicode white space dropped. Kept arguments are not trimmed.
std::vector<std::string> console_arguments(int argc, const char* const* argv);

using ConsoleCommand =
    std::function<int(std::span<const std::string> operands, std::ostream& out, std::ostream& err)>;

struct ConsoleCommands {
  ConsoleCommand inspect;   // empty: not in this build
  ConsoleCommand coverage;  // empty: not in this build
};

// Runs the sub-command named by args[1] (ASCII case ignored) and answers the exit code.
// Requires at least two arguments.
int run_console(std::span<const std::string> args, const ConsoleCommands& commands,
                std::ostream& out, std::ostream& err);

void print_usage(std::ostream& out);

}  // namespace velmora::shell
