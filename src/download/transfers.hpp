#pragma once
// The transfer strategies of the download client, as the install and update driver uses them:
// the full install (one or two parallel ranges with resume, falling back to the sequential
// download), the whole resumable download, the update of an archive that starts later than the
// server's, and the region staging of a start-year install.
#include "download/driver.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

class ArchiveTransfers final : public TransferDrivers {
 public:
  explicit ArchiveTransfers(TransferKnobs knobs = {}) : knobs_(std::move(knobs)) {}

  std::expected<WholeInstall, ArchiveFetchError> install_archive(
      const TransferContext& ctx) override;
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> download_archive_resumable(
      const TransferContext& ctx, UpdateFallbackReason fallback, std::uint64_t discarded) override;
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> update_archive_in_place(
      const TransferContext& ctx, const archive::ArchiveHeader& installed,
      std::uint64_t installed_len) override;
  std::expected<RegionInstall, ArchiveFetchError> fetch_archive_region(
      const TransferContext& ctx, const std::optional<std::filesystem::path>& installed_path,
      const std::vector<std::uint8_t>& server_head, const archive::StagingPlan& plan) override;

  const TransferKnobs& knobs() const { return knobs_; }

 private:
  TransferKnobs knobs_;
};

}  // namespace velmora::download
