#pragma once
// Staging of a partial archive that starts at a chosen day: a valid version-2 archive whose head
// is the server's head rebased to the plan and whose payload is the contiguous tail of the
// server's archive from the plan's first block. The payload comes with one Range request and
// resumes from the sidecar. When the installed archive ends where the server's does and starts
// later than the plan, its blocks are copied into place from disk and only the missing server
// region is fetched (the seeded rebuild); any failure of that road that is not about the disk,
// a cancel or a refusal of the server falls back to the plain payload request.
//
// Start-year installs call it with the installed archive's path; the update's rebuild from the
// server head calls it without one. It writes only the staging file and its sidecar.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "archive/head_checks.hpp"
#include "download/driver.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

// The installed archive already starts on or before the plan's day; nothing was touched.
struct AlreadyCovered {
  archive::StagingPlan plan;
};

struct StagedRegion {
  std::filesystem::path staging;
  archive::StagingPlan plan;
  std::uint64_t fetched_bytes = 0;
};

using RegionResult = std::variant<AlreadyCovered, StagedRegion>;

// `ctx.entry` is the catalogue entry, `server_head` the server archive's head as fetched by the
// caller, `plan` the staging plan built from it.
[[nodiscard]] std::expected<RegionResult, ArchiveFetchError> fetch_archive_region(
    const TransferContext& ctx, const TransferKnobs& knobs,
    std::span<const std::uint8_t> server_head, const archive::StagingPlan& plan,
    const std::optional<std::filesystem::path>& installed_path);

namespace detail {
struct CopyFailure {
  std::string text;
  bool disk = false;  // the disk is full
};
// Copies the installed archive's blocks into the staging file, piece by piece; a block that
// lies past `installed_len` (or past the file's end by now) is "local block extent outside the
// file".
[[nodiscard]] std::expected<void, CopyFailure> copy_local_blocks(
    const std::filesystem::path& installed, int out_fd, std::span<const archive::BlockCopy> copies,
    std::uint64_t installed_len, const TransferKnobs& knobs);
}  // namespace detail

}  // namespace velmora::download
