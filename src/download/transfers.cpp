/*
 * ArchiveTransfers answers the driver's TransferDrivers calls by running the matching strategy
 * with its own knobs, then reshaping each result into the outcome type the driver expects.
 * Failures pass through unchanged. Only successes are translated, filling the fallback reason,
 * discarded bytes, changed entry and build kind from what each strategy reports in its own form.
 */
#include "download/transfers.hpp"

#include "download/full_install.hpp"
#include "download/region_fetch.hpp"
#include "download/resumable_download.hpp"
#include "download/update_in_place.hpp"

namespace velmora::download {

std::expected<WholeInstall, ArchiveFetchError> ArchiveTransfers::install_archive(
    const TransferContext& ctx) {
  auto got = download::install_archive(ctx, knobs_);
  if (!got) return std::unexpected(got.error());
  // A digest this transfer already compared is not computed again by the job.
  return WholeInstall{got->staging, got->entry, got->fetched_bytes, got->digest_verified,
                      got->sound_blocks};
}

std::expected<ArchiveInstallOutcome, ArchiveFetchError>
ArchiveTransfers::download_archive_resumable(const TransferContext& ctx,
                                             UpdateFallbackReason fallback,
                                             std::uint64_t discarded) {
  auto got = download::download_archive_resumable(ctx, knobs_);
  if (!got) return std::unexpected(got.error());
  ArchiveInstallOutcome out;
  out.staged = got->staging;
  // Set only when the entry the download ended with differs from the one the context started with;
  // the caller's fallback reason and discarded count are carried through as given.
  out.replacement_entry = catalogue_entry_changed(ctx.entry, got->entry);
  out.fallback = fallback;
  out.discarded_bytes = discarded;
  out.fetched_bytes = got->fetched;
  out.container_only = got->digest_verified;
  out.build_kind = BuildKind::Whole;
  return out;
}

std::expected<ArchiveInstallOutcome, ArchiveFetchError> ArchiveTransfers::update_archive_in_place(
    const TransferContext& ctx, const archive::ArchiveHeader& installed,
    std::uint64_t installed_len) {
  auto got = download::update_archive_in_place(ctx, knobs_, installed, installed_len);
  if (!got) return std::unexpected(got.error());
  ArchiveInstallOutcome out;
  out.staged = got->staging;
  out.replacement_entry = got->changed_entry;
  out.fallback = got->fallback;
  out.discarded_bytes = got->discarded_bytes;
  out.fetched_bytes = got->fetched_bytes;
  // A partial archive never has the server file's digest: only its structure is checked.
  out.container_only = true;
  // The update returns no staging only when the new server days hold no blocks, leaving the
  // installed archive as it is (Current); any staging, whether grown or rebuilt, is reported as
  // Rebuilt.
  out.build_kind = got->staging ? BuildKind::Rebuilt : BuildKind::Current;
  return out;
}

std::expected<RegionInstall, ArchiveFetchError> ArchiveTransfers::fetch_archive_region(
    const TransferContext& ctx, const std::optional<std::filesystem::path>& installed_path,
    const std::vector<std::uint8_t>& server_head, const archive::StagingPlan& plan) {
  auto got = download::fetch_archive_region(ctx, knobs_, server_head, plan, installed_path);
  if (!got) return std::unexpected(got.error());
  // The strategy's other result carries no staging, so it is reported as none with zero fetched
  // bytes.
  if (const auto* staged = std::get_if<StagedRegion>(&*got)) {
    return RegionInstall{staged->staging, staged->fetched_bytes};
  }
  return RegionInstall{std::nullopt, 0};
}

}  // namespace velmora::download
