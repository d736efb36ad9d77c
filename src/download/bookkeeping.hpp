#pragma once
// What keeps a transfer resumable and visible: the resume records (sidecars) each kind of
// transfer starts from or leaves behind, the two tests that decide whether a staging file may
// be resumed, the flush-and-persist step of a parallel download's shared record, and the
// throttled forwarding of download progress.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "download/requests.hpp"
#include "download/staging.hpp"

namespace velmora::download {

// The part of an abandoned staging file that a whole download may keep.
struct StalePrefix {
  std::uint32_t start_day = 0;
  std::uint64_t downloaded = 0;
  friend bool operator==(const StalePrefix&, const StalePrefix&) = default;
};

struct SegmentedDownload {
  Sidecar sidecar;
  std::vector<PlannedRange> ranges;
};

// One segment per planned range, nothing downloaded.
Sidecar new_segmented_sidecar(std::uint64_t length, std::string digest,
                              std::span<const PlannedRange> ranges);
SegmentedDownload new_segmented_download(std::span<const PlannedRange> ranges, std::uint64_t length,
                                         std::string digest);
// One segment {0, length}; done once `downloaded` reaches the length.
Sidecar whole_download_sidecar(std::uint64_t length, std::string digest, std::uint64_t downloaded);
// A start-year region install: one unfinished segment {0, length} from `start_day`.
Sidecar region_sidecar(std::uint64_t length, std::string digest, std::uint32_t start_day,
                       std::uint64_t downloaded);
// The installed archive whose blocks seeded a rebuild: its length and last-write seconds.
struct InstalledSnapshot {
  std::uint64_t length = 0;
  std::optional<std::int64_t> mtime;
};
Sidecar seeded_rebuild_sidecar(std::uint64_t length, std::string digest, std::uint32_t start_day,
                               std::uint64_t downloaded,
                               const std::optional<InstalledSnapshot>& seeded_from,
                               std::uint64_t fetched);

// The sidecar with its complete segments marked done, when each segment matches its planned
// range and the staging file (`staging_len` bytes) holds what the segment claims; else none.
std::optional<Sidecar> check_resume_sidecar(Sidecar sidecar, std::span<const PlannedRange> ranges,
                                            std::uint64_t staging_len);

// The head and following bytes of a staging file left by an older server archive that a whole
// download may keep; none when it is no such file (see the conditions in the source).
std::optional<StalePrefix> reusable_stale_prefix(const std::optional<Sidecar>& sidecar,
                                                 const ManifestEntry& entry,
                                                 const std::filesystem::path& staging,
                                                 std::uint64_t staging_len);

// Flushes the staging file and writes the shared record of a parallel download; failures are
// dropped (the next record or the next run starts from the last one on disk).
void checkpoint_shared_sidecar(ParallelDownloadState& state);

// Records how far an in-place update got: bytes [0, downloaded) of the staging file are the
// server's. Failures are dropped.
void write_interrupted_update_sidecar(const std::filesystem::path& staging,
                                      const ManifestEntry& entry, std::uint64_t downloaded);

// One progress report of a transfer.
struct DownloadProgress {
  std::string symbol;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0;
};
using ProgressSink = std::function<void(const DownloadProgress&)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Forwards reports to the job's sink at most once per 250 ms (from its creation for the first
// one) while downloaded < total; a report with downloaded >= total is always forwarded. Safe to
// share between the workers of one job: they then share one throttle.
class DownloadProgressReporter {
 public:
  DownloadProgressReporter(std::string symbol, ProgressSink sink, SteadyClock clock = {});
  void report(std::uint64_t downloaded, std::uint64_t total, double bytes_per_second);
  const std::string& symbol() const { return symbol_; }

 private:
  std::string symbol_;
  ProgressSink sink_;
  SteadyClock clock_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point last_;
};

inline constexpr std::chrono::milliseconds kProgressInterval{250};

void report_progress(DownloadProgressReporter& reporter, std::uint64_t downloaded,
                     std::uint64_t total, double bytes_per_second);

}  // namespace velmora::download
