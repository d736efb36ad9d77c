/*
 * Gets the server's archive for one symbol into a staging file, either by a full install, a
 * fallback to a resumable whole download, a rebuild, or an in-place append done here.
 * `install_or_update_archive` builds a `Driver` around the request, and `run` chooses the road
 * from the installed file's size, digest and header against the catalogue entry. Every road except
 * the append goes to `req.drivers`. The append and the start-year install share the server-size
 * check (`confirm_server_size`), the paced retry waits (`wait_retry_delay`) and the retry
 * bookkeeping in `UpdateAttemptState`. All waits and fetches poll the global
 * `archive_cancel_flag`.
 */
#include "download/driver.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/range_fetch.hpp"
#include "download/staging.hpp"
#include "download/verify.hpp"

namespace velmora::download {

namespace {

using Clock = std::chrono::steady_clock;
// The longest single sleep in `wait_retry_delay`, so a raised cancel flag is noticed within about
// this time.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

ArchiveFetchError cancelled_error() {
  return ArchiveFetchError::other("archive download cancelled");
}

// Failing twin of `entry_size_usable` with no floor, so a plain zero or oversized entry gets a
// message that names the size.
std::expected<void, ArchiveFetchError> check_entry_size(const ManifestEntry& entry) {
  if (entry.bytes == 0)
    return std::unexpected(ArchiveFetchError::other("archive entry declares zero bytes"));
  if (entry.bytes > kMaxArchiveBytes) {
    return std::unexpected(ArchiveFetchError::other(
        fmt::format("archive entry declares {} bytes, above the sanity cap of {} bytes (64 GiB)",
                    entry.bytes, kMaxArchiveBytes)));
  }
  return {};
}

// Accepts an entry only when its size is within 1..kMaxArchiveBytes and at least `floor`. The
// append path passes the installed length as `floor`, so a catalogue that shrank below the local
// file is refused.
bool entry_size_usable(const ManifestEntry& e, std::uint64_t floor) {
  return e.bytes >= 1 && e.bytes <= kMaxArchiveBytes && e.bytes >= floor;
}

// Copies the installed archive into a new staging file.
std::expected<void, std::string> copy_into_staging(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  UniqueFd in = open_for_reading(from);
  if (!in)
    return std::unexpected(
        fmt::format("cannot stage installed archive: {}", common::os_error_text(errno)));
  // O_EXCL makes this fail if the staging file already exists, so callers must remove old staging
  // files first.
  UniqueFd out = open_for_writing(to, O_CREAT | O_EXCL);
  if (!out)
    return std::unexpected(
        fmt::format("cannot stage installed archive: {}", common::os_error_text(errno)));
  // A 1 MiB buffer, copied in a loop of read then positional write at the running offset `at`.
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t at = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried; any other read error ends the copy with the errno text.
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("cannot stage installed archive: {}", common::os_error_text(errno)));
    }
    // End of file. An empty source gives an empty staging file, which the caller then extends.
    if (n == 0) break;
    if (const int e = pwrite_all(out.get(), std::span(buf.data(), static_cast<std::size_t>(n)), at);
        e != 0) {
      return std::unexpected(
          fmt::format("cannot stage installed archive: {}", common::os_error_text(e)));
    }
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

using FreeSpaceFn =
    std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;

// Sets the staging file's length to `wanted`, with the free-space check when it grows.
std::expected<void, std::string> set_staging_length(const std::filesystem::path& staging,
                                                    const std::filesystem::path& folder,
                                                    std::uint64_t current, std::uint64_t wanted,
                                                    const FreeSpaceFn& free_space = {}) {
  // The file is opened even when `wanted == current`, so a missing staging file fails here even
  // though no resize is needed.
  UniqueFd fd = open_for_writing(staging);
  if (!fd)
    return std::unexpected(
        fmt::format("cannot open staging file: {}", common::os_error_text(errno)));
  // Only growth is checked against free space, and only for the added bytes. For example, current
  // 700 and wanted 1000 checks headroom for 300. `free_space`, when set, replaces the real disk
  // query.
  if (wanted > current) {
    const auto space = free_space ? free_space(folder) : available_disk_space(folder);
    if (!space) return std::unexpected(fmt::format("disk space check failed: {}", space.error()));
    if (auto room = check_disk_headroom(*space, wanted - current); !room) return room;
    if (::ftruncate(fd.get(), static_cast<off_t>(wanted)) != 0) {
      return std::unexpected(
          fmt::format("cannot extend staging file: {}", common::os_error_text(errno)));
    }
  } else if (wanted < current) {
    if (::ftruncate(fd.get(), static_cast<off_t>(wanted)) != 0) {
      return std::unexpected(
          fmt::format("cannot shrink staging file: {}", common::os_error_text(errno)));
    }
  }
  return {};
}

// The entry a fallback's transfer ended with, compared with the job's.
std::optional<ManifestEntry> replacement_after(const ManifestEntry& job_entry,
                                               const ArchiveInstallOutcome& outcome,
                                               const ManifestEntry& current) {
  // Uses the entry the fallback reports it ended with, or the entry it started from when it
  // reports none, and compares that with the job's entry.
  return catalogue_entry_changed(job_entry, outcome.replacement_entry.value_or(current));
}

// Holds a reference to the request, so the request must outlive the Driver.
// `install_or_update_archive` keeps both on one stack frame. The reporter labels progress with the
// job's symbol, or the entry's symbol when the job gave none.
struct Driver {
  const ArchiveInstallRequest& req;
  DownloadProgressReporter reporter;

