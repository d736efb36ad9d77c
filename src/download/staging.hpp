#pragma once
// The staging file and its sidecar. A download never writes into an installed archive: it
// writes "sim_ticks_<SYM>.zelk.part" beside it, each byte at its final offset, and records its
// progress in the sidecar "<staging>.json", so that a transfer that stops (cancel, exit, error,
// crash, power loss) can be resumed and a partial download can be shown, saved or discarded.
//
// The one rule that keeps resumes honest: the staging file is flushed to disk before any
// sidecar that describes it is written, and the sidecar is replaced atomically (temporary
// file, flush, rename, flush of the folder), all under `staging_write_lock`. So after a crash,
// at any instant, the sidecar on disk never claims more than the staging file holds.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/record.hpp"
#include "download/requests.hpp"

namespace velmora::download {

// Disk space a transfer keeps free beyond what it still has to write (64 MiB).
inline constexpr std::uint64_t kDiskHeadroom = 67'108'864;
// Archives from this size on are fetched as two parallel ranges (16 MiB).
inline constexpr std::uint64_t kParallelThreshold = 16'777'216;
// A sidecar is a few hundred bytes; a far larger file is no sidecar.
inline constexpr std::uint64_t kMaxSidecarBytes = 1'048'576;

// Keeps ASCII letters, digits, '_', '-' and '.'; every other character becomes '_'.
std::string sanitize_archive_symbol(std::string_view symbol);

struct StagingPaths {
  std::filesystem::path archive;  // folder / "sim_ticks_{SYM}.zelk"
  std::filesystem::path staging;  // archive + ".part"
  std::filesystem::path sidecar;  // staging + ".json"
};
// The names of a symbol's files: the sanitized symbol with its ASCII letters in upper case, as
// the archive symbol rule writes it (a catalogue's "eurusd" stages as sim_ticks_EURUSD.zelk).
StagingPaths staging_paths(const std::filesystem::path& folder, std::string_view symbol);
std::filesystem::path staging_path_of(const std::filesystem::path& archive);
std::filesystem::path sidecar_path_of(const std::filesystem::path& staging);

// One byte range of a transfer and its progress.
struct SegmentState {
  std::uint64_t start = 0;
  // Last byte, inclusive. Single-segment sidecars (whole downloads, start-day installs, seeded
  // rebuilds, updates) hold the archive length itself here, not length - 1.
  std::uint64_t end = 0;
  bool done = false;
  std::uint64_t downloaded = 0;  // bytes written from `start`
  friend bool operator==(const SegmentState&, const SegmentState&) = default;
};

struct Sidecar {
  std::uint64_t bytes = 0;  // size of the archive being built
  std::string sha256;       // catalogue digest of the archive being downloaded
  std::uint64_t segment_size = 0;
  std::vector<SegmentState> segments;
  std::optional<std::uint32_t> start_day;      // start-day installs and seeded rebuilds
  std::optional<std::uint64_t> local_len;      // seeded rebuilds: the installed archive's length
  std::optional<std::int64_t> local_mtime;     // and its last-write time (whole seconds)
  std::optional<std::uint64_t> fetched_bytes;  // seeded rebuilds: bytes taken from the server
  friend bool operator==(const Sidecar&, const Sidecar&) = default;
};

constexpr auto describe(std::type_identity<SegmentState>) {
  using R = SegmentState;
  return json::record<R>("SegmentState", json::member("start", &R::start),
                         json::member("end", &R::end), json::member("done", &R::done),
                         json::member("downloaded", &R::downloaded));
}

constexpr auto describe(std::type_identity<Sidecar>) {
  using R = Sidecar;
  return json::record<R>(
      "Sidecar", json::member("bytes", &R::bytes), json::member("sha256", &R::sha256),
      json::member("segment_size", &R::segment_size), json::member("segments", &R::segments),
      json::member("start_day", &R::start_day, json::kDefault),
      json::member("local_len", &R::local_len, json::kDefault),
      json::member("local_mtime", &R::local_mtime, json::kDefault),
      json::member("fetched_bytes", &R::fetched_bytes, json::kDefault));
}

// One segment {0, size, not done, 0 downloaded}; every optional key empty.
Sidecar new_single_segment_sidecar(std::uint64_t size, std::string digest);

// The sidecar's compact JSON (keys in table order, empty optional values as null).
std::string sidecar_json(const Sidecar& sidecar);
// A sidecar from text; the reader's message when it is not one.
[[nodiscard]] std::expected<Sidecar, std::string> parse_sidecar(std::string_view text);
// None when the file is missing, unreadable, too large or not a valid sidecar.
std::optional<Sidecar> read_download_sidecar(const std::filesystem::path& sidecar_path);
// Writes "<sidecar>.tmp", flushes it, renames it over the sidecar and flushes the folder.
// Errors: "sidecar encode: {}", "cannot write sidecar: {}", "cannot sync sidecar: {}",
// "cannot commit sidecar: {}" (the old sidecar then stays valid).
[[nodiscard]] std::expected<void, std::string> write_download_sidecar(
    const std::filesystem::path& sidecar_path, const Sidecar& sidecar);

// Held by every writer of any sidecar from the flush of its staging file until the sidecar has
// been replaced. Lock order: this lock, then a download's own sidecar lock.
std::mutex& staging_write_lock();

// Opens the existing staging file for writing and flushes it to disk;
// "cannot sync staging file: {}" when it cannot be opened or flushed.
[[nodiscard]] std::expected<void, std::string> sync_staging_file(
    const std::filesystem::path& staging);

// Under `staging_write_lock`: flush the staging file, then write the sidecar. Nothing is
// written when the flush fails.
[[nodiscard]] std::expected<void, std::string> sync_staging_and_write_sidecar(
    const std::filesystem::path& staging, const std::filesystem::path& sidecar_path,
    const Sidecar& sidecar);

// State shared by the workers of one parallel transfer.
struct ParallelDownloadState {
  ParallelDownloadState(std::filesystem::path staging, std::filesystem::path sidecar_path,
                        Sidecar initial);
  std::filesystem::path staging_path;
  std::filesystem::path sidecar_path;
  std::mutex sidecar_lock;  // guards `sidecar`
  Sidecar sidecar;
  std::deque<std::atomic<bool>> recorded;  // one per segment
  std::atomic<bool> failed{false};
};

// Marks segment `index` done with `downloaded` bytes and persists the sidecar (staging flush
// first). A failure raises the download's failed flag and is
// Other "cannot persist the download sidecar: {}".
[[nodiscard]] std::expected<void, ArchiveFetchError> persist_download_sidecar(
    ParallelDownloadState& state, std::size_t index, std::uint64_t downloaded);

// Sets the existing staging file's length ("cannot reset staging file: {}",
// "cannot re-size staging file: {}").
[[nodiscard]] std::expected<void, std::string> resize_staging_file(
    const std::filesystem::path& staging, std::uint64_t length);
// Deletes the staging file, then the sidecar; failures are ignored.
void remove_staging_files(const std::filesystem::path& staging,
                          const std::filesystem::path& sidecar_path);

// Bytes available to this user on the folder's volume, or the system's error text.
[[nodiscard]] std::expected<std::uint64_t, std::string> available_disk_space(
    const std::filesystem::path& folder);
// Success when `available` covers `to_write` plus the 64 MiB headroom.
[[nodiscard]] std::expected<void, std::string> check_disk_headroom(std::uint64_t available,
                                                                   std::uint64_t to_write);

// The raw little-endian 8-byte table slots of first..last from a file whose start day is
// `file_start_day`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_day_index_slots(
    const std::filesystem::path& path, std::uint32_t file_start_day, std::uint32_t first_day,
    std::uint32_t last_day);

