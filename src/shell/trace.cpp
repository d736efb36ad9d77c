#include "shell/trace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "common/cells.hpp"
#include "common/days.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "shell/folders.hpp"

namespace velmora::shell {

std::string trace_line(std::int64_t time_ms, long pid, std::string_view event,
                       std::string_view detail) {
  std::string line = detail.empty() ? fmt::format("{} pid={} {}", time_ms, pid, event)
                                    : fmt::format("{} pid={} {} {}", time_ms, pid, event, detail);
  line.resize(common::cut_scalars(line, kTraceMaxScalars).size());
  return line;
}

void rotate_trace_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= kTraceRotateAbove) return;
  std::filesystem::path old = path;
  old += ".old";
  std::filesystem::rename(path, old, ec);  // a failed move leaves the file growing
}

const std::filesystem::path& trace_log_path() {
  static common::Lazy<std::filesystem::path> path([] {
    std::filesystem::path p = diagnostics_dir() / "velmora-ipc-trace.log";
    rotate_trace_file(p);
    return p;
  });
  return path.get();
}

void trace_event(std::string_view event, std::string_view detail) {
  try {
    const std::string line =
        trace_line(common::now_utc_ms(), static_cast<long>(::getpid()), event, detail) + "\n";
    // Without APPDATA the log lives in the shared temporary folder: never append through a link.
    const int fd =
        common::open_own_file(trace_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    // One write per line keeps lines from different threads and processes whole.
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
    // Tracing never fails its caller.
  }
}

}  // namespace velmora::shell