  explicit Driver(const ArchiveInstallRequest& r)
      : req(r), reporter(r.symbol.empty() ? r.entry.symbol : r.symbol, r.sink) {}

  // Bundles references into request fields and the driver's own reporter, so the context is valid
  // only while this Driver lives.
  TransferContext context(const ManifestEntry& entry) {
    return TransferContext{req.connection, entry,      req.folder, req.archive_path,
                           reporter,       req.policy, req.http};
  }

  // Hands the update to the resumable whole download with the reason and the bytes thrown away,
  // then records whether the entry it finished with differs from the job's.
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> resumable(const ManifestEntry& current,
                                                                    UpdateFallbackReason reason,
                                                                    std::uint64_t discarded) {
    auto out = req.drivers->download_archive_resumable(context(current), reason, discarded);
    if (!out) return out;
    out->replacement_entry = replacement_after(req.entry, *out, current);
    return out;
  }

  std::expected<ArchiveInstallOutcome, ArchiveFetchError> run();
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> append_in_place(
      const archive::ArchiveHeader& installed, std::uint64_t installed_len, std::uint32_t first);
};

std::expected<ArchiveInstallOutcome, ArchiveFetchError> Driver::run() {
  // 2. A plain install is the full install's.
  if (!req.update) {
    // Copies the strategy's `WholeInstall` field by field into the common outcome, tagged Whole.
    auto whole = req.drivers->install_archive(context(req.entry));
    if (!whole) return std::unexpected(whole.error());
    ArchiveInstallOutcome out;
    out.staged = whole->staged;
    out.replacement_entry = catalogue_entry_changed(req.entry, whole->entry_used);
    out.fetched_bytes = whole->fetched_bytes;
    out.container_only = whole->container_only;
    out.build_kind = BuildKind::Whole;
    out.sound_blocks = whole->sound_blocks;
    return out;
  }
  // 3. The entry must be a plausible size.
  if (auto ok = check_entry_size(req.entry); !ok) return std::unexpected(ok.error());

  // 4. No installed archive worth reading: a full download.
  struct stat st {};
  // A missing file, or one under 20 bytes, cannot hold a readable header, so the update becomes a
  // whole download with nothing discarded.
  if (::stat(req.archive_path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < 20) {
    return resumable(req.entry, UpdateFallbackReason::LocalHeaderUnusable, 0);
  }
  const auto installed_len = static_cast<std::uint64_t>(st.st_size);

  // 5. Already the server's archive?
  const auto digest = hash_archive_file(req.archive_path);
  if (!digest) return std::unexpected(ArchiveFetchError::other(digest.error()));
  // Compares lengths before the case-insensitive compare, so a digest of another length never
  // matches.
  if (digest->size() == req.entry.sha256.size() &&
      common::iequals_ascii(*digest, req.entry.sha256)) {
    // The empty outcome means nothing is staged and the build kind is Current, so
    // `verify_staged_archive` returns success at once.
    if (req.entry.bytes == installed_len) return ArchiveInstallOutcome{};
    return std::unexpected(ArchiveFetchError::other(
        "archive manifest digest matches the installed file but declares a different size"));
  }

  // 6-8. Which road: rebuild, append, or a full download.
  const auto header = read_archive_header_file(req.archive_path);
  if (!header) return std::unexpected(ArchiveFetchError::other(header.error()));
  const auto first = parse_catalog_day(req.entry.first_day);
  const auto last = parse_catalog_day(req.entry.last_day);
  // The rebuild and append roads need a header of the current magic and version. Any other format
  // is not appendable and takes the full download below.
  const bool v2 =
      header->magic == archive::kArchiveMagic && header->version == archive::kArchiveVersion;
  // The server's archive starts on an earlier day than the installed one, so the installed days
  // can only be reused by the rebuild strategy.
  if (first && header->start_day <= archive::kLastArchiveDay && *first < header->start_day && v2) {
    return req.drivers->update_archive_in_place(context(req.entry), *header, installed_len);
  }
  // Appending needs a sane installed day range, the same first day on both sides, and a server
  // last day no earlier than the installed one. The installed file must be no longer than the
  // server's and at least as long as the reserved head for that first day.
  const bool appendable =
      v2 && header->start_day >= 1 && header->start_day <= archive::kLastArchiveDay &&
      header->start_day <= header->end_day && header->end_day <= archive::kLastArchiveDay &&
      first && *first == header->start_day && last && *last >= header->end_day &&
      installed_len <= req.entry.bytes && installed_len >= archive::reserved_head_len(*first);
  if (!appendable) return resumable(req.entry, UpdateFallbackReason::LayoutNotAppendable, 0);
  return append_in_place(*header, installed_len, *first);
}

// Copies the installed archive to staging, extends it to the catalogue length, then fetches the
// server's head range and the new tail over it. It checks the staged header and digest, refreshes
// the catalogue at most once on a digest mismatch, and falls back to the resumable whole download
// when either check fails.
std::expected<ArchiveInstallOutcome, ArchiveFetchError> Driver::append_in_place(
    const archive::ArchiveHeader& installed, std::uint64_t installed_len, std::uint32_t first) {
  const ArchiveConnection& conn = req.connection;
  const std::string symbol = req.entry.symbol;
  // 9.1-9.3 A copy of the installed archive, at the catalogue's length.
  const StagingPaths paths = staging_paths(req.folder, req.entry.symbol);
  const auto space = available_disk_space(req.folder);
  if (!space) {
    return std::unexpected(
        ArchiveFetchError::other(fmt::format("disk space check failed: {}", space.error())));
  }
  // Headroom is checked for the whole entry size, since the staging copy holds the entire archive
  // beside the installed one.
  if (auto room = check_disk_headroom(*space, req.entry.bytes); !room) {
    return std::unexpected(ArchiveFetchError::other(room.error()));
  }
  // Clears leftover staging and sidecar files, which the O_EXCL open in `copy_into_staging`
  // requires.
  remove_staging_files(paths.staging, paths.sidecar);
  if (auto copied = copy_into_staging(req.archive_path, paths.staging); !copied) {
    return std::unexpected(ArchiveFetchError::other(copied.error()));
  }
  {
    // Scoped so the descriptor closes before any fetch writes to the file. The bytes past the
    // installed length are zero until the tail arrives.
    UniqueFd fd = open_for_writing(paths.staging);
    if (!fd) {
      return std::unexpected(ArchiveFetchError::other(
          fmt::format("cannot open staging file: {}", common::os_error_text(errno))));
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(req.entry.bytes)) != 0) {
      return std::unexpected(ArchiveFetchError::other(
          fmt::format("cannot extend staging file: {}", common::os_error_text(errno))));
    }
  }

  // 9.4-9.6 The client, the server's validator, and a size both sides agree on.
  auto client = HttpClient::create(req.http);
  if (!client) return std::unexpected(ArchiveFetchError::other(client.error()));
  const std::string url = archive_address(conn.base, req.entry.file);
  UpdateAttemptState state;
  state.entry = req.entry;
  state.staging = paths.staging;
  state.staging_len = req.entry.bytes;
  // Any retry that re-reads a catalogue entry smaller than the installed file gives up (see
  // `record_update_retry`).
  state.min_bytes = installed_len;
  const auto probed = probe_archive_head_request(*client, url, conn.credential);
  // A failed probe leaves the validator empty and the size check works from an empty head.
  if (probed) state.validator = probed->validator;
  const auto size =
      confirm_server_size(*client, url, conn, state.entry, probed.value_or(ArchiveHeadInfo{}),
                          installed_len, req.policy);
  switch (size.kind) {
    case ServerSizeCheckKind::Unchanged:
      break;
    case ServerSizeCheckKind::Refreshed: {
      state.entry = *size.entry;
      state.validator = size.head.validator;
      // The server and catalogue agreed on a new size, so the staging file is resized to it before
      // any range is fetched.
      if (auto resized =
              set_staging_length(paths.staging, req.folder, state.staging_len, state.entry.bytes);
          !resized) {
        return std::unexpected(ArchiveFetchError::other(resized.error()));
      }
      state.staging_len = state.entry.bytes;
      break;
    }
    case ServerSizeCheckKind::Exhausted:
      // The discarded count is written as 0 because nothing has been fetched yet.
      trace_event("archive_update_exhausted",
                  fmt::format("symbol={} reason={} discarded_bytes=0", symbol,
                              fallback_reason_name(UpdateFallbackReason::ServerError)));
      remove_staging_files(paths.staging, paths.sidecar);
      return std::unexpected(ArchiveFetchError::update_failed(UpdateFallbackReason::ServerError));
    case ServerSizeCheckKind::Cancelled:
      // On cancel the staging copy is kept with an interrupted-update sidecar showing no progress.
      write_interrupted_update_sidecar(paths.staging, state.entry, 0);
      return std::unexpected(cancelled_error());
  }

  // 10. The new head and the appended tail.
  const std::uint64_t head_end = server_head_end(first);
  TransferProgress progress;
  // The head range 0..head_end plus the tail installed_len..bytes-1. For example, bytes 1000,
  // installed 700 and head_end 99 give 300 + 100 = 400.
  progress.total = state.entry.bytes - installed_len + head_end + 1;
  progress.started = Clock::now();
  bool catalogue_refreshed = false;

  // One range with up to max_attempts attempts; nullopt when it arrived.
  auto fetch_with_retries =
      [&](bool tail) -> std::optional<std::expected<ArchiveInstallOutcome, ArchiveFetchError>> {
    const std::uint64_t counter_start = tail ? installed_len : 0;
    auto cancelled = [&] {
      write_interrupted_update_sidecar(paths.staging, state.entry, progress.position);
      return std::unexpected(cancelled_error());
    };
    for (std::uint32_t attempt = 1;; ++attempt) {
      // Each attempt restarts the position counter at the range's start, so a retried range is
      // counted from the beginning again.
      progress.position = counter_start;
      if (archive_cancel_flag().load()) return cancelled();
      UpdateRange range;
      range.start = tail ? installed_len : 0;
      range.end = tail ? state.entry.bytes - 1 : head_end;
      range.write_offset = range.start;
      range.expected_total = state.entry.bytes;
      range.staging_len = state.staging_len;
      const RangeFetchOutcome got = fetch_update_range(
          *client, url, conn.credential, state.validator, range, paths.staging, progress, reporter);
      if (std::holds_alternative<RangeDone>(got)) return std::nullopt;
      if (std::holds_alternative<RangeCancelled>(got)) return cancelled();
      // A refusal returned by the fetch ends the update as it is, with no retry and no fallback.
      if (const auto* refused = std::get_if<ArchiveFetchError>(&got)) {
        return std::unexpected(*refused);
      }
      // The only remaining alternative is a fallback reason, which is retryable.
      const auto reason = std::get<UpdateFallbackReason>(got);
      auto give_up = [&] {
        return std::unexpected(
            record_update_fallback(reason, symbol, progress.fetched, paths.staging, false));
      };
      // With `max_attempts` 4, the fourth failure gives up at once without a fourth wait.
      // `give_up` removes the sidecar and the staging file.
      if (attempt >= req.policy.max_attempts) return give_up();
      // Waits, refreshes the validator and possibly the entry and staging length, then loops into
      // a new attempt.
      const auto decision =
          record_update_retry(attempt, reason, req.policy, state, *client, url, conn);
      if (!decision) return std::unexpected(ArchiveFetchError::other(decision.error()));
      if (*decision == RetryDecisionKind::GiveUp) return give_up();
      if (*decision == RetryDecisionKind::Cancelled) return cancelled();
      if (tail && state.entry.bytes <= installed_len) return std::nullopt;  // nothing to append
    }
  };

  // Normally runs once. It repeats only after the single catalogue refresh below, refetching head
  // and tail for the new entry.
  for (;;) {
    if (auto ended = fetch_with_retries(false)) return std::move(*ended);
    // A catalogue entry that is no longer than the installed file has no tail to fetch.
    if (state.entry.bytes > installed_len) {
      if (auto ended = fetch_with_retries(true)) return std::move(*ended);
    }

    // 11. The staged header must still describe the installed archive, grown.
    const auto staged = read_archive_header_file(paths.staging);
    if (!staged) return std::unexpected(ArchiveFetchError::other(staged.error()));
    // The fetched head must still be the current format, start on the installed first day, use the
    // same digits, and end no earlier than the installed archive. Otherwise the appended copy
    // cannot be trusted and the whole archive is fetched.
    if (staged->magic != archive::kArchiveMagic || staged->start_day != first ||
        staged->version != archive::kArchiveVersion || staged->digits != installed.digits ||
        staged->end_day < installed.end_day) {
      remove_staging_files(paths.staging, paths.sidecar);
      return resumable(state.entry, UpdateFallbackReason::HeaderChanged, progress.fetched);
    }

    // 12-13. The digest, with one catalogue refresh when it disagrees.
    const auto digest = hash_archive_file(paths.staging);
    if (!digest) return std::unexpected(ArchiveFetchError::other(digest.error()));
    if (common::iequals_ascii(*digest, state.entry.sha256)) break;
    // The digest disagrees, so the catalogue is re-read once. A fresh entry is used only if it is
    // no smaller than the installed file, within the cap, and differs in size or digest from the
    // current one.
    if (!catalogue_refreshed) {
      const auto fresh = find_manifest_entry(*client, conn.base, conn.credential, symbol);
      if (fresh && fresh->bytes >= installed_len && fresh->bytes <= kMaxArchiveBytes &&
          (fresh->bytes != state.entry.bytes || fresh->sha256 != state.entry.sha256)) {
        // The staging file only grows here. A smaller fresh entry keeps the current staging
        // length.
        if (fresh->bytes > state.staging_len) {
          if (auto grown =
                  set_staging_length(paths.staging, req.folder, state.staging_len, fresh->bytes);
              !grown) {
            return std::unexpected(ArchiveFetchError::other(grown.error()));
          }
          state.staging_len = fresh->bytes;
        }
        state.entry = *fresh;
        // Without a successful probe the old validator stays in use.
        if (const auto again = probe_archive_head_request(*client, url, conn.credential)) {
          state.validator = again->validator;
        }
        catalogue_refreshed = true;
        continue;
      }
    }
    // No usable refresh, or a second mismatch, discards the staged copy. The bytes fetched so far
    // are reported as discarded.
    remove_staging_files(paths.staging, paths.sidecar);
    return resumable(state.entry, UpdateFallbackReason::DigestMismatch, progress.fetched);
  }

  // 14. Done: the sidecar marks the whole archive present.
  Sidecar done = new_single_segment_sidecar(state.entry.bytes, state.entry.sha256);
  done.segments[0].downloaded = state.entry.bytes;
  done.segments[0].done = true;
  if (auto written = sync_staging_and_write_sidecar(paths.staging, paths.sidecar, done); !written) {
    return std::unexpected(ArchiveFetchError::other(written.error()));
  }
  ArchiveInstallOutcome out;
  out.staged = paths.staging;
  // Set only when the entry used differs from the job's, for example after a size or digest
  // refresh.
  out.replacement_entry = catalogue_entry_changed(req.entry, state.entry);
  out.fetched_bytes = progress.fetched;
  out.build_kind = BuildKind::Appended;
  return out;
}

}  // namespace

