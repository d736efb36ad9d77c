#pragma once
// The engine's diagnostic record of slow or congested passes: lines beginning "[stall] ts=",
// copied to the error stream and appended to "velmora-engine-slow.log" in the default workspace
// folder, which starts over when a line would take it past 1 MiB. Nothing reads it back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::engine {

inline constexpr std::uintmax_t kSlowLogCap = 1'048'576;

enum class PassSource : std::uint8_t { Ingress = 0, StateQuery = 1, Terminal = 2, Pacing = 3 };

// Phase times of one publish step in milliseconds, with its congestion flags. Zeroed by the loop
// before each pass.
struct PublishTimings {
  double ui_ms = 0;
  double positions_ms = 0;
  double deals_ms = 0;
  double pipe_sync_ms = 0;
  double other_ms = 0;
  std::uint64_t elements = 0;  // rows of the deals snapshot handed over in this pass
  bool envelope = false;
  bool positions = false;
  bool deals = false;
  bool display = false;
  bool resend = false;  // the deals list had to be sent again
};

// Work counters of the replay clock, taken and cleared by the loop after each pass.
struct PassCounters {
  double lineage_ms = 0;
  double prune_ms = 0;
  std::uint32_t keyframe_cold = 0;
  std::uint32_t keyframe_refresh = 0;
  std::uint32_t keyframe_scans = 0;
  std::uint32_t keyframe_dropped = 0;
};

// The sizes of the engine state the slow-pass line reports.
struct StallSizes {
  std::uint64_t journal_entries = 0;
  std::uint64_t forks = 0;
  std::uint64_t lineage_depth = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t ring_frames = 0;
};

// Owned by one engine loop; starts empty.
struct ProbeState {
  std::uint32_t backpressure_turns = 0;
  std::optional<std::uint64_t> last_deals_line_wall_msc;
};

struct StallPass {
  PassSource source = PassSource::Pacing;
  std::optional<std::string_view> label;  // the action's variant name, or the pointer report
  bool changed = false;
  double execute_ms = 0;
  PublishTimings timings;
  std::uint64_t drained_inputs = 0;  // terminal passes only
  bool drag_applied = false;         // terminal passes only
  PassCounters counters;
};

// Called after every pass; formats a line only when a threshold is crossed. `now_wall_msc` is the
// wall clock in UTC milliseconds (0 before 1970).
void log_engine_stall(ProbeState& probe, const StallPass& pass, const StallSizes& sizes,
                      std::uint64_t now_wall_msc);
// The same with the current wall clock.
void log_engine_stall(ProbeState& probe, const StallPass& pass, const StallSizes& sizes);

// Writes the line to the error stream and appends it to the slow-pass log file.
void append_engine_slow_log(std::string_view line);

// Where the default workspace folder comes from; the shell installs it at start-up (the engine
// sits below the shell). Without one, or when it fails, there is no log path.
using WorkspaceFolderFn = std::function<std::expected<std::string, std::string>()>;
void set_slow_log_workspace_source(WorkspaceFolderFn source);

// Resolved once per process from the default workspace folder; none when it is unavailable.
std::optional<std::filesystem::path> engine_slow_log_path();

// True when the log file is open after the call (opened on the first call).
bool open_engine_slow_log(const std::filesystem::path& path);

// Forgets the resolved path and closes the log file, so that the next line resolves and opens
// them again. For tests: the program resolves the path and opens the file once.
void reset_engine_slow_log();

}  // namespace velmora::engine
