#pragma once
// The archive console sub-commands: "inspect" (decode one archive, print statistics and
// anomalies) and "coverage" (list the archives of a folder).
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "archive/download_bounds.hpp"

namespace velmora::archive {

// Reports a fatal failure the way the process reports a panic (one line, then exit 101).
using FatalReportFn = std::function<void(std::string_view message)>;

// operands: [FILE]; without FILE the workspace copy of "sim_ticks_EURUSD.zelk", else the bare
// name. Returns the exit code: 0, or 101 after report_fatal("Failed to inspect archive: ...")
// with a header text, or with the file's path and the system error when it cannot be read.
int run_inspect_command(std::span<const std::string> operands, std::ostream& out, std::ostream& err,
                        const WorkspaceDirFn& workspace_dir, const FatalReportFn& report_fatal);

// operands: [DIR] (default "."). Returns 0, or 1 when the folder scan fails.
int run_coverage_command(std::span<const std::string> operands, std::ostream& out,
                         std::ostream& err);

}  // namespace velmora::archive
