#pragma once
// The diagnostic trace log: one line per rare event ("{ms} pid={pid} {event}[ {detail}]"),
// appended to "velmora-ipc-trace.log" in the diagnostics folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::shell {

inline constexpr std::uint64_t kTraceRotateAbove = 2'097'152;
inline constexpr std::size_t kTraceMaxScalars = 400;

// Appends one line; never fails the caller (a line that cannot be written is lost).
void trace_event(std::string_view event, std::string_view detail);

// The line without its line feed, cut to 400 Unicode scalar values.
std::string trace_line(std::int64_t time_ms, long pid, std::string_view event,
                       std::string_view detail);

// Moves `path` aside to "<path>.old" when it is larger than 2 MiB. Used once per process,
// at the first trace event.
void rotate_trace_file(const std::filesystem::path& path);

// The trace file of this process (resolved, and rotated, on first use).
const std::filesystem::path& trace_log_path();

}  // namespace velmora::shell