// Attempt numbers count from 1. For example, attempt 1 waits `delays[0]`, and attempt 4 with three
// delays has no wait and only reports whether cancel is already raised.
bool wait_retry_delay(const UpdateRetryPolicy& policy, std::uint32_t attempt) {
  auto& cancel = archive_cancel_flag();
  // Attempt 0 is treated as attempt 1, so the index never underflows.
  const std::size_t index = (attempt == 0 ? 1 : attempt) - 1;
  if (index >= policy.delays.size()) return !cancel.load();
  const auto delay = policy.delays[index];
  // The injected clock and sleep from `RetryClock` replace the steady clock and the real sleep
  // when set, so tests control the passing time.
  const auto now = [&] { return policy.clock.now ? policy.clock.now() : Clock::now(); };
  const auto start = now();
  for (;;) {
    if (cancel.load()) return false;
    const auto elapsed = now() - start;
    if (elapsed >= delay) return true;
    // Rounded up, so a slice never sleeps 0 ms and spins.
    const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(delay - elapsed),
                                std::chrono::milliseconds(kWaitSlice));
    if (policy.clock.sleep) {
      policy.clock.sleep(slice);
    } else {
      std::this_thread::sleep_for(slice);
    }
  }
}

// An absent Content-Length, or one equal to the catalogue size, is accepted as unchanged without
// any request.
ServerSizeCheck confirm_server_size(const HttpClient& client, const std::string& url,
                                    const ArchiveConnection& connection, const ManifestEntry& entry,
                                    const ArchiveHeadInfo& head, std::uint64_t floor,
                                    const UpdateRetryPolicy& policy) {
  if (!head.content_length || *head.content_length == entry.bytes) {
    return ServerSizeCheck{ServerSizeCheckKind::Unchanged, head, std::nullopt};
  }
  ArchiveHeadInfo current = head;
  // Up to four rounds, each waiting per `wait_retry_delay(policy, i)`. With three delays the
  // fourth round does not wait.
  for (std::uint32_t i = 1; i <= 4; ++i) {
    if (archive_cancel_flag().load() || !wait_retry_delay(policy, i)) {
      return ServerSizeCheck{ServerSizeCheckKind::Cancelled, current, std::nullopt};
    }
    const auto probed = probe_archive_head_request(client, url, connection.credential);
    // A failed probe clears the length but keeps the last validator, so that round cannot agree.
    current = probed ? *probed : ArchiveHeadInfo{std::nullopt, current.validator};
    auto fresh = find_manifest_entry(client, connection.base, connection.credential, entry.symbol);
    // Agreement needs the fresh entry to pass the size and floor check and to equal the probed
    // length. An empty length never equals a size.
    if (fresh && entry_size_usable(*fresh, floor) && current.content_length == fresh->bytes) {
      return ServerSizeCheck{ServerSizeCheckKind::Refreshed, current, std::move(fresh)};
    }
  }
  // Four rounds without agreement. Callers turn this into a ServerError failure.
  return ServerSizeCheck{ServerSizeCheckKind::Exhausted, current, std::nullopt};
}

