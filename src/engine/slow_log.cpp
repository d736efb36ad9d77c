/*
 * Decides after each engine pass whether it crossed a stall threshold and writes the matching
 * "[stall]" line. log_engine_stall runs three independent checks: a run of congested publish
 * passes, a large or resent deals snapshot, and a pass slower than 100 ms. Each check formats its
 * own line and hands it to append_engine_slow_log. That function always copies the line to the
 * error stream, then appends it to the log file once engine_slow_log_path has resolved a path from
 * the installed workspace source and open_engine_slow_log has opened it. The path and the file
 * live in two function-local cells, each behind its own mutex; reset_engine_slow_log empties both.
 */
#include "engine/slow_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "common/days.hpp"
#include "common/files.hpp"

namespace velmora::engine {

namespace {

constexpr std::string_view kSlowLogName = "velmora-engine-slow.log";
// Consecutive congested passes needed before a follower backpressure line is written; the count
// then restarts from zero.
constexpr std::uint32_t kBackpressureTurns = 51;
// A deals snapshot of at least this many rows is logged even when it is not a resend.
constexpr std::uint64_t kDealsLineRows = 500;
// Minimum wall-clock spacing between two deals snapshot lines.
constexpr std::uint64_t kDealsLineGapMs = 1'000;
constexpr double kSlowPassMs = 100.0;

// The set-once path and its source.
struct PathCell {
  std::mutex mutex;
  WorkspaceFolderFn source;
  // Outer empty means not resolved yet; inner empty means resolved to no path, cached so that a
  // missing or failing source is not asked again for every line.
  std::optional<std::optional<std::filesystem::path>> resolved;
};

// The open log file; one lock for the open and for each append.
struct FileCell {
  std::mutex mutex;
  // -1 while closed. The file is opened without O_APPEND, so each append seeks to the end itself
  // under this lock.
  int fd = -1;
};

// A function-local static is initialised once, on first use, even when several threads reach it
// together, as the language guarantees.
PathCell& path_cell() {
  static PathCell cell;
  return cell;
}

FileCell& file_cell() {
  static FileCell cell;
  return cell;
}

// One write per line keeps lines from several threads whole on the error stream.
void write_error_stream(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A value outside the four enumerators falls out of the switch and reads as "pacing".
std::string_view source_name(PassSource source) {
  switch (source) {
    case PassSource::Ingress:
      return "ingress";
    case PassSource::StateQuery:
      return "state_query";
    case PassSource::Terminal:
      return "terminal";
    case PassSource::Pacing:
      return "pacing";
  }
  return "pacing";
}

// Writes all of `text` at the file's current offset; the errno of the failure otherwise.
int write_all(int fd, std::string_view text) {
  // ::write may take only part of the text; the loop resumes after the written prefix and repeats
  // a call that a signal interrupted.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends one line (with its newline) under the file's lock, starting the file over when the
// line would take it past the cap. The errno of the failed step, 0 on success.
int append_line(int fd, std::string_view line) {
  // Example: at 1,048,000 bytes, a 700-byte line would reach 1,048,700, past the 1,048,576 cap, so
  // the file is emptied and the line becomes its first. A single line longer than the cap is still
  // written whole after the truncation.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const auto length = static_cast<std::uintmax_t>(st.st_size);
  if (length + line.size() > kSlowLogCap) {
    if (::ftruncate(fd, 0) != 0) return errno;
    if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  }
  // The descriptor has no O_APPEND, so the end is sought before every write, not only after a
  // truncation.
  if (::lseek(fd, 0, SEEK_END) < 0) return errno;
  return write_all(fd, line);
}

void check_congestion(ProbeState& probe, const PublishTimings& t, std::uint64_t now) {
  // A pass with no congested output breaks the run and restarts the count.
  if (!(t.envelope || t.positions || t.deals || t.display)) {
    probe.backpressure_turns = 0;
    return;
  }
  // Saturates at the maximum instead of wrapping to zero.
  if (probe.backpressure_turns < std::numeric_limits<std::uint32_t>::max()) {
    ++probe.backpressure_turns;
  }
  // Example: fifty congested passes in a row write nothing; the 51st writes one line with turns=51
  // and restarts the count, so lasting congestion gives one line per 51 passes.
  if (probe.backpressure_turns < kBackpressureTurns) return;
  append_engine_slow_log(fmt::format(
      "[stall] ts={} follower_backpressure turns={} envelope={} positions={} deals={} display={}",
      now, probe.backpressure_turns, t.envelope, t.positions, t.deals, t.display));
  probe.backpressure_turns = 0;
}

void check_deals_snapshot(ProbeState& probe, const PublishTimings& t, std::uint64_t now) {
  // Only a non-empty snapshot qualifies: either one of 500 rows or more, or a resend of any size.
  if (t.elements == 0 || (t.elements < kDealsLineRows && !t.resend)) return;
  // A clock that stepped back counts as no time passed.
  if (probe.last_deals_line_wall_msc && (now < *probe.last_deals_line_wall_msc ||
                                         now - *probe.last_deals_line_wall_msc < kDealsLineGapMs)) {
    return;
  }
  // Remembers when this line was written; qualifying passes within the next 1,000 ms are dropped.
  probe.last_deals_line_wall_msc = now;
  append_engine_slow_log(
      fmt::format("[stall] ts={} deals_snapshot elements={} resend={}", now, t.elements, t.resend));
}

void check_slow_pass(const StallPass& pass, const StallSizes& sizes, std::uint64_t now) {
  const PublishTimings& t = pass.timings;
  // The five publish phases make up the emit time, and emit plus execute is the total compared
  // with 100 ms.
  const double emit_ms = t.ui_ms + t.positions_ms + t.deals_ms + t.pipe_sync_ms + t.other_ms;
  const double total_ms = emit_ms + pass.execute_ms;
  // Written as a negated comparison so that a NaN total, which compares false, writes nothing.
  if (!(total_ms > kSlowPassMs)) return;

  std::string line = fmt::format("[stall] ts={} branch={}", now, source_name(pass.source));
  auto out = std::back_inserter(line);
  if (pass.label) fmt::format_to(out, " action={}", *pass.label);
  // State queries leave out the mutation flag, and only terminal passes report drained inputs and
  // drag.
  if (pass.source != PassSource::StateQuery) fmt::format_to(out, " mutated={}", pass.changed);
  if (pass.source == PassSource::Terminal) {
    fmt::format_to(out, " inputs={} drag_applied={}", pass.drained_inputs, pass.drag_applied);
  }
  fmt::format_to(out,
                 " execute_ms={:.3f} emit_ms={:.3f} ui_ms={:.3f} positions_ms={:.3f}"
                 " deals_ms={:.3f} pipe_sync_ms={:.3f} other_ms={:.3f} total_ms={:.3f}",
                 pass.execute_ms, emit_ms, t.ui_ms, t.positions_ms, t.deals_ms, t.pipe_sync_ms,
                 t.other_ms, total_ms);
  const PassCounters& c = pass.counters;
  fmt::format_to(out,
                 " journal_entries={} forks={} lineage_depth={} keyframes={} ring_frames={}"
                 " lineage_ms={:.3f} prune_ms={:.3f} keyframe_cold={} keyframe_refresh={}"
                 " keyframe_scans={} keyframe_dropped={}",
                 sizes.journal_entries, sizes.forks, sizes.lineage_depth, sizes.keyframes,
                 sizes.ring_frames, c.lineage_ms, c.prune_ms, c.keyframe_cold, c.keyframe_refresh,
                 c.keyframe_scans, c.keyframe_dropped);
  append_engine_slow_log(line);
}

}  // namespace

void log_engine_stall(ProbeState& probe, const StallPass& pass, const StallSizes& sizes,
                      std::uint64_t now_wall_msc) {
  // The checks are independent, so one pass can write up to three lines, in this order.
  check_congestion(probe, pass.timings, now_wall_msc);
  check_deals_snapshot(probe, pass.timings, now_wall_msc);
  check_slow_pass(pass, sizes, now_wall_msc);
}

void log_engine_stall(ProbeState& probe, const StallPass& pass, const StallSizes& sizes) {
  log_engine_stall(probe, pass, sizes, static_cast<std::uint64_t>(common::now_utc_ms()));
}

void append_engine_slow_log(std::string_view line) {
  // The newline is added once here, so the stream and the file each receive the whole line in one
  // write.
  std::string text(line);
  text += '\n';
  write_error_stream(text);
  const auto path = engine_slow_log_path();
  // Without a workspace folder, the line still reaches the error stream.
  if (!path) return;
  if (!open_engine_slow_log(*path)) {
    // Opening is retried on every line while it fails, so this notice repeats once per line until
    // the file opens.
    write_error_stream(
        fmt::format("[EngineLoop] S0.4 slow log unavailable: {}\n", common::path_text(*path)));
    return;
  }
  FileCell& cell = file_cell();
  std::lock_guard lock(cell.mutex);
  // Re-checked under the lock, because reset_engine_slow_log may have closed the file between the
  // open above and this point.
  if (cell.fd < 0) return;
  if (const int err = append_line(cell.fd, text); err != 0) {
    write_error_stream(fmt::format("[EngineLoop] S0.4 slow log write failed {}: {}\n",
                                   common::path_text(*path), common::os_error_text(err)));
  }
}

void set_slow_log_workspace_source(WorkspaceFolderFn source) {
  PathCell& cell = path_cell();
  std::lock_guard lock(cell.mutex);
  cell.source = std::move(source);
}

std::optional<std::filesystem::path> engine_slow_log_path() {
  PathCell& cell = path_cell();
  std::lock_guard lock(cell.mutex);
  // The source is called under the lock, so concurrent first callers wait for a single answer.
  if (!cell.resolved) {
    std::optional<std::filesystem::path> path;
    if (cell.source) {
      if (auto folder = cell.source()) path = std::filesystem::path(*folder) / kSlowLogName;
    }
    cell.resolved = std::move(path);
  }
  return *cell.resolved;
}

bool open_engine_slow_log(const std::filesystem::path& path) {
  FileCell& cell = file_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.fd < 0) {
    // Without APPDATA the workspace is the working folder, which may be shared: never write
    // through a planted link.
    cell.fd = common::open_own_file(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  return cell.fd >= 0;
}

void reset_engine_slow_log() {
  {
    PathCell& cell = path_cell();
    std::lock_guard lock(cell.mutex);
    // Back to unresolved, so the next call asks the source again, including one installed since.
    cell.resolved.reset();
  }
  FileCell& cell = file_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.fd >= 0) ::close(cell.fd);
  cell.fd = -1;
}

}  // namespace velmora::engine
