#pragma once
// Process-wide state of archive work that the download client reads or writes: the cancel
// flag of the running transfer, the record of the last save of complete days, and the trace
// hook through which the client writes its trace events (the shell connects its trace log at
// start-up; until then, and in tests that install nothing, trace events go nowhere).
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace velmora::download {

// Raised to stop the running transfer (cancel command, exit wait, a window that went away);
// read before every request and after every write of the transfers and in their retry waits,
// and between the steps of the job's check of the finished download, before it installs it.
std::atomic<bool>& archive_cancel_flag();

// What the last save of complete days installed: the sealed file's length, first and last day.
struct SavedArchiveDays {
  std::uint64_t bytes = 0;
  std::uint32_t start_day = 0;
  std::uint32_t last_day = 0;
  friend bool operator==(const SavedArchiveDays&, const SavedArchiveDays&) = default;
};
void set_last_saved_archive_day(const SavedArchiveDays& saved);
void clear_last_saved_archive_day();
// Reads and clears the record in one locked step.
std::optional<SavedArchiveDays> take_last_saved_archive_day();

using TraceSink = std::function<void(std::string_view event, std::string_view detail)>;
// Replaces the trace hook (an empty function: trace events are dropped).
void set_trace_sink(TraceSink sink);
// Writes one trace event through the hook; never fails.
void trace_event(std::string_view event, std::string_view detail);

}  // namespace velmora::download
