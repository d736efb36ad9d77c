#pragma once
// The tick-archive commands and console sub-commands, wired to the shell's folders and panic
// report.
#include "shell/console.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// `inspect` and `coverage` for the console.
ConsoleCommands archive_console_commands();

// get_coverage_matrix, get_coverage_summary_matrix, get_archive_populated_days and
// get_download_bounds (asynchronous: their file work runs on the blocking pool).
void register_archive_commands(Dispatcher& dispatcher);

}  // namespace velmora::shell
