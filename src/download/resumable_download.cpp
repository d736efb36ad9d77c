/*
 * Downloads one catalogue archive into a staging file that survives interruption, with a sidecar
 * file recording how many bytes are already present. `download_archive_resumable` checks the
 * entry's size, confirms the server's length (possibly adopting a refreshed catalogue entry),
 * checks disk space, then decides from the sidecar whether to resume, return an already complete
 * file, or start from zero. After pre-allocating the staging file, it first tries
 * `Download::try_grow` to extend an older version's staging file, and otherwise streams with
 * `Download::resume`. `Download` carries the state both share: paths, the entry (which may be
 * replaced), the server probe and the running byte count.
 */
#include "download/resumable_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "download/bookkeeping.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/staging_writers.hpp"
#include "download/transfer_common.hpp"
#include "download/update_retries.hpp"
#include "download/verify.hpp"

namespace velmora::download {

namespace {

using Clock = std::chrono::steady_clock;

// State of one call. `entry` can be replaced by a refreshed catalogue entry, both during the size
// check and inside `try_grow`, so later steps must read `entry` rather than `ctx.entry`.
struct Download {
  const TransferContext& ctx;
  const TransferKnobs& knobs;
  ArchiveEndpoint& endpoint;
  StagingPaths paths;
  ManifestEntry entry;
  ArchiveHeadInfo head;  // the probe of the settlement, used for the first ranged request
  // Bytes received by this call across `try_grow` and `resume`; reported in the staged result.
  std::uint64_t fetched = 0;

  // `verified` is true only from `try_grow`, which hashes the file. `resume` and the
  // already-complete case return false.
  StagedDownload staged(bool verified) const {
    return StagedDownload{paths.staging, entry, entry.bytes, fetched, verified};
  }
  std::expected<void, std::string> persist(const Sidecar& sidecar) const {
    return sync_staging_and_write_sidecar(paths.staging, paths.sidecar, sidecar);
  }

