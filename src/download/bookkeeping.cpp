/*
 * Builds the sidecar records that track how much of an archive's staging file has been downloaded,
 * checks a saved record before a resume may rely on it, and writes records to disk. A fresh
 * segmented download starts with one undone, empty segment per planned range; whole and region
 * downloads use a single segment. A parallel download keeps its record in shared state, which
 * `checkpoint_shared_sidecar` copies out under its lock and persists. The progress reporter
 * throttles updates to its sink by a clock that tests can replace.
 */
#include "download/bookkeeping.hpp"

#include "archive/tick_format.hpp"
#include "download/verify.hpp"

namespace velmora::download {

// Each planned range becomes a segment with nothing downloaded and not done, in the ranges' order;
// `check_resume_sidecar` later matches segments to ranges by that position.
Sidecar new_segmented_sidecar(std::uint64_t length, std::string digest,
                              std::span<const PlannedRange> ranges) {
  Sidecar s;
  s.bytes = length;
  s.segment_size = length;
  s.sha256 = std::move(digest);
  for (const auto& r : ranges) s.segments.push_back(SegmentState{r.start, r.end, false, 0});
  return s;
}

SegmentedDownload new_segmented_download(std::span<const PlannedRange> ranges, std::uint64_t length,
                                         std::string digest) {
  return SegmentedDownload{new_segmented_sidecar(length, std::move(digest), ranges),
                           std::vector<PlannedRange>(ranges.begin(), ranges.end())};
}

// A whole download counts as done once the downloaded count reaches the length, e.g. 500 of 500
// bytes.
Sidecar whole_download_sidecar(std::uint64_t length, std::string digest, std::uint64_t downloaded) {
  Sidecar s = new_single_segment_sidecar(length, std::move(digest));
  s.segments[0].downloaded = downloaded;
  s.segments[0].done = downloaded >= length;
  return s;
}

// Unlike a whole download, the segment is never marked done here, even when `downloaded` equals
// `length`; the start day records where the region begins.
Sidecar region_sidecar(std::uint64_t length, std::string digest, std::uint32_t start_day,
                       std::uint64_t downloaded) {
  Sidecar s = new_single_segment_sidecar(length, std::move(digest));
  s.segments[0].downloaded = downloaded;
  s.start_day = start_day;
  return s;
}

// The installed file's length and mtime are recorded only when there was an installed snapshot to
// seed from; otherwise those fields stay as the region sidecar left them.
Sidecar seeded_rebuild_sidecar(std::uint64_t length, std::string digest, std::uint32_t start_day,
                               std::uint64_t downloaded,
                               const std::optional<InstalledSnapshot>& seeded_from,
                               std::uint64_t fetched) {
  Sidecar s = region_sidecar(length, std::move(digest), start_day, downloaded);
  if (seeded_from) {
    s.local_len = seeded_from->length;
    s.local_mtime = seeded_from->mtime;
  }
  s.fetched_bytes = fetched;
  return s;
}

// Any mismatch rejects the whole record (nullopt) rather than repairing it.
std::optional<Sidecar> check_resume_sidecar(Sidecar sidecar, std::span<const PlannedRange> ranges,
                                            std::uint64_t staging_len) {
  if (sidecar.segments.size() != ranges.size()) return std::nullopt;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    SegmentState& seg = sidecar.segments[k];
    const PlannedRange& r = ranges[k];
    if (seg.start != r.start || seg.end != r.end || r.end < r.start) return std::nullopt;
    // Ranges are inclusive, so a range of 0 to 99 holds 100 bytes.
    const std::uint64_t size = r.end - r.start + 1;
    if (seg.downloaded > size) return std::nullopt;
    // A full segment must lie wholly in the file: for 0 to 99, at least 100 staging bytes; it is
    // marked done even if the saved flag was false.
    if (seg.downloaded == size) {
      seg.done = true;
      if (staging_len < r.end + 1) return std::nullopt;
    } else {
      // A partial segment must not claim done, and the file must reach its start plus its count,
      // e.g. 40 downloaded of a range starting at 200 needs 240 bytes.
      if (seg.done || staging_len < r.start + seg.downloaded) return std::nullopt;
    }
  }
  return sidecar;
}

