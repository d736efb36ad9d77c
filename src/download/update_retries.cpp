/*
 * Runs the update's ranged fetches with retries, and its rebuild of the staging from the server's
 * head for a start day. `fetch_range_with_retries` loops over attempts. Each attempt works out its
 * range from the catalogue entry held in `state` and hands it to `fetch_byte_range`. Any outcome
 * other than a fallback reason is returned as it is. A reason either ends the loop as exhausted or
 * goes to `record_update_retry`, which decides whether to try again and can refresh `state` before
 * the next pass. `fetch_update_tail` sets the tail's length rule and minimum size in `state`
 * before it delegates, and `rebuild_from_server_head` fetches the head once, plans a start-day
 * install and stages that region.
 */
#include "download/update_retries.hpp"

#include <fmt/format.h>

#include "download/job_state.hpp"
#include "download/staging.hpp"
#include "download/transfer_common.hpp"

namespace velmora::download {

RangeFetchOutcome fetch_range_with_retries(const HttpClient& client, const std::string& url,
                                           const ArchiveConnection& connection,
                                           UpdateAttemptState& state, const RangeOf& range_of,
                                           TransferProgress& progress,
                                           DownloadProgressReporter& reporter,
                                           const UpdateRetryPolicy& policy,
                                           const TransferKnobs& knobs, OnExhausted on_exhausted) {
  // Only this flag separates the resumable download from the update tail once the attempts are
  // used up.
  const bool keep = on_exhausted == OnExhausted::KeepStaging;
  // Every exhausted path reports `progress.fetched` as the discarded bytes and leaves the staging
  // as `keep` says.
  auto exhausted = [&](UpdateFallbackReason reason) -> RangeFetchOutcome {
    return record_update_fallback(reason, state.entry.symbol, progress.fetched, state.staging,
                                  keep);
  };
  // Only attempts that answer with a fallback reason count as failures; a refusal, an error or a
  // completed range leaves the loop at once. With `max_attempts` 3, failures 1 and 2 each ask for
  // a retry decision, and failure 3 is exhausted without one.
  for (std::uint32_t failures = 0;;) {
    // Checked before every attempt, so a cancel raised during the wait between attempts stops the
    // loop before another request goes out.
    if (archive_cancel_flag().load()) return RangeCancelled{};
    // The range is recomputed on each pass because a retry can replace `state.entry` with a
    // refreshed catalogue entry that has a different size.
    const RangeRequest r = range_of(state.entry);
    if (r.last < r.first) {
      // The entry no longer has these bytes; the minimum size given to the retries prevents it.
      return ArchiveFetchError::other("archive range request outside the catalogue size");
    }
    progress.total = r.progress_total;
    // The writer is limited by `state.staging_len`, and the entry's size travels with the range so
    // the fetch can compare it against the server.
    const UpdateRange range{r.first, r.last, r.offset, state.entry.bytes, state.staging_len};
    RangeFetchOutcome got = fetch_byte_range(client, url, connection.credential, state.validator,
                                             range, state.staging, progress, reporter, knobs);
    const auto* reason = std::get_if<UpdateFallbackReason>(&got);
    if (reason == nullptr) return got;
    ++failures;
    // Tested before the retry decision, so the last failure is not followed by a wait or a fresh
    // probe.
    if (failures >= policy.max_attempts) return exhausted(*reason);
    const auto decision =
        record_update_retry(failures, *reason, policy, state, client, url, connection);
    // The decision's error is plain text, so it becomes an `other` failure.
    if (!decision) return ArchiveFetchError::other(decision.error());
    if (*decision == RetryDecisionKind::GiveUp) return exhausted(*reason);
    if (*decision == RetryDecisionKind::Cancelled) return RangeCancelled{};
  }
}

RangeFetchOutcome fetch_update_tail(const HttpClient& client, const std::string& url,
                                    const ArchiveConnection& connection, UpdateAttemptState& state,
                                    std::uint64_t first_new_block, std::uint64_t installed_len,
                                    TransferProgress& progress, DownloadProgressReporter& reporter,
                                    const UpdateRetryPolicy& policy, const TransferKnobs& knobs) {
  // Maps a catalogue size to the staging length. With installed_len 1000, first_new_block 800 and
  // an entry of 1200 bytes, the staging is kept at 1000 + 400 = 1400.
  state.staging_len_for = [=](std::uint64_t bytes) {
    return installed_len + (bytes - first_new_block);
  };
  // A refreshed catalogue smaller than this would leave no tail to fetch.
  state.min_bytes = std::max(state.min_bytes, first_new_block + 1);
  // With the numbers above, bytes 800..1199 land at staging offset 1000 and the progress total is
  // 400.
  const RangeOf tail = [=](const ManifestEntry& e) {
    return RangeRequest{first_new_block, e.bytes - 1, installed_len, e.bytes - first_new_block};
  };
  // An exhausted tail removes the staging, because a partial append cannot be resumed as an
  // update.
  return fetch_range_with_retries(client, url, connection, state, tail, progress, reporter, policy,
                                  knobs, OnExhausted::RemoveStaging);
}

std::expected<StagedRegion, ArchiveFetchError> rebuild_from_server_head(const TransferContext& ctx,
                                                                        const TransferKnobs& knobs,
                                                                        std::uint32_t start_day) {
  const ManifestEntry& entry = ctx.entry;
  // A rejected catalogue size stops the rebuild before any request is made.
  if (auto ok = check_archive_entry_size(entry); !ok) return std::unexpected(ok.error());
  const auto first = parse_catalog_day(entry.first_day);
  if (!first) {
    return std::unexpected(
        step_failure("manifest first_day missing: start-year install requires manifest first day"));
  }
  auto endpoint = open_archive_endpoint(ctx);
  if (!endpoint) return std::unexpected(endpoint.error());
  // If the HEAD probe fails, the prefix is fetched without a validator instead of failing.
  std::optional<std::string> validator;
  if (const auto probed =
          probe_archive_head_request(endpoint->client, endpoint->url, ctx.connection.credential)) {
    validator = probed->validator;
  }
  if (archive_cancel_flag().load()) return std::unexpected(cancelled_failure());
  // Days past the table's last day have no head; asking for one would underflow.
  const std::uint64_t head_end =
      *first > archive::kLastArchiveDay ? archive::kHeaderSize - 1 : server_head_end(*first);
  auto head = fetch_archive_prefix(endpoint->client, endpoint->url, ctx.connection.credential,
                                   validator, head_end, entry.bytes);
  if (auto* refused = std::get_if<ArchiveFetchError>(&head)) return std::unexpected(*refused);
  // A surprise in the head range is not retried here: it becomes a step failure that names the
  // reason.
  if (const auto* reason = std::get_if<UpdateFallbackReason>(&head)) {
    return std::unexpected(
        step_failure(fmt::format("archive region fetch abandoned: head range surprise ({})",
                                 fallback_reason_name(*reason))));
  }
  const auto& server_head = std::get<std::vector<std::uint8_t>>(head);
  const archive::ManifestFacts facts{entry.first_day, entry.bytes, entry.sha256};
  // The plan is built from the server's own head and catalogue facts, for the requested start day.
  const auto plan = archive::plan_start_day_install(server_head, facts, start_day);
  if (!plan) return std::unexpected(step_failure(plan.error()));
  // No installed archive is passed, so every planned byte comes from the server and a result
  // reporting the region as already on disk cannot be right.
  auto staged = fetch_archive_region(ctx, knobs, server_head, *plan, std::nullopt);
  if (!staged) return std::unexpected(staged.error());
  if (std::holds_alternative<AlreadyCovered>(*staged)) {
    return std::unexpected(step_failure("wire rebuild unexpectedly covered by disk"));
  }
  return std::get<StagedRegion>(std::move(*staged));
}

}  // namespace velmora::download
