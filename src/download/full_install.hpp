#pragma once
// A complete copy of one server archive in the staging file of its symbol: resume of an earlier
// staging file when its sidecar shows what it holds, one range below the parallel threshold
// (16 MiB) or two parallel halves from it on, the digest check of the result, and the
// sequential resumable download as the fallback when the ranged transfer cannot finish or its
// digest differs. Verification against the container and installation follow in the job.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "download/block_check.hpp"
#include "download/driver.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

struct InstallResult {
  std::filesystem::path staging;
  ManifestEntry entry;  // the entry downloaded (refreshed after a size correction)
  // Bytes this call transferred; after the sequential fallback, the archive's length plus what
  // the ranged transfer had fetched.
  std::uint64_t fetched_bytes = 0;
  bool downloaded = false;       // false: the staging file was already complete
  bool digest_verified = false;  // the staged file's digest was compared with the entry's
  // Blocks of the staged file found sound while it arrived (none when no check followed it).
  std::shared_ptr<const CheckedBlocks> sound_blocks;
};

[[nodiscard]] std::expected<InstallResult, ArchiveFetchError> install_archive(
    const TransferContext& ctx, const TransferKnobs& knobs);

// The sidecar a full install starts from, and whether it kept the bytes of an earlier staging
// under another plan (only that decides whether a later digest mismatch is traced).
struct InstallSidecarChoice {
  Sidecar sidecar;
  std::vector<PlannedRange> plan;  // the ranges the transfer fills, one per sidecar segment
  bool reused_old_staging = false;
};
// Chooses it from what is on disk: `found` (the sidecar read, if any), the staging file's
// length and header, and the catalogue entry.
InstallSidecarChoice choose_install_sidecar(const std::optional<Sidecar>& found,
                                            const ManifestEntry& entry,
                                            const std::filesystem::path& staging,
                                            std::uint64_t staging_len,
                                            const std::vector<PlannedRange>& plan);

// The sidecar checked against a plan and the staging length, its complete segments marked
// done; none when it does not describe what the file holds. Single-range records count with
// the archive length in `end`.
std::optional<Sidecar> reconcile_sidecar(Sidecar sidecar, const std::vector<PlannedRange>& plan,
                                         std::uint64_t staging_len);

}  // namespace velmora::download
