#pragma once
// Process start-up pieces shared by main and its tests.
#include <string>

namespace velmora::shell {

// Installs the panic report with "panic-diagnostics.log" in the diagnostics folder, traces
// "process_start", tells the engine's slow-pass log where the default workspace folder is and
// installs the engine's checkpoint writer. The first thing main does.
void start_process_diagnostics();

// Path of the running executable, or "<unknown>".
std::string executable_path_text();

}  // namespace velmora::shell