  // Grows the staging file of an older version into this one: nothing when it is no such
  // file; else the staged answer, a failure, or a digest that disagrees (then the caller
  // downloads from zero).
  std::optional<std::expected<StagedDownload, ArchiveFetchError>> try_grow(
      const std::optional<Sidecar>& found, std::uint64_t staging_len);
  // Streams from the sidecar's recorded position to the end of the archive. On cancel or on most
  // failures, it saves the sidecar first so a later call continues from where this one stopped.
  std::expected<StagedDownload, ArchiveFetchError> resume(Sidecar sidecar);
};

std::optional<std::expected<StagedDownload, ArchiveFetchError>> Download::try_grow(
    const std::optional<Sidecar>& found, std::uint64_t staging_len) {
  // Gives none when the found sidecar and staging file are no reusable prefix; then the call goes
  // on to `resume`.
  const auto stale = reusable_stale_prefix(found, entry, paths.staging, staging_len);
  if (!stale) return std::nullopt;
  const std::uint64_t old_downloaded = stale->downloaded;
  const std::uint64_t head_len = archive::reserved_head_len(stale->start_day);

  UpdateAttemptState state;
  state.entry = entry;
  state.staging = paths.staging;
  state.staging_len = entry.bytes;
  state.validator = head.validator;
  state.min_bytes = std::max(old_downloaded, head_len);
  state.free_space = knobs.free_space;
  TransferProgress progress;
  progress.started = Clock::now();
  // Bytes this update moves: the new head plus the appended tail. Example: head_len 1000,
  // old_downloaded 5000, e.bytes 6000 gives 1000 + 1000 = 2000. It takes `e` so that an entry
  // refreshed during retries is counted.
  auto total = [&](const ManifestEntry& e) { return head_len + (e.bytes - old_downloaded); };

  using Outcome = std::expected<StagedDownload, ArchiveFetchError>;
  // Runs after each range phase. It adopts the entry the retries may have refreshed and moves
  // `progress.fetched` into `fetched`, zeroing it so the tail phase counts from zero. None means
  // go on.
  auto ended = [&](const RangeFetchOutcome& got, bool in_head) -> std::optional<Outcome> {
    entry = state.entry;
    fetched += progress.fetched;
    progress.fetched = 0;
    if (std::holds_alternative<RangeDone>(got)) return std::nullopt;
    if (std::holds_alternative<RangeCancelled>(got)) {
      // What is known to be the new version's: the head up to where it got, or, during the
      // tail, everything up to the old end (the new archive only appends).
      const std::uint64_t offset = in_head ? progress.position : old_downloaded;
      if (auto w = sync_staging_with_offset(paths.staging, paths.sidecar, entry, offset); !w) {
        return std::unexpected(step_failure(w.error()));
      }
      return std::unexpected(cancelled_failure());
    }
    const auto& error = std::get<ArchiveFetchError>(got);
    // With the sidecar gone, a later run finds no record claiming the staging bytes.
    if (error.kind == ArchiveFetchError::Kind::UpdateFailed) {
      ::unlink(paths.sidecar.c_str());
    }
    return std::unexpected(error);
  };

  const RangeOf head_range = [&](const ManifestEntry& e) {
    return RangeRequest{0, head_len - 1, 0, total(e)};
  };
  auto got =
      fetch_range_with_retries(endpoint.client, endpoint.url, ctx.connection, state, head_range,
                               progress, ctx.reporter, ctx.policy, knobs, OnExhausted::KeepStaging);
  if (auto end = ended(got, true)) return end;
  // The tail is fetched only when the new archive is longer than the old download. Example:
  // old_downloaded 5000 and bytes 6000 ask for 5000..5999.
  if (old_downloaded < entry.bytes) {
    const RangeOf tail_range = [&](const ManifestEntry& e) {
      return RangeRequest{old_downloaded, e.bytes - 1, old_downloaded, total(e)};
    };
    got = fetch_range_with_retries(endpoint.client, endpoint.url, ctx.connection, state, tail_range,
                                   progress, ctx.reporter, ctx.policy, knobs,
                                   OnExhausted::KeepStaging);
    if (auto end = ended(got, false)) return end;
  }
  // The digest must have the same length and match ignoring ASCII case. On a match, the sidecar
  // marks the whole file done. On a mismatch, the sidecar is removed and none returned, so the
  // caller downloads from zero.
  const auto digest = hash_archive_file(paths.staging);
  if (!digest) return std::unexpected(step_failure(digest.error()));
  if (digest->size() == entry.sha256.size() && common::iequals_ascii(*digest, entry.sha256)) {
    if (auto w = persist(whole_download_sidecar(entry.bytes, entry.sha256, entry.bytes)); !w) {
      return std::unexpected(step_failure(w.error()));
    }
    return staged(true);
  }
  ::unlink(paths.sidecar.c_str());
  return std::nullopt;
}

std::expected<StagedDownload, ArchiveFetchError> Download::resume(Sidecar sidecar) {
  auto& cancel = archive_cancel_flag();
  const std::uint64_t bytes = entry.bytes;
  auto persisted = [&](std::string text) {
    if (auto w = persist(sidecar); !w) return step_failure(w.error());
    return step_failure(std::move(text));
  };
  // Clamped so a sidecar claiming more than the archive holds cannot put the position past its
  // end.
  std::uint64_t position = std::min(bytes, sidecar.segments[0].downloaded);
  const auto started = Clock::now();
  // Only the first ranged request reuses the settlement's probe; any later one probes again, and a
  // failed probe counts as no length and no validator.
  bool first_ranged = true;
  for (;;) {
    if (cancel.load()) return std::unexpected(persisted(kCancelledText));
    if (position >= bytes) break;  // every byte is recorded as present: nothing to ask for
    const bool ranged = position > 0;
    std::optional<std::string> validator;
    if (ranged) {
      ArchiveHeadInfo probe = head;
      if (!first_ranged) {
        probe = probe_archive_head_request(endpoint.client, endpoint.url, ctx.connection.credential)
                    .value_or(ArchiveHeadInfo{});
      }
      first_ranged = false;
      // A server length different from the catalogue's ends the call as a server error.
      if (probe.content_length && *probe.content_length != bytes) {
        return std::unexpected(ArchiveFetchError::update_failed(UpdateFallbackReason::ServerError));
      }
      validator = probe.validator;
    }
    HttpRequest req;
    req.url = endpoint.url;
    req.headers.add("authorization", bearer_header_value(ctx.connection.credential));
    if (ranged) {
      // Open-ended range from `position`. With "if-range", a server whose validator no longer
      // matches answers with the whole body, which the head check below turns into a restart.
      req.headers.add("range", fmt::format("bytes={}-", position));
      if (validator) req.headers.add("if-range", *validator);
    }
    req.cancel = &cancel;

    std::optional<ArchiveFetchError> refused;
    bool restart = false;
    UniqueFd file;
    std::optional<StagingBodyWriter> writer;
    ResponseReader reader;
    // Returning false stops the transfer before any body byte is written. 401, 403 and 429 become
    // their refusals, and any other non-2xx status becomes a step failure.
    reader.head = [&](const ResponseHead& h) {
      const int s = h.status;
      if (s == 401 || s == 403 || s == 429) {
        refused = map_archive_http_failure(s, h.headers);
        return false;
      }
      if (s < 200 || s > 299) {
        refused = step_failure(fmt::format("archive download returned HTTP {}", s));
        return false;
      }
      if (ranged) {
        // Only the bytes asked for, of the archive the catalogue describes, are written.
        const auto cr = parse_content_range(h.headers);
        // Example: position 4096 and bytes 10000 demand status 206 with start 4096, end 9999 and
        // total 10000. A 200 answer, or any other range, sets `restart`.
        if (s != 206 || !cr || cr->start != position || cr->end != bytes - 1 ||
            cr->total != bytes) {
          restart = true;
          return false;
        }
      }
      // The staging file is opened only once the answer is accepted, so refused answers never
      // touch it.
      file = open_for_writing(paths.staging);
      if (!file) {
        refused = step_failure(
            fmt::format("cannot open staging file for writing: {}", common::os_error_text(errno)));
        return false;
      }
      writer.emplace(StagingBodyWriter::Target{file.get(), paths.staging, paths.sidecar, &sidecar,
                                               0, position, bytes, &ctx.reporter, started},
                     knobs);
      return true;
    };
    reader.body = [&](std::span<const std::uint8_t> piece) { return writer->write(piece); };
    const auto ex = endpoint.client.send(req, reader);
    // A transport failure saves the sidecar only when it was caused by cancellation.
    if (!ex) {
      if (cancel.load()) return std::unexpected(persisted(kCancelledText));
      return std::unexpected(step_failure(fmt::format("archive request failed: {}", ex.error())));
    }
    if (refused) return std::unexpected(*refused);
    // Restart from zero: re-check space for bytes not yet allocated, reset and re-size the file,
    // then save a sidecar at 0 before looping.
    if (restart) {
      // From zero: the sidecar goes first, so a crash now leaves nothing that claims bytes.
      ::unlink(paths.sidecar.c_str());
      const std::uint64_t held = staging_allocated(paths.staging);
      // Example: bytes 10000 with 4096 held asks for 5904 more; when at least `bytes` is already
      // held, it asks for 0.
      if (auto room = check_transfer_space(knobs, ctx.folder, bytes > held ? bytes - held : 0,
                                           "disk space re-check failed: {}");
          !room) {
        return std::unexpected(step_failure(room.error()));
      }
      UniqueFd fd = open_for_writing(paths.staging);
      if (!fd) {
        return std::unexpected(step_failure(
            fmt::format("cannot reset staging file: {}", common::os_error_text(errno))));
      }
      if (const int e = preallocate_staging(fd.get(), bytes); e != 0) {
        return std::unexpected(
            step_failure(fmt::format("cannot re-size staging file: {}", common::os_error_text(e))));
      }
      fd.reset();
      sidecar.segments[0].downloaded = 0;
      sidecar.segments[0].done = false;
      if (auto w = persist(sidecar); !w) return std::unexpected(step_failure(w.error()));
      position = 0;
      continue;
    }
    file.reset();
    // The sidecar gets the reached position before any `persisted` call below, so the saved
    // progress matches the file.
    const std::uint64_t reached = writer->position();
    fetched += reached - position;
    sidecar.segments[0].downloaded = reached;
    // More bytes than the archive holds: both the staging file and the sidecar are removed, not
    // resumed.
    if (writer->overrun()) {
      remove_staging_files(paths.staging, paths.sidecar);
      return std::unexpected(step_failure(overrun_removed_text(bytes)));
    }
    if (const auto& f = writer->failure()) {
      if (f->kind == StagingFailure::Kind::Cancelled || cancel.load()) {
        return std::unexpected(persisted(kCancelledText));
      }
      return std::unexpected(persisted(fmt::format("archive transfer failed: {}", f->text)));
    }
    if (ex->end == BodyEnd::Cancelled) return std::unexpected(persisted(kCancelledText));
    // A short body is not reported here; it reaches the `reached < bytes` check and gives
    // "transfer ended early".
    if (ex->end == BodyEnd::Failed && !ex->short_body) {
      return std::unexpected(persisted(fmt::format("archive transfer failed: {}", ex->error)));
    }
    if (reached < bytes) {
      return std::unexpected(
          persisted(fmt::format("transfer ended early: {} of {} bytes", reached, bytes)));
    }
    // With `reached` at `bytes`, the next pass checks cancel once more and then leaves the loop.
    position = reached;
  }
  // Marked done but not hashed here, hence `staged(false)`.
  sidecar.segments[0].downloaded = bytes;
  sidecar.segments[0].done = true;
  if (auto w = persist(sidecar); !w) return std::unexpected(step_failure(w.error()));
  return staged(false);
}

}  // namespace

std::expected<StagedDownload, ArchiveFetchError> download_archive_resumable(
    const TransferContext& ctx, const TransferKnobs& knobs) {
  if (auto ok = check_archive_entry_size(ctx.entry); !ok) return std::unexpected(ok.error());
  auto endpoint = open_archive_endpoint(ctx);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Starts from the caller's entry and an empty probe; both may change during the size check
  // below.
  Download d{ctx, knobs, *endpoint, staging_paths(ctx.folder, ctx.entry.symbol), ctx.entry, {}};

  // The server's length must be the catalogue's, or agree with a refreshed catalogue.
  const auto probed =
      probe_archive_head_request(endpoint->client, endpoint->url, ctx.connection.credential);
  // Unchanged keeps the entry. Refreshed adopts the new entry and re-checks its size limit.
  // Exhausted is reported as a server error.
  const auto size = confirm_server_size(endpoint->client, endpoint->url, ctx.connection, d.entry,
                                        probed.value_or(ArchiveHeadInfo{}), 0, ctx.policy);
  switch (size.kind) {
    case ServerSizeCheckKind::Unchanged:
      d.head = size.head;
      break;
    case ServerSizeCheckKind::Refreshed:
      d.entry = *size.entry;
      d.head = size.head;
      if (auto ok = check_archive_entry_size(d.entry); !ok) return std::unexpected(ok.error());
      break;
    case ServerSizeCheckKind::Exhausted:
      return std::unexpected(ArchiveFetchError::update_failed(UpdateFallbackReason::ServerError));
    case ServerSizeCheckKind::Cancelled:
      return std::unexpected(cancelled_failure());
  }
  const std::uint64_t bytes = d.entry.bytes;

  const std::uint64_t staging_len = staging_length(d.paths.staging);
  const std::uint64_t held = staging_allocated(d.paths.staging);
  // Only the space the staging file does not already hold is requested.
  if (auto room = check_transfer_space(knobs, ctx.folder, bytes > held ? bytes - held : 0); !room) {
    return std::unexpected(step_failure(room.error()));
  }

  const auto found = read_download_sidecar(d.paths.sidecar);
  Sidecar sidecar = whole_download_sidecar(bytes, d.entry.sha256, 0);
  // The sidecar is trusted only when it describes this exact archive as one whole-file segment and
  // claims no more than the staging file holds. A done record over a full-length file returns
  // without any request. A done record over a shorter file falls back to a fresh sidecar at 0.
  if (found && found->bytes == bytes && found->sha256 == d.entry.sha256 && !found->start_day &&
      found->segments.size() == 1 && found->segments[0].downloaded <= bytes &&
      found->segments[0].downloaded <= staging_len) {
    if (!found->segments[0].done) {
      sidecar = *found;
    } else if (staging_len == bytes) {
      return d.staged(false);
    }
  }

  {
    // `O_CREAT` lets the first run create the file; pre-allocation sizes it to the whole archive.
    UniqueFd fd = open_for_writing(d.paths.staging, O_CREAT);
    if (!fd) {
      return std::unexpected(
          step_failure(fmt::format("cannot open staging file: {}", common::os_error_text(errno))));
    }
    if (const int e = preallocate_staging(fd.get(), bytes); e != 0) {
      return std::unexpected(step_failure(
          fmt::format("cannot pre-allocate staging file: {}", common::os_error_text(e))));
    }
  }

  // Any value from `try_grow` ends the call, whether a staged result or a refusal.
  if (auto grown = d.try_grow(found, staging_len)) return std::move(*grown);
  // A grow that ended in another digest may have adopted a refreshed entry: from zero for it.
  if (sidecar.bytes != d.entry.bytes || sidecar.sha256 != d.entry.sha256) {
    sidecar = whole_download_sidecar(d.entry.bytes, d.entry.sha256, 0);
  }
  return d.resume(std::move(sidecar));
}

}  // namespace velmora::download
