/*
 * Turns the process arguments into a list and routes the sub-command named in it. The bodies of
 * inspect and coverage come from the caller's ConsoleCommands. Download and benchmark only report
 * that this build lacks them, and any other name ends in the usage text. console_arguments builds
 * the list that run_console reads.
 */
#include "shell/console.hpp"

#include <ostream>

#include "common/text.hpp"

namespace velmora::shell {

std::vector<std::string> console_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    // A null argv entry becomes an empty text rather than being dereferenced.
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    // Entry 0 is kept even when blank, so the program name stays at index 0 and the sub-command
    // name stays at index 1.
    if (i == 0 || !common::is_blank(arg)) args.push_back(std::move(arg));
  }
  // With argc 0 the list still gets one empty entry, so args[0] always exists.
  if (args.empty()) args.emplace_back();
  return args;
}

void print_usage(std::ostream& out) {
  out << "Velmora Simulator Companion Tool\n"
         "Usage: companion download <SYMBOL> <YYYY-MM-DD> <YYYY-MM-DD> [OUTFILE.zelk]\n"
         "       companion coverage [DIR]\n"
         "Example: companion download EURUSD 2025-01-06 2025-01-07 test_eurusd.zelk\n"
         "Example: companion coverage ./data\n"
         "\n"
         "Vendor (Dukascopy) download path is disabled in this build. Use Velmora archives from "
         "the Data Center, or rebuild with --features vendor-download for the vendor CLI.\n";
  out.flush();
}

int run_console(std::span<const std::string> args, const ConsoleCommands& commands,
                std::ostream& out, std::ostream& err) {
  const std::string& name = args[1];
  const auto operands = args.subspan(2);
  // An empty std::function means the command was not built in, which gives exit code 1 without
  // calling it.
  auto run = [&](const ConsoleCommand& command, const char* label) {
    if (!command) {
      err << "[ERROR] The " << label << " sub-command is not available in this build.\n";
      return 1;
    }
    return command(operands, out, err);
  };
  if (common::iequals_ascii(name, "inspect")) return run(commands.inspect, "inspect");
  if (common::iequals_ascii(name, "coverage")) return run(commands.coverage, "coverage");
  // Download and benchmark report an error only with at least three operands. For example,
  // "download EURUSD 2025-01-06" has two operands and falls through to the usage text.
  if (operands.size() >= 3) {
    if (common::iequals_ascii(name, "benchmark")) {
      err << "[ERROR] Vendor (Dukascopy) benchmark is not available in this build. Rebuild with "
             "--features vendor-download.\n";
      return 1;
    }
    if (common::iequals_ascii(name, "download")) {
      err << "[ERROR] Vendor (Dukascopy) download is not available in this build. Use Velmora "
             "archives or rebuild with --features vendor-download.\n";
      return 1;
    }
  }
  // Unknown names and short vendor calls both end here with exit code 0.
  print_usage(out);
  return 0;
}

}  // namespace velmora::shell