// [start, stop) of staging bytes that hold downloaded data.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};
std::vector<ByteSpan> held_segment_ranges(std::span<const SegmentState> segments,
                                          std::uint64_t limit);

// A planned byte range of a parallel install, both ends inclusive.
struct PlannedRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const PlannedRange&, const PlannedRange&) = default;
};
// One range below `threshold` (16 MiB), else two halves (the first takes the odd byte). Empty
// for 0 bytes.
std::vector<PlannedRange> plan_parallel_ranges(std::uint64_t bytes,
                                               std::uint64_t threshold = kParallelThreshold);
std::uint64_t contiguous_prefix_end(std::span<const PlannedRange> ranges,
                                    std::span<const SegmentState> segments);
std::vector<std::uint64_t> segment_write_positions(std::span<const PlannedRange> ranges,
                                                   std::size_t first_index,
                                                   std::span<const SegmentState> segments);
std::vector<bool> segment_done_flags(std::span<const SegmentState> segments);

// A day block's place in a rebuilt archive: [start, end) and its day.
struct DayBlockSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t day = 0;
  friend bool operator==(const DayBlockSpan&, const DayBlockSpan&) = default;
};
std::vector<DayBlockSpan> day_block_spans(
    std::span<const std::pair<std::uint32_t, std::uint64_t>> blocks, std::uint64_t base,
    std::uint64_t target, std::uint64_t end);

}  // namespace velmora::download