std::optional<StalePrefix> reusable_stale_prefix(const std::optional<Sidecar>& sidecar,
                                                 const ManifestEntry& entry,
                                                 const std::filesystem::path& staging,
                                                 std::uint64_t staging_len) {
  // 1-2. A whole-download record of another version of the archive (an equal digest is an
  // ordinary resume).
  if (!sidecar || sidecar->start_day) return std::nullopt;
  if (sidecar->sha256 == entry.sha256) return std::nullopt;
  // 3. No longer than the new archive; one segment that the file really holds.
  if (sidecar->bytes > entry.bytes || sidecar->segments.size() != 1) return std::nullopt;
  const std::uint64_t downloaded = sidecar->segments[0].downloaded;
  if (downloaded > staging_len || downloaded > sidecar->bytes) return std::nullopt;
  // 4-5. Its head starts where the new archive starts.
  const auto header = read_archive_header_file(staging);
  if (!header || header->magic != archive::kArchiveMagic ||
      header->version != archive::kArchiveVersion || header->start_day < 1 ||
      header->start_day > archive::kLastArchiveDay) {
    return std::nullopt;
  }
  const auto first = parse_catalog_day(entry.first_day);
  if (!first || *first != header->start_day) return std::nullopt;
  // 6. The whole head landed.
  if (downloaded < archive::reserved_head_len(header->start_day)) return std::nullopt;
  // The prefix carries the header's start day and the number of bytes the file holds.
  return StalePrefix{header->start_day, downloaded};
}

// The staging write lock is taken before the sidecar lock, and the record is copied so the sidecar
// lock is held only for the copy, not for the disk work.
void checkpoint_shared_sidecar(ParallelDownloadState& state) {
  std::lock_guard write_lock(staging_write_lock());
  Sidecar copy;
  {
    std::lock_guard lock(state.sidecar_lock);
    copy = state.sidecar;
  }
  // The record is written only after the staging bytes are synced, and not at all when syncing
  // fails, so the saved counts never run ahead of the synced file.
  if (!sync_staging_file(state.staging_path)) return;
  (void)write_download_sidecar(state.sidecar_path, copy);
}

// A single-segment record of the whole archive, with `downloaded` stored as given and no done flag
// set.
void write_interrupted_update_sidecar(const std::filesystem::path& staging,
                                      const ManifestEntry& entry, std::uint64_t downloaded) {
  Sidecar s = new_single_segment_sidecar(entry.bytes, entry.sha256);
  s.segments[0].downloaded = downloaded;
  (void)sync_staging_and_write_sidecar(staging, sidecar_path_of(staging), s);
}

// An empty clock falls back to the steady clock; the first interval is measured from construction.
DownloadProgressReporter::DownloadProgressReporter(std::string symbol, ProgressSink sink,
                                                   SteadyClock clock)
    : symbol_(std::move(symbol)),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock)
                   : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      last_(clock_()) {}

void DownloadProgressReporter::report(std::uint64_t downloaded, std::uint64_t total,
                                      double bytes_per_second) {
  std::lock_guard lock(lock_);
  const auto now = clock_();
  // Updates closer than the interval are dropped, but a final one (downloaded at or past total)
  // always reaches the sink.
  if (downloaded < total && now - last_ < kProgressInterval) return;
  last_ = now;
  if (sink_) sink_(DownloadProgress{symbol_, downloaded, total, bytes_per_second});
}

void report_progress(DownloadProgressReporter& reporter, std::uint64_t downloaded,
                     std::uint64_t total, double bytes_per_second) {
  reporter.report(downloaded, total, bytes_per_second);
}

}  // namespace velmora::download
