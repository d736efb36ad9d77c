/*
 * Writes HTTP response bodies into the staging file, with helpers that size and measure staging
 * files and read a sidecar's ranges. StagingBodyWriter fills a single-segment download: it stores
 * its position in the sidecar's segment and, every sync_every bytes, flushes the staging file and
 * writes the sidecar together. RegionBodyWriter fills one range bounded by its range end and the
 * archive length, and tracks only a shared TransferProgress. Both split input into chunks, keep
 * the first failure and refuse later writes, and stop after a chunk once the process-wide cancel
 * flag is set. TransferKnobs lets callers replace the disk-space query and the positioned write.
 */
#include "download/staging_writers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/files.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"

namespace velmora::download {

namespace {

constexpr const char* kCancelled = "archive download cancelled";

// Clamping lets an overflowing end compare above any limit instead of wrapping small: UINT64_MAX -
// 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A full volume or an exceeded quota becomes Disk; any other error becomes Io.
StagingFailure write_failure(int err) {
  return StagingFailure{
      is_disk_full_error(err) ? StagingFailure::Kind::Disk : StagingFailure::Kind::Io,
      common::os_error_text(err)};
}

// Hands `piece` to `step` in chunks of at most `chunk` bytes; false as soon as a step is.
template <class Step>
bool for_each_chunk(std::span<const std::uint8_t> piece, std::size_t chunk, Step&& step) {
  // A chunk size of 0 falls back to kCopyChunk; 10 bytes in chunks of 4 go as 4, 4 and 2.
  const std::size_t size = chunk == 0 ? kCopyChunk : chunk;
  for (std::size_t at = 0; at < piece.size(); at += size) {
    if (!step(piece.subspan(at, std::min(size, piece.size() - at)))) return false;
  }
  return true;
}

}  // namespace

std::expected<std::uint64_t, std::string> TransferKnobs::available(
    const std::filesystem::path& folder) const {
  // An installed free_space function replaces the statvfs query.
  return free_space ? free_space(folder) : available_disk_space(folder);
}

int TransferKnobs::write(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  return write_at ? write_at(fd, bytes, offset) : pwrite_all(fd, bytes, offset);
}

// A default-constructed instance, shared by every caller that passes no knobs of its own.
const TransferKnobs& default_transfer_knobs() {
  static const TransferKnobs knobs;
  return knobs;
}

bool is_disk_full_error(int err) {
  return err == ENOSPC || err == EDQUOT;
}

double transfer_rate(std::uint64_t bytes, std::chrono::steady_clock::time_point started) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Bytes per second since `started`; 0 while no time has passed, so there is never a division by
  // zero.
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
}

// ---- the whole-file writer ----------------------------------------------------------------

void EarlyWriteback::wrote(int fd, std::uint64_t position) {
  constexpr std::uint64_t kStep = 1 << 20;
  // Write-back starts only once at least 1 MiB has built up since the last start, from 0 to 1.5
  // MiB for instance, and the range start then moves to 1.5 MiB; the first test prevents an
  // unsigned wrap.
  if (position < from_ || position - from_ < kStep) return;
  // Only a hint to the kernel: a failure changes nothing, the flushes that matter come later.
  (void)::sync_file_range(fd, static_cast<off_t>(from_), static_cast<off_t>(position - from_),
                          SYNC_FILE_RANGE_WRITE);
  from_ = position;
}

// The sync interval and write-back both count from the target's starting position, so a resumed
// transfer does not flush at once.
StagingBodyWriter::StagingBodyWriter(Target target, const TransferKnobs& knobs)
    : t_(std::move(target)), knobs_(knobs), last_sync_(t_.position), writeback_(t_.position) {}

bool StagingBodyWriter::write(std::span<const std::uint8_t> piece) {
  // Once a failure is recorded, every later piece is refused without writing.
  if (failure_) return false;
  return for_each_chunk(piece, knobs_.chunk_bytes,
                        [this](std::span<const std::uint8_t> c) { return write_chunk(c); });
}

