#include "shell/process.hpp"

#include <filesystem>
#include <system_error>

#include "checkpoints/checkpoint_writer.hpp"
#include "common/files.hpp"
#include "common/panic.hpp"
#include "download/job_state.hpp"
#include "engine/slow_log.hpp"
#include "shell/folders.hpp"
#include "shell/trace.hpp"

namespace velmora::shell {

std::string executable_path_text() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "<unknown>" : common::path_text(exe);
}

void start_process_diagnostics() {
  common::install_panic_report(diagnostics_dir() / "panic-diagnostics.log");
  trace_event("process_start", "exe=" + executable_path_text() + " profile=release");
  // The engine sits below the shell; its slow-pass log lies in the default workspace folder.
  engine::set_slow_log_workspace_source(workspace_dir);
  // The download client sits below the shell too; its trace events join the process trace log.
  download::set_trace_sink(trace_event);
  // The engine's checkpoint saves go to the writer thread (started with the first save) and
  // land in the default workspace folder.
  checkpoints::install_checkpoint_writer_port(workspace_dir);
}

}  // namespace velmora::shell