// Runs between failed attempts: it traces, waits, refreshes the validator and catalogue entry, and
// resizes staging to the new entry. It returns Cancelled when the wait is cut short.
std::expected<RetryDecisionKind, std::string> record_update_retry(
    std::uint32_t attempt, UpdateFallbackReason reason, const UpdateRetryPolicy& policy,
    UpdateAttemptState& state, const HttpClient& client, const std::string& url,
    const ArchiveConnection& connection) {
  trace_event("archive_update_retry",
              fmt::format("symbol={} reason={} attempt={} of={}", state.entry.symbol,
                          fallback_reason_name(reason), attempt, policy.max_attempts));
  if (!wait_retry_delay(policy, attempt)) return RetryDecisionKind::Cancelled;
  if (const auto probed = probe_archive_head_request(client, url, connection.credential)) {
    state.validator = probed->validator;
  }
  const auto fresh =
      find_manifest_entry(client, connection.base, connection.credential, state.entry.symbol);
  // A catalogue read that fails is not fatal. The next attempt keeps the old entry.
  if (!fresh) return RetryDecisionKind::Retry;
  if (!entry_size_usable(*fresh, state.min_bytes)) return RetryDecisionKind::GiveUp;
  // `staging_len_for` lets a caller whose staging file is longer than the entry map the size.
  // Without it the staging length equals the entry size.
  const std::uint64_t wanted =
      state.staging_len_for ? state.staging_len_for(fresh->bytes) : fresh->bytes;
  if (wanted != state.staging_len) {
    // The staging file's own folder is used for the free-space check, through `state.free_space`
    // when it is set.
    auto resized = set_staging_length(state.staging, state.staging.parent_path(), state.staging_len,
                                      wanted, state.free_space);
    if (!resized) return std::unexpected(resized.error());
    state.staging_len = wanted;
  }
  state.entry = *fresh;
  return RetryDecisionKind::Retry;
}