bool StagingBodyWriter::write_chunk(std::span<const std::uint8_t> chunk) {
  const std::uint64_t end = saturating_add(t_.position, chunk.size());
  // The check comes before the write, so no byte past the catalogue length is written.
  if (end > t_.limit) {
    overrun_ = true;
    failure_ = StagingFailure{
        StagingFailure::Kind::Overrun,
        fmt::format(
            "archive server sent more bytes than the manifest declares (write would end at {} "
            "of {})",
            end, t_.limit)};
    return false;
  }
  if (const int e = knobs_.write(t_.fd, chunk, t_.position); e != 0) {
    failure_ = write_failure(e);
    return false;
  }
  t_.position = end;
  writeback_.wrote(t_.fd, t_.position);
  // The sidecar records the absolute position as the segment's downloaded count.
  t_.sidecar->segments[t_.segment].downloaded = t_.position;
  // With sync_every of 8 MiB, the staging file and sidecar are flushed each time the position
  // passes 8 MiB more than the last sync.
  if (t_.position - last_sync_ >= knobs_.sync_every) {
    // Moved first: after a failed sync the next one comes a whole interval later.
    last_sync_ = t_.position;
    if (auto synced = sync_staging_and_write_sidecar(t_.staging, t_.sidecar_path, *t_.sidecar);
        !synced) {
      failure_ = StagingFailure{StagingFailure::Kind::Io, synced.error()};
      return false;
    }
  }
  t_.reporter->report(t_.position, t_.limit, transfer_rate(t_.position, t_.started));
  if (knobs_.after_write) knobs_.after_write(t_.position);
  // Cancel is checked after the chunk is written and counted, so the recorded position matches
  // what is in the file.
  if (archive_cancel_flag().load()) {
    failure_ = StagingFailure{StagingFailure::Kind::Cancelled, kCancelled};
    return false;
  }
  return true;
}

// ---- the region writer --------------------------------------------------------------------

RegionBodyWriter::RegionBodyWriter(int fd, std::uint64_t range_end, std::uint64_t limit,
                                   TransferProgress& progress, DownloadProgressReporter& reporter,
                                   const TransferKnobs& knobs)
    : fd_(fd),
      range_end_(range_end),
      limit_(limit),
      progress_(progress),
      reporter_(reporter),
      knobs_(knobs),
      writeback_(progress.position) {}

bool RegionBodyWriter::write(std::span<const std::uint8_t> piece) {
  if (failure_) return false;
  return for_each_chunk(piece, knobs_.chunk_bytes,
                        [this](std::span<const std::uint8_t> c) { return write_chunk(c); });
}

// Unlike the whole-file writer, this one reports fetched bytes rather than the file position, and
// writes no sidecar.
bool RegionBodyWriter::write_chunk(std::span<const std::uint8_t> chunk) {
  const std::uint64_t end = saturating_add(progress_.position, chunk.size());
  // The archive length is checked before the range end, so a write past both is reported as
  // Overrun; only RangeOverrun sets overrun_.
  if (end > limit_) {
    failure_ = StagingFailure{
        StagingFailure::Kind::Overrun,
        fmt::format(
            "archive server sent more bytes than the manifest declares (write would end at {} "
            "of {})",
            end, limit_)};
    return false;
  }
  // end may equal range_end_, so range_end_ is the exclusive stop: at 590, a 20-byte chunk with
  // range end 600 fails.
  if (end > range_end_) {
    overrun_ = true;
    failure_ = StagingFailure{StagingFailure::Kind::RangeOverrun,
                              "archive server sent more bytes than the requested range"};
    return false;
  }
  if (const int e = knobs_.write(fd_, chunk, progress_.position); e != 0) {
    failure_ = write_failure(e);
    return false;
  }
  progress_.position = end;
  writeback_.wrote(fd_, end);
  progress_.fetched += chunk.size();
  reporter_.report(progress_.fetched, progress_.total,
                   transfer_rate(progress_.fetched, progress_.started));
  if (knobs_.after_write) knobs_.after_write(progress_.position);
  if (archive_cancel_flag().load()) {
    failure_ = StagingFailure{StagingFailure::Kind::Cancelled, kCancelled};
    return false;
  }
  return true;
}

