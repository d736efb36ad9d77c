#pragma once
// The whole server archive into the staging file with one GET, resumed from the position the
// sidecar records with "bytes={}-" and the HEAD probe's validator in If-Range. A staging file
// left by an interrupted download of an older version of the same archive (same start day, its
// whole head present) is first grown into the new version by fetching only the new head and
// the appended tail, and kept when its digest then matches the catalogue.
//
// Bytes are written only where they belong: a ranged answer is taken only when its
// Content-Range starts at the position asked for and names the catalogue's length; anything
// else (the whole file, another start, no readable Content-Range) restarts the download from
// zero with a plain GET.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "download/driver.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

struct StagedDownload {
  std::filesystem::path staging;
  ManifestEntry entry;  // the catalogue entry used (refreshed when the server's size changed)
  std::uint64_t bytes = 0;
  std::uint64_t fetched = 0;     // bytes taken from the server by this call
  bool digest_verified = false;  // the staged file's digest was compared with the catalogue's
};

[[nodiscard]] std::expected<StagedDownload, ArchiveFetchError> download_archive_resumable(
    const TransferContext& ctx, const TransferKnobs& knobs);

}  // namespace velmora::download