// Always removes the sidecar. The staging file stays only when `keep_staging` is true.
ArchiveFetchError record_update_fallback(UpdateFallbackReason reason, std::string_view symbol,
                                         std::uint64_t discarded,
                                         const std::filesystem::path& staging, bool keep_staging) {
  trace_event("archive_update_exhausted",
              fmt::format("symbol={} reason={} discarded_bytes={}", symbol,
                          fallback_reason_name(reason), discarded));
  ::unlink(sidecar_path_of(staging).c_str());
  if (!keep_staging) ::unlink(staging.c_str());
  return ArchiveFetchError::update_failed(reason);
}

std::expected<ArchiveInstallOutcome, ArchiveFetchError> install_or_update_archive(
    const ArchiveInstallRequest& request) {
  // Without strategies no road can run, so this is refused before any file is touched.
  if (request.drivers == nullptr) {
    return std::unexpected(ArchiveFetchError::other("no archive transfer drivers are set up"));
  }
  Driver driver(request);
  return driver.run();
}

std::expected<RegionInstall, ArchiveFetchError> install_archive_from_start_day(
    const ArchiveInstallRequest& request) {
  if (request.drivers == nullptr) {
    return std::unexpected(ArchiveFetchError::other("no archive transfer drivers are set up"));
  }
  DownloadProgressReporter reporter(request.symbol.empty() ? request.entry.symbol : request.symbol,
                                    request.sink);
  ManifestEntry entry = request.entry;
  if (auto ok = check_entry_size(entry); !ok) return std::unexpected(ok.error());
  auto first = parse_catalog_day(entry.first_day);
  if (!first) {
    return std::unexpected(ArchiveFetchError::other(
        "manifest first_day missing: start-year install requires manifest first day"));
  }
  auto client = HttpClient::create(request.http);
  if (!client) return std::unexpected(ArchiveFetchError::other(client.error()));
  const ArchiveConnection& conn = request.connection;
  const std::string url = archive_address(conn.base, entry.file);
  const auto probed = probe_archive_head_request(*client, url, conn.credential);
  ArchiveHeadInfo head = probed.value_or(ArchiveHeadInfo{});
  // A floor of 0 because no installed file constrains this install. Any refreshed size from 1 up
  // to the cap is accepted.
  const auto size = confirm_server_size(*client, url, conn, entry, head, 0, request.policy);
  switch (size.kind) {
    case ServerSizeCheckKind::Unchanged:
      break;
    case ServerSizeCheckKind::Refreshed:
      entry = *size.entry;
      head = size.head;
      // The refreshed entry may carry another first day, so it is parsed again and the plan
      // follows it.
      first = parse_catalog_day(entry.first_day);
      if (!first) {
        return std::unexpected(ArchiveFetchError::other(
            "manifest first_day missing on the refreshed entry: cannot plan a start-year"));
      }
      break;
    case ServerSizeCheckKind::Exhausted:
      return std::unexpected(ArchiveFetchError::update_failed(UpdateFallbackReason::ServerError));
    case ServerSizeCheckKind::Cancelled:
      return std::unexpected(cancelled_error());
  }
  if (archive_cancel_flag().load()) return std::unexpected(cancelled_error());
  // Chooses the last byte of the server head to fetch: the fixed value 19 when the first day lies
  // past `kLastArchiveDay`, else `server_head_end` of that day.
  const std::uint64_t end = *first > archive::kLastArchiveDay ? 19 : server_head_end(*first);
  auto prefix =
      fetch_archive_prefix(*client, url, conn.credential, head.validator, end, entry.bytes);
  if (auto* refused = std::get_if<ArchiveFetchError>(&prefix)) return std::unexpected(*refused);
  // A fallback reason from the prefix fetch is not retried here. The start-year install fails with
  // a message instead.
  if (std::holds_alternative<UpdateFallbackReason>(prefix)) {
    return std::unexpected(
        ArchiveFetchError::other("archive region fetch abandoned: head range surprise"));
  }
  const auto& server_head = std::get<std::vector<std::uint8_t>>(prefix);
  const archive::ManifestFacts facts{entry.first_day, entry.bytes, entry.sha256};
  // The plan is built from the server's head bytes and the catalogue's first day, size and digest.
  // It is then carried out by the region strategy, which may reuse the installed file at
  // `archive_path`.
  const auto plan = archive::plan_start_year_install(server_head, facts, request.start_year);
  if (!plan) return std::unexpected(ArchiveFetchError::other(plan.error()));
  const TransferContext ctx{conn,     entry,          request.folder, request.archive_path,
                            reporter, request.policy, request.http};
  return request.drivers->fetch_archive_region(ctx, request.archive_path, server_head, *plan);
}

std::expected<void, std::string> verify_staged_archive(const ArchiveInstallOutcome& outcome,
                                                       const ManifestEntry& job_entry,
                                                       const std::atomic<bool>* stop) {
  // Nothing staged (the Current outcome) needs no check.
  if (!outcome.staged) return {};
  const CheckedBlocks* sound = outcome.sound_blocks.get();
  // A rebuilt or container-only file is checked for container integrity without a digest. Blocks
  // already found sound are skipped either way.
  if (outcome.container_only || outcome.build_kind == BuildKind::Rebuilt) {
    return verify_archive_file(*outcome.staged, std::nullopt, sound, stop);
  }
  // The digest is that of the entry the staged file belongs to: the replacement when the transfer
  // switched entries, else the job's.
  const ManifestEntry& entry = outcome.replacement_entry.value_or(job_entry);
  return verify_archive_file(*outcome.staged, entry.sha256, sound, stop);
}

}  // namespace velmora::download