// ---- sidecars and staging files -----------------------------------------------------------

std::expected<void, std::string> sync_staging_with_offset(const std::filesystem::path& staging,
                                                          const std::filesystem::path& sidecar_path,
                                                          const ManifestEntry& entry,
                                                          std::uint64_t offset) {
  // Builds a new single-segment sidecar from the catalogue entry, dropping any earlier segments
  // and extra keys, with `offset` bytes marked as downloaded.
  Sidecar fresh = new_single_segment_sidecar(entry.bytes, entry.sha256);
  fresh.segments[0].downloaded = offset;
  return sync_staging_and_write_sidecar(staging, sidecar_path, fresh);
}

std::optional<PlannedRange> segment_range(const Sidecar& sidecar, std::size_t index) {
  if (index >= sidecar.segments.size()) return std::nullopt;
  const SegmentState& s = sidecar.segments[index];
  // The single-segment form stores the length as its end, so bytes 100 with end 100 gives {0, 99};
  // an empty archive has no range.
  if (sidecar.segments.size() == 1 && s.start == 0 && s.end == sidecar.bytes) {
    if (sidecar.bytes == 0) return std::nullopt;
    return PlannedRange{0, sidecar.bytes - 1};
  }
  if (s.end < s.start) return std::nullopt;
  return PlannedRange{s.start, s.end};
}

// All or nothing: one unusable segment makes the whole list none.
std::optional<std::vector<PlannedRange>> sidecar_ranges(const Sidecar& sidecar) {
  std::vector<PlannedRange> out;
  for (std::size_t i = 0; i < sidecar.segments.size(); ++i) {
    const auto r = segment_range(sidecar, i);
    if (!r) return std::nullopt;
    out.push_back(*r);
  }
  return out;
}

std::uint64_t staging_length(const std::filesystem::path& staging) {
  struct stat st {};
  // Missing files and non-regular files both give 0, the same as an empty file.
  if (::stat(staging.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t staging_allocated(const std::filesystem::path& staging) {
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const auto blocks = static_cast<std::uint64_t>(st.st_blocks);
  // st_blocks counts 512-byte units; the result is capped at the length so a sparse file shows
  // only what it holds, and the length is returned if the product would overflow.
  if (blocks > UINT64_MAX / 512) return length;
  return std::min(length, blocks * 512);
}

int preallocate_staging(int fd, std::uint64_t bytes) {
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  const auto length = fd_length(fd);
  if (!length) return length.error();
  // posix_fallocate never shrinks a file, so a longer leftover is cut first; for 0 bytes this
  // truncation is all that happens.
  if (*length > bytes && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return errno;
  if (bytes == 0) return 0;
  // posix_fallocate answers its error instead of setting errno.
  const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  if (e == EOPNOTSUPP || e == ENOSYS) {
    // A file system without allocation: the length alone, as before.
    return ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
  }
  // Returns 0 or an error number, never -1.
  return e;
}

std::expected<void, std::string> check_transfer_space(const TransferKnobs& knobs,
                                                      const std::filesystem::path& folder,
                                                      std::uint64_t to_write,
                                                      std::string_view failure_template) {
  // An impossible size is reported as such, whatever the volume says.
  if (auto fits = check_disk_headroom(UINT64_MAX, to_write); !fits) return fits;
  // failure_template needs one {} for the system's error text; fmt::runtime defers checking it to
  // run time.
  const auto space = knobs.available(folder);
  if (!space) return std::unexpected(fmt::format(fmt::runtime(failure_template), space.error()));
  return check_disk_headroom(*space, to_write);
}

}  // namespace velmora::download
