#pragma once
// What every transfer strategy shares about its staging file: the bounded body writers that copy
// an answer's body into the staging file at known offsets, the flush-then-sidecar steps, the
// lengths a sidecar's segments stand for, and the staging file's preparation.
//
// The writers refuse any piece that would end beyond what the catalogue or the request allows
// (the piece is not written at all), report progress through the job's reporter, and watch the
// cancel flag after every write, so that the bytes written and the in-memory sidecar always
// agree when a copy stops. The whole-file writer also makes the staging file and its sidecar
// durable every 4 MiB, under `staging_write_lock`, staging file first.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "download/bookkeeping.hpp"
#include "download/range_fetch.hpp"
#include "download/requests.hpp"
#include "download/staging.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

// Why a copy into a staging file stopped, typed so that callers never match texts.
struct StagingFailure {
  enum class Kind : std::uint8_t {
    Overrun,       // the body went past the length the catalogue declares
    RangeOverrun,  // the body went past the requested range
    Cancelled,     // the cancel flag was raised (the chunk before it was written)
    Disk,          // the disk is full or the quota is used up
    Io,            // any other write or sync failure
  };
  Kind kind = Kind::Io;
  std::string text;
};

// True for the errno values of a full disk or an exhausted quota.
bool is_disk_full_error(int err);

// Starts the disk writes of what a writer has written, a megabyte at a time, without waiting
// for them: the flush before each sidecar record, and the one at the end, then find little left
// to write, so the disk works while the network does.
class EarlyWriteback {
 public:
  explicit EarlyWriteback(std::uint64_t from) : from_(from) {}
  void wrote(int fd, std::uint64_t position);

 private:
  std::uint64_t from_;
};

// Copies a body into the staging file for a transfer whose progress one sidecar segment holds
// (whole downloads and region stagings: the segment starts at offset 0, so its `downloaded` is
// the staging position). Reports downloaded = position, total = limit.
class StagingBodyWriter {
 public:
  struct Target {
    int fd = -1;
    std::filesystem::path staging;
    std::filesystem::path sidecar_path;
    Sidecar* sidecar = nullptr;  // owned by the caller; segment `segment` follows the position
    std::size_t segment = 0;
    std::uint64_t position = 0;
    std::uint64_t limit = 0;  // no write may end beyond this
    DownloadProgressReporter* reporter = nullptr;
    std::chrono::steady_clock::time_point started;
  };
  StagingBodyWriter(Target target, const TransferKnobs& knobs);

  // Writes one piece of the body; false when the copy must stop (`failure` says why).
  bool write(std::span<const std::uint8_t> piece);

  std::uint64_t position() const { return t_.position; }
  bool overrun() const { return overrun_; }
  const std::optional<StagingFailure>& failure() const { return failure_; }

 private:
  bool write_chunk(std::span<const std::uint8_t> chunk);

  Target t_;
  const TransferKnobs& knobs_;
  std::uint64_t last_sync_;
  EarlyWriteback writeback_;
  bool overrun_ = false;
  std::optional<StagingFailure> failure_;
};

// Copies the body of one range request to [position, range_end) of the staging file, never
// past `limit` (the staged file's declared length); keeps no sidecar. Reports downloaded =
// progress.fetched against progress.total.
class RegionBodyWriter {
 public:
  RegionBodyWriter(int fd, std::uint64_t range_end, std::uint64_t limit, TransferProgress& progress,
                   DownloadProgressReporter& reporter, const TransferKnobs& knobs);
  bool write(std::span<const std::uint8_t> piece);
  // Set only when a piece would pass the requested range (not the declared length).
  bool overrun() const { return overrun_; }
  const std::optional<StagingFailure>& failure() const { return failure_; }

 private:
  bool write_chunk(std::span<const std::uint8_t> chunk);

  int fd_;
  std::uint64_t range_end_;
  std::uint64_t limit_;
  TransferProgress& progress_;
  DownloadProgressReporter& reporter_;
  const TransferKnobs& knobs_;
  EarlyWriteback writeback_;
  bool overrun_ = false;
  std::optional<StagingFailure> failure_;
};

// Bytes per second of `bytes` since `started`; 0 when no time has passed.
double transfer_rate(std::uint64_t bytes, std::chrono::steady_clock::time_point started);

// Under `staging_write_lock`: flushes the staging file, then writes a fresh whole-download
// sidecar for `entry` with `offset` bytes present (one segment {0, bytes}, not done).
[[nodiscard]] std::expected<void, std::string> sync_staging_with_offset(
    const std::filesystem::path& staging, const std::filesystem::path& sidecar_path,
    const ManifestEntry& entry, std::uint64_t offset);

// The bytes a sidecar segment stands for, as an inclusive range. The one segment of a
// single-range record (whole downloads, start-day stagings, updates) keeps the archive length
// in `end`, the segments of a planned install keep their last byte there; files in flight use
// both forms, so every length is taken here. None for a segment that covers nothing.
std::optional<PlannedRange> segment_range(const Sidecar& sidecar, std::size_t index);
// The inclusive ranges of all segments; none when one of them covers nothing.
std::optional<std::vector<PlannedRange>> sidecar_ranges(const Sidecar& sidecar);

// Length of the staging file (0 when missing).
std::uint64_t staging_length(const std::filesystem::path& staging);
// Bytes of the staging file that hold disk blocks: its length, less any holes. The disk-space
// checks count these, so a sparse file left behind by an earlier run is not taken as written.
std::uint64_t staging_allocated(const std::filesystem::path& staging);

// Sets an open staging file to `bytes` with its blocks really allocated, so that a full disk
// shows up here and not half-way through a transfer. The errno of the failure.
[[nodiscard]] int preallocate_staging(int fd, std::uint64_t bytes);

// The free-space check of a transfer that still has to write `to_write` bytes into `folder`.
[[nodiscard]] std::expected<void, std::string> check_transfer_space(
    const TransferKnobs& knobs, const std::filesystem::path& folder, std::uint64_t to_write,
    std::string_view failure_template = "disk space check failed: {}");

}  // namespace velmora::download
