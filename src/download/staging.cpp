/*
 * Derives a symbol's archive, staging and sidecar names, stores the sidecar as JSON through a
 * temporary file, and always flushes the staging file before any sidecar describing it is written,
 * under one process-wide mutex. Parallel workers share a ParallelDownloadState and persist through
 * persist_download_sidecar, which takes staging_write_lock before the state's own sidecar_lock.
 * The remaining functions are plain arithmetic over segments, planned ranges and day blocks, plus
 * disk-space checks and a raw read of day-index slots.
 */
#include "download/staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/files.hpp"
#include "common/text.hpp"
#include "download/file_io.hpp"

namespace velmora::download {

namespace {

// Appends raw text to the last name component instead of replacing the extension, so "a.zelk" plus
// ".part" gives "a.zelk.part".
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

// Works per decoded character, so a multi-byte character becomes a single '_'; a two-byte "é"
// gives one '_', not two.
std::string sanitize_archive_symbol(std::string_view symbol) {
  std::string out;
  out.reserve(symbol.size());
  for (std::size_t i = 0; i < symbol.size();) {
    const auto c = common::decode_utf8(symbol, i);
    // Skipping at least one byte keeps the loop moving through undecodable input.
    const std::size_t len = c.length == 0 ? 1 : c.length;  // a stray byte counts as one char
    const char ch = symbol[i];
    // Only a one-byte sequence is tested against the ASCII set, so a lead byte that happens to be
    // ASCII in a longer sequence is never kept.
    const bool keep = len == 1 && c.length == 1 &&
                      ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                       (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.');
    out.push_back(keep ? ch : '_');
    i += len;
  }
  return out;
}

StagingPaths staging_paths(const std::filesystem::path& folder, std::string_view symbol) {
  // The catalogue may spell a symbol in any letter case; the job, the listing, the save and the
  // discard all name the files after the upper-case symbol, so the transfer must as well.
  std::string name = sanitize_archive_symbol(symbol);
  // After sanitizing, only ASCII letters can still be lower case, so an ASCII-only shift is
  // enough: "eurusd" gives sim_ticks_EURUSD.zelk, .zelk.part and .zelk.part.json.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  StagingPaths p;
  p.archive = folder / fmt::format("sim_ticks_{}.zelk", name);
  p.staging = staging_path_of(p.archive);
  p.sidecar = sidecar_path_of(p.staging);
  return p;
}

std::filesystem::path staging_path_of(const std::filesystem::path& archive) {
  return with_suffix(archive, ".part");
}

std::filesystem::path sidecar_path_of(const std::filesystem::path& staging) {
  return with_suffix(staging, ".json");
}

// The segment's end holds the size itself, the single-segment form that segment_range turns back
// into an inclusive range: size 100 stores {0, 100}, read as bytes 0..99.
Sidecar new_single_segment_sidecar(std::uint64_t size, std::string digest) {
  Sidecar s;
  s.bytes = size;
  s.segment_size = size;
  s.sha256 = std::move(digest);
  s.segments.push_back(SegmentState{0, size, false, 0});
  return s;
}

std::string sidecar_json(const Sidecar& sidecar) {
  return json::to_compact(sidecar);
}

std::expected<Sidecar, std::string> parse_sidecar(std::string_view text) {
  return json::from_text<Sidecar>(text);
}

// A missing, oversized, unreadable or malformed file all give none, so callers cannot tell them
// apart.
std::optional<Sidecar> read_download_sidecar(const std::filesystem::path& sidecar_path) {
  auto bytes = common::read_file(sidecar_path, kMaxSidecarBytes);
  if (!bytes) return std::nullopt;
  auto parsed =
      parse_sidecar(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<void, std::string> write_download_sidecar(const std::filesystem::path& sidecar_path,
                                                        const Sidecar& sidecar) {
  std::string text;
  // The JSON encoder may throw; it is turned into the "sidecar encode" error before any file is
  // touched.
  try {
    text = sidecar_json(sidecar);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("sidecar encode: {}", e.what()));
  }
  const auto tmp = with_suffix(sidecar_path, ".tmp");
  // O_TRUNC discards whatever an earlier interrupted write left in the temporary file.
  UniqueFd fd = open_for_writing(tmp, O_CREAT | O_TRUNC);
  if (!fd)
    return std::unexpected(fmt::format("cannot write sidecar: {}", common::os_error_text(errno)));
  if (const int e = pwrite_all(
          fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
      e != 0) {
    return std::unexpected(fmt::format("cannot write sidecar: {}", common::os_error_text(e)));
  }
  // The contents must be on disk before the rename, or a crash could leave the new name pointing
  // at an empty or partial file.
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(fmt::format("cannot sync sidecar: {}", common::os_error_text(errno)));
  }
  // A close error can report a failed delayed write, so it is checked rather than left to the
  // descriptor's destructor.
  if (const int e = fd.close(); e != 0) {
    return std::unexpected(fmt::format("cannot sync sidecar: {}", common::os_error_text(e)));
  }
  // rename replaces the sidecar in one step: readers see the old or the new sidecar, never a mix.
  if (::rename(tmp.c_str(), sidecar_path.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot commit sidecar: {}", common::os_error_text(errno)));
  }
  // Without this the rename itself could be lost to a power cut, leaving the previous sidecar.
  sync_folder(sidecar_path.parent_path());
  return {};
}

// A function-local static is built once, even with several threads, and one instance is shared by
// every download in the process.
std::mutex& staging_write_lock() {
  static std::mutex lock;
  return lock;
}

// fsync flushes the file's data however it was written, so a fresh descriptor is enough to flush
// bytes written through another one.
std::expected<void, std::string> sync_staging_file(const std::filesystem::path& staging) {
  UniqueFd fd = open_for_writing(staging);
  if (!fd)
    return std::unexpected(
        fmt::format("cannot sync staging file: {}", common::os_error_text(errno)));
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(
        fmt::format("cannot sync staging file: {}", common::os_error_text(errno)));
  }
  return {};
}

std::expected<void, std::string> sync_staging_and_write_sidecar(
    const std::filesystem::path& staging, const std::filesystem::path& sidecar_path,
    const Sidecar& sidecar) {
  std::lock_guard lock(staging_write_lock());
  // Flushing first keeps the sidecar from claiming bytes that a power cut could still lose.
  if (auto synced = sync_staging_file(staging); !synced) return synced;
  return write_download_sidecar(sidecar_path, sidecar);
}

ParallelDownloadState::ParallelDownloadState(std::filesystem::path staging,
                                             std::filesystem::path sidecar, Sidecar initial)
    : staging_path(std::move(staging)),
      sidecar_path(std::move(sidecar)),
      sidecar(std::move(initial)),
      recorded(this->sidecar.segments.size()) {}

// Two phases: mark the segment under sidecar_lock, then flush and write under staging_write_lock.
std::expected<void, ArchiveFetchError> persist_download_sidecar(ParallelDownloadState& state,
                                                                std::size_t index,
                                                                std::uint64_t downloaded) {
  {
    std::lock_guard lock(state.sidecar_lock);
    // An out-of-range index changes nothing, but the sidecar is still flushed and written.
    if (index < state.sidecar.segments.size()) {
      state.sidecar.segments[index].done = true;
      state.sidecar.segments[index].downloaded = downloaded;
    }
  }
  std::expected<void, std::string> written;
  {
    std::lock_guard write_lock(staging_write_lock());
    // The snapshot is taken after staging_write_lock is held, so sidecars reach disk in lock
    // order, each holding every mark made before it; a snapshot taken earlier could overwrite a
    // newer one that has another segment's done flag.
    Sidecar copy;
    {
      std::lock_guard lock(state.sidecar_lock);
      copy = state.sidecar;
    }
    written = sync_staging_file(state.staging_path);
    if (written) written = write_download_sidecar(state.sidecar_path, copy);
  }
  if (!written) {
    // Raising the shared flag lets the other workers of this transfer see the failure.
    state.failed.store(true);
    return std::unexpected(ArchiveFetchError::other(
        fmt::format("cannot persist the download sidecar: {}", written.error())));
  }
  // The segment counts as recorded only once its sidecar is on disk.
  if (index < state.recorded.size()) state.recorded[index].store(true);
  return {};
}

std::expected<void, std::string> resize_staging_file(const std::filesystem::path& staging,
                                                     std::uint64_t length) {
  UniqueFd fd = open_for_writing(staging);
  if (!fd)
    return std::unexpected(
        fmt::format("cannot reset staging file: {}", common::os_error_text(errno)));
  // Lengths beyond off_t are reported as EFBIG instead of wrapping to a negative length; ftruncate
  // both grows (with a hole) and shrinks.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
    const int e =
        length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EFBIG : errno;
    return std::unexpected(
        fmt::format("cannot re-size staging file: {}", common::os_error_text(e)));
  }
  return {};
}

void remove_staging_files(const std::filesystem::path& staging,
                          const std::filesystem::path& sidecar_path) {
  ::unlink(staging.c_str());
  ::unlink(sidecar_path.c_str());
}

std::expected<std::uint64_t, std::string> available_disk_space(
    const std::filesystem::path& folder) {
  struct statvfs st {};
  // An empty folder means the current directory.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  // f_bavail counts blocks available to unprivileged users; multiplied by the fragment size it
  // gives bytes, saturating at UINT64_MAX instead of wrapping.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

std::expected<void, std::string> check_disk_headroom(std::uint64_t available,
                                                     std::uint64_t to_write) {
  // Checked first so the sum below cannot wrap: 100 MiB to write needs 164 MiB available.
  if (to_write > UINT64_MAX - kDiskHeadroom) {
    return std::unexpected("archive size overflows the disk-space check");
  }
  const std::uint64_t needed = to_write + kDiskHeadroom;
  if (available >= needed) return {};
  return std::unexpected(
      fmt::format("insufficient disk space: need {} bytes (archive {} plus {} headroom), {} "
                  "available",
                  needed, to_write, kDiskHeadroom, available));
}

std::expected<std::vector<std::uint8_t>, std::string> read_day_index_slots(
    const std::filesystem::path& path, std::uint32_t file_start_day, std::uint32_t first_day,
    std::uint32_t last_day) {
  if (last_day < first_day) return std::unexpected("archive: day index range underflow");
  UniqueFd fd = open_for_reading(path);
  if (!fd) {
    return std::unexpected(
        fmt::format("cannot open archive day index: {}", common::os_error_text(errno)));
  }
  if (first_day < file_start_day) {
    return std::unexpected(
        "cannot read archive day index: the first day lies before the file's start day");
  }
  // Each day has an 8-byte slot: file start 100, days 102..104 read 24 bytes at offset 20 + 16 =
  // 36.
  std::vector<std::uint8_t> slots(8 * (std::size_t{last_day} - first_day + 1));
  const std::uint64_t offset = 20 + 8 * (std::uint64_t{first_day} - file_start_day);
  // A negative result means the file ended before the slots were all read.
  if (const int e = pread_exact(fd.get(), slots, offset); e != 0) {
    return std::unexpected(
        fmt::format("cannot read archive day index: {}",
                    e < 0 ? std::string("unexpected end of file") : common::os_error_text(e)));
  }
  return slots;
}

// Only segments with a believable count give a span: a finished one needs its whole length, an
// unfinished one 1..length bytes; others are skipped.
std::vector<ByteSpan> held_segment_ranges(std::span<const SegmentState> segments,
                                          std::uint64_t limit) {
  std::vector<ByteSpan> out;
  for (const auto& s : segments) {
    if (s.end < s.start) continue;
    // end = UINT64_MAX with start 0 wraps length to 0; a done segment is then dropped and an
    // unfinished one is not bounded by length.
    const std::uint64_t length = s.end - s.start + 1;  // saturates at 0 only for a full range
    std::uint64_t counted = 0;
    if (s.done) {
      if (length == 0 || s.downloaded < length) continue;
      counted = length;
    } else {
      if (s.downloaded < 1 || (length != 0 && s.downloaded > length)) continue;
      // An unfinished {start 10, end 19, downloaded 4} gives [10, 14).
      counted = s.downloaded;
    }
    // A stop past UINT64_MAX is skipped rather than wrapped.
    if (counted > UINT64_MAX - s.start) continue;
    const std::uint64_t stop = s.start + counted;
    if (stop > limit) continue;  // a range past the limit is dropped whole
    out.push_back(ByteSpan{s.start, stop});
  }
  return out;
}

std::vector<PlannedRange> plan_parallel_ranges(std::uint64_t bytes, std::uint64_t threshold) {
  if (bytes == 0) return {};
  // Below the threshold, or for a single byte, one inclusive range covers everything.
  if (bytes < threshold || bytes < 2) return {PlannedRange{0, bytes - 1}};
  // The first half takes the odd byte: 5 bytes with threshold 2 gives {0,2} and {3,4}.
  const std::uint64_t first = bytes / 2 + bytes % 2;
  return {PlannedRange{0, first - 1}, PlannedRange{first, bytes - 1}};
}

// The first unfinished segment ends the contiguous prefix: ranges {0,9},{10,19} with the second
// segment at 3 bytes give 13.
std::uint64_t contiguous_prefix_end(std::span<const PlannedRange> ranges,
                                    std::span<const SegmentState> segments) {
  if (ranges.empty()) return 0;
  const std::size_t n = std::min(ranges.size(), segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!segments[i].done) return ranges[i].start + segments[i].downloaded;
  }
  // When every paired segment is done, the prefix runs to the last planned range's end plus one,
  // whether or not every range has a segment.
  return ranges.back().end + 1;
}

std::vector<std::uint64_t> segment_write_positions(std::span<const PlannedRange> ranges,
                                                   std::size_t first_index,
                                                   std::span<const SegmentState> segments) {
  std::vector<std::uint64_t> out;
  // segments[i] pairs with ranges[first_index + i]; the list stops at whichever runs out first.
  for (std::size_t i = 0; i < segments.size() && first_index + i < ranges.size(); ++i) {
    out.push_back(ranges[first_index + i].start + segments[i].downloaded);
  }
  return out;
}

std::vector<bool> segment_done_flags(std::span<const SegmentState> segments) {
  std::vector<bool> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back(s.done);
  return out;
}

// Maps (day, source offset) blocks at or past base into a rebuilt file starting at target; each
// span ends where the next kept block starts, the last at end, so blocks must come in ascending
// offset order.
std::vector<DayBlockSpan> day_block_spans(
    std::span<const std::pair<std::uint32_t, std::uint64_t>> blocks, std::uint64_t base,
    std::uint64_t target, std::uint64_t end) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> kept;
  for (const auto& b : blocks) {
    if (b.second >= base) kept.push_back(b);
  }
  const std::uint64_t total = end < base ? 0 : end - base;
  std::vector<DayBlockSpan> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Blocks (5,100),(6,150),(7,220) with base 150, target 40, end 300 give [40,110) for day 6 and
    // [110,190) for day 7.
    const std::uint64_t stop =
        i + 1 < kept.size() ? target + (kept[i + 1].second - base) : target + total;
    out.push_back(DayBlockSpan{kept[i].second - base + target, stop, kept[i].first});
  }
  return out;
}

}  // namespace velmora::download
