#pragma once
// The settings and seams of the transfer strategies: sizes and intervals that the tests lower,
// and the two places where the machine is asked something (free disk space) or told something
// (a positional write), so that a full disk or a cancel at a chosen byte can be shown without a
// full disk or a race. The defaults are the production values.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "download/staging.hpp"

namespace velmora::download {

// Free bytes for this user on a folder's volume, or the system's error text.
using FreeSpaceFn =
    std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path& folder)>;
// Writes all bytes at an offset of an open file: 0, or the errno of the failure.
using WriteAtFn =
    std::function<int(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset)>;

// A staging file and its sidecar are made durable together after this much progress (4 MiB).
inline constexpr std::uint64_t kSyncEvery = 4'194'304;
// Bodies are copied in pieces of this size: a piece that would pass a limit is not written.
inline constexpr std::size_t kCopyChunk = 8'192;

struct TransferKnobs {
  FreeSpaceFn free_space;  // empty: available_disk_space
  WriteAtFn write_at;      // empty: pwrite_all
  std::uint64_t parallel_threshold = kParallelThreshold;
  std::uint64_t sync_every = kSyncEvery;
  std::size_t chunk_bytes = kCopyChunk;
  std::chrono::milliseconds supervise_every{50};
  // Called after each chunk written into a staging file with the file offset reached, on the
  // thread that wrote it (tests raise the cancel flag at a chosen byte).
  std::function<void(std::uint64_t position)> after_write;

  [[nodiscard]] std::expected<std::uint64_t, std::string> available(
      const std::filesystem::path& folder) const;
  [[nodiscard]] int write(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
};

// The production settings.
const TransferKnobs& default_transfer_knobs();

}  // namespace velmora::download
