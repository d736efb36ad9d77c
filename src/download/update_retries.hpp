#pragma once
// Ranged fetches of the update and resume paths with the update retries: an attempt succeeds,
// is cancelled, is refused by the server (never retried), or fails with a reason; a failed
// attempt is traced, waited for, and followed by a fresh HEAD probe and catalogue entry; when
// the attempts are used up the reason is traced as exhausted and the answer is
// `UpdateFailed(reason)`. And the update's rebuild from the server's head for a start day.
#include <cstdint>
#include <expected>
#include <functional>

#include "download/driver.hpp"
#include "download/range_fetch.hpp"
#include "download/region_fetch.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

// One range of the server archive and where it lands, for the catalogue entry current at an
// attempt (a refreshed entry can move the range's end).
struct RangeRequest {
  std::uint64_t first = 0;
  std::uint64_t last = 0;    // inclusive
  std::uint64_t offset = 0;  // staging offset of `first`
  std::uint64_t progress_total = 0;
};
using RangeOf = std::function<RangeRequest(const ManifestEntry& entry)>;

// What exhausted retries do to the staging file: the resumable download keeps it (it can go on
// from its length), the update's tail removes it.
enum class OnExhausted : std::uint8_t { KeepStaging, RemoveStaging };

// Fetches `range_of(state.entry)` into `state.staging` with up to `policy.max_attempts`
// attempts. `state` carries the entry, the staging length (the writer's limit), the validator
// and the smallest acceptable catalogue size between attempts. Answers RangeDone,
// RangeCancelled, or an ArchiveFetchError: a refusal, a failure text, or UpdateFailed(reason)
// once exhausted (the sidecar is then gone, traced as "archive_update_exhausted" with
// `progress.fetched` as the discarded bytes).
RangeFetchOutcome fetch_range_with_retries(const HttpClient& client, const std::string& url,
                                           const ArchiveConnection& connection,
                                           UpdateAttemptState& state, const RangeOf& range_of,
                                           TransferProgress& progress,
                                           DownloadProgressReporter& reporter,
                                           const UpdateRetryPolicy& policy,
                                           const TransferKnobs& knobs, OnExhausted on_exhausted);

// The update's tail: server bytes a..bytes-1 at staging offset `installed_len`, the staging
// file kept at installed_len + (bytes - a) as the entry changes; exhaustion removes the staging.
RangeFetchOutcome fetch_update_tail(const HttpClient& client, const std::string& url,
                                    const ArchiveConnection& connection, UpdateAttemptState& state,
                                    std::uint64_t first_new_block, std::uint64_t installed_len,
                                    TransferProgress& progress, DownloadProgressReporter& reporter,
                                    const UpdateRetryPolicy& policy, const TransferKnobs& knobs);

// Stages the server archive from `start_day` (the update's fallback when the installed file
// cannot be extended): the server head with no retry, a start-day plan, then the region
// staging without an installed archive.
[[nodiscard]] std::expected<StagedRegion, ArchiveFetchError> rebuild_from_server_head(
    const TransferContext& ctx, const TransferKnobs& knobs, std::uint32_t start_day);

}  // namespace velmora::download
