/*
 * Installs an archive into its staging file. It confirms the server's size, chooses or rebuilds a
 * sidecar recording which byte ranges are present, pre-allocates the file and runs a ranged
 * parallel transfer. Meanwhile a FollowingHasher and a FollowingContainerCheck read the same file
 * through callbacks over the transfer's segment positions, so the digest and block checks are
 * nearly done when the last byte lands. A matching digest marks every segment done and passes the
 * sound blocks on; a mismatch or unusable ranges fall back to the sequential resumable download.
 */
#include "download/full_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "download/bookkeeping.hpp"
#include "download/file_io.hpp"
#include "download/following_check.hpp"
#include "download/following_hasher.hpp"
#include "download/job_state.hpp"
#include "download/parallel_download.hpp"
#include "download/resumable_download.hpp"
#include "download/staging_writers.hpp"
#include "download/transfer_common.hpp"
#include "download/verify.hpp"

namespace velmora::download {

namespace {

using Clock = std::chrono::steady_clock;

// Caps at UINT64_MAX instead of wrapping, so a total of two downloads' bytes cannot come out
// small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The ranges follow each other from byte 0 to the archive's last byte, without gap or overlap.
bool covers_archive(const std::vector<PlannedRange>& ranges, std::uint64_t bytes) {
  // Ends are inclusive: for 100 bytes {0,49},{50,99} passes, while {0,49},{51,99} (gap) or
  // {0,99},{50,99} (overlap) fails.
  if (ranges.empty() || bytes == 0) return false;
  std::uint64_t next = 0;
  for (const auto& r : ranges) {
    if (r.start != next || r.end < r.start || r.end >= bytes) return false;
    next = r.end + 1;
  }
  return next == bytes;
}

// An interrupted staging of an older, shorter version of this archive (the same start day):
// its present bytes after the head are kept, the head is fetched again, and the final digest
// decides whether the kept bytes were right. None when its present bytes do not reach past
// the new head.
std::optional<InstallSidecarChoice> rebuild_from_older(const Sidecar& found,
                                                       const ManifestEntry& entry,
                                                       const std::filesystem::path& staging,
                                                       std::uint64_t staging_len) {
  const std::uint64_t bytes = entry.bytes;
  // Only a shorter sidecar with a known length qualifies.
  if (found.bytes == 0 || found.bytes >= bytes) return std::nullopt;
  const auto header = read_archive_header_file(staging);
  if (!header || header->magic != archive::kArchiveMagic ||
      header->version != archive::kArchiveVersion || header->start_day < 1 ||
      header->start_day > archive::kLastArchiveDay) {
    return std::nullopt;
  }
  const auto first = parse_catalog_day(entry.first_day);
  // The staged header must start on the entry's first catalog day, because the reserved head
  // length is computed from that day.
  if (!first || *first != header->start_day) return std::nullopt;
  const std::uint64_t h = archive::reserved_head_len(header->start_day);
  if (staging_len < h || h > bytes) return std::nullopt;

  std::vector<ByteSpan> present;
  for (std::size_t i = 0; i < found.segments.size(); ++i) {
    const auto r = segment_range(found, i);
    if (!r) continue;
    const SegmentState& s = found.segments[i];
    const std::uint64_t length = r->end - r->start + 1;
    std::uint64_t held = 0;
    // A done segment counts whole and an unfinished one counts its downloaded prefix; any other
    // state, or a span past the staging file or the new length, is skipped.
    if (s.done && s.downloaded >= length) {
      held = length;
    } else if (!s.done && s.downloaded >= 1 && s.downloaded <= length) {
      held = s.downloaded;
    } else {
      continue;
    }
    const std::uint64_t stop = r->start + held;
    if (stop > staging_len || stop > bytes) continue;
    present.push_back(ByteSpan{r->start, stop});
  }
  std::sort(present.begin(), present.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
  std::vector<ByteSpan> kept;
  std::uint64_t previous_end = 0;
  for (ByteSpan s : present) {
    // Spans are trimmed to begin where the previous kept one ended, so none overlap:
    // {0,50},{40,80} keeps {0,50},{50,80}.
    s.start = std::max(s.start, previous_end);
    if (s.start >= s.stop) continue;
    kept.push_back(s);
    previous_end = s.stop;
  }
  // Extends from byte 0 and stops at the first gap; reuse goes on only when kept bytes cover all
  // of [0, h).
  std::uint64_t covered = 0;
  for (const auto& s : kept) {
    if (covered >= h) break;
    if (s.start <= covered) covered = std::max(covered, std::min(h, s.stop));
  }
  if (kept.empty() || covered < h) return std::nullopt;

  InstallSidecarChoice out;
  out.reused_old_staging = true;
  out.sidecar.bytes = bytes;
  out.sidecar.segment_size = bytes;
  out.sidecar.sha256 = entry.sha256;
  // A done segment starts with all its bytes counted as downloaded; each segment gets a matching
  // inclusive plan range.
  auto add = [&](std::uint64_t a, std::uint64_t b_inclusive, bool done) {
    out.sidecar.segments.push_back(
        SegmentState{a, b_inclusive, done, done ? b_inclusive - a + 1 : 0});
    out.plan.push_back(PlannedRange{a, b_inclusive});
  };
  add(0, h - 1, false);  // the head is always fetched again: it names the new days
  std::uint64_t cursor = h;
  // Kept spans are clipped to after the head and gaps become ranges to fetch. Example: bytes 1000,
  // h 100, kept {0,400},{500,700} gives [0,99] fetch, [100,399] done, [400,499] fetch, [500,699]
  // done, [700,999] fetch.
  for (ByteSpan s : kept) {
    s.start = std::max(s.start, h);
    if (s.start >= s.stop) continue;
    if (cursor < s.start) add(cursor, s.start - 1, false);
    add(s.start, s.stop - 1, true);
    cursor = s.stop;
  }
  if (cursor < bytes) add(cursor, bytes - 1, false);
  return out;
}

}  // namespace

std::optional<Sidecar> reconcile_sidecar(Sidecar sidecar, const std::vector<PlannedRange>& plan,
                                         std::uint64_t staging_len) {
  // The sidecar must match the plan segment for segment; the copy taken by value is returned with
  // its done flags corrected.
  if (sidecar.segments.size() != plan.size()) return std::nullopt;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto r = segment_range(sidecar, i);
    if (!r || *r != plan[i]) return std::nullopt;
    SegmentState& s = sidecar.segments[i];
    const std::uint64_t length = r->end - r->start + 1;
    if (s.downloaded > length) return std::nullopt;
    // A full count marks the segment done only if the file reaches its last byte: segment [0,99]
    // with 100 downloaded needs staging_len >= 100.
    if (s.downloaded == length) {
      s.done = true;
      if (staging_len < r->end + 1) return std::nullopt;
    } else if (s.done || staging_len < r->start + s.downloaded) {
      return std::nullopt;
    }
  }
  return sidecar;
}

InstallSidecarChoice choose_install_sidecar(const std::optional<Sidecar>& found,
                                            const ManifestEntry& entry,
                                            const std::filesystem::path& staging,
                                            std::uint64_t staging_len,
                                            const std::vector<PlannedRange>& plan) {
  const InstallSidecarChoice fresh{new_segmented_sidecar(entry.bytes, entry.sha256, plan), plan,
                                   false};
  // A start-day staging is another file altogether.
  if (!found || found->start_day) return fresh;
  const bool same =
      found->bytes == entry.bytes && common::iequals_ascii(found->sha256, entry.sha256);
  const auto ranges = sidecar_ranges(*found);
  // The same archive in the same layout resumes; if the sidecar disagrees with the file, work
  // starts fresh without trying other reuse.
  if (same && ranges && *ranges == plan) {
    auto kept = reconcile_sidecar(*found, plan, staging_len);
    return kept ? InstallSidecarChoice{std::move(*kept), plan, false} : fresh;
  }
  if (same && ranges && covers_archive(*ranges, entry.bytes)) {
    // Another layout of the same archive (the other plan, or a single-range download): its
    // own segments are the plan.
    auto kept = reconcile_sidecar(*found, *ranges, staging_len);
    return kept ? InstallSidecarChoice{std::move(*kept), *ranges, true} : fresh;
  }
  // A different archive's sidecar may still lend bytes when it is an older, shorter version.
  if (auto older = rebuild_from_older(*found, entry, staging, staging_len)) return *older;
  return fresh;
}

std::expected<InstallResult, ArchiveFetchError> install_archive(const TransferContext& ctx,
                                                                const TransferKnobs& knobs) {
  if (auto ok = check_archive_entry_size(ctx.entry); !ok) return std::unexpected(ok.error());
  const StagingPaths paths = staging_paths(ctx.folder, ctx.entry.symbol);
  auto endpoint = open_archive_endpoint(ctx, std::chrono::seconds{20});
  if (!endpoint) return std::unexpected(endpoint.error());

  ManifestEntry entry = ctx.entry;
  const auto probed =
      probe_archive_head_request(endpoint->client, endpoint->url, ctx.connection.credential);
  const auto size = confirm_server_size(endpoint->client, endpoint->url, ctx.connection, entry,
                                        probed.value_or(ArchiveHeadInfo{}), 0, ctx.policy);
  ArchiveHeadInfo head = size.head;
  // After Refreshed, the plan, sidecar and fallback all use the server's current length and
  // digest.
  switch (size.kind) {
    case ServerSizeCheckKind::Unchanged:
      break;
    case ServerSizeCheckKind::Refreshed:
      entry = *size.entry;
      break;
    case ServerSizeCheckKind::Exhausted:
      trace_event("archive_update_exhausted",
                  fmt::format("symbol={} reason={} discarded_bytes=0", entry.symbol,
                              fallback_reason_name(UpdateFallbackReason::ServerError)));
      return std::unexpected(ArchiveFetchError::update_failed(UpdateFallbackReason::ServerError));
    case ServerSizeCheckKind::Cancelled:
      return std::unexpected(cancelled_failure());
  }
  const std::uint64_t bytes = entry.bytes;
  const TransferContext sequential{ctx.connection, entry,      ctx.folder, ctx.archive_path,
                                   ctx.reporter,   ctx.policy, ctx.http};

  const std::uint64_t held = staging_allocated(paths.staging);
  // Space already allocated to staging is not asked for again: 1000 bytes with 400 held needs 600
  // more.
  if (auto room = check_transfer_space(knobs, ctx.folder, bytes > held ? bytes - held : 0); !room) {
    return std::unexpected(step_failure(room.error()));
  }

  const auto plan = plan_parallel_ranges(bytes, knobs.parallel_threshold);
  const std::uint64_t staging_len = staging_length(paths.staging);
  InstallSidecarChoice choice = choose_install_sidecar(read_download_sidecar(paths.sidecar), entry,
                                                       paths.staging, staging_len, plan);
  const bool all_done = std::all_of(choice.sidecar.segments.begin(), choice.sidecar.segments.end(),
                                    [](const SegmentState& s) { return s.done; });
  // With every segment done, a full-length file is returned with nothing fetched; otherwise a new
  // sidecar replaces the old one.
  if (all_done) {
    if (staging_len == bytes) return InstallResult{paths.staging, entry, 0, false, false, nullptr};
    choice = InstallSidecarChoice{new_segmented_sidecar(bytes, entry.sha256, plan), plan, false};
  }

  {
    // The descriptor lives only in this block, so the file is closed before the sidecar is
    // written.
    UniqueFd fd = open_for_writing(paths.staging, O_CREAT);
    if (!fd) {
      return std::unexpected(
          step_failure(fmt::format("cannot open staging file: {}", common::os_error_text(errno))));
    }
    if (const int e = preallocate_staging(fd.get(), bytes); e != 0) {
      return std::unexpected(step_failure(
          fmt::format("cannot pre-allocate staging file: {}", common::os_error_text(e))));
    }
  }
  // The sidecar is on disk before any range is fetched.
  if (auto w = sync_staging_and_write_sidecar(paths.staging, paths.sidecar, choice.sidecar); !w) {
    return std::unexpected(step_failure(w.error()));
  }

  ParallelTransfer transfer(paths.staging, paths.sidecar, choice.sidecar, choice.plan);
  // Bytes already counted at start, so `fetched` reports only what this run added.
  const std::uint64_t already = transfer.total_fetched.load();
  // The digest follows the transfer: bytes up to the first segment still being written are final.
  std::optional<FollowingHasher> hasher;
  // Declared after `transfer`, the followers are destroyed first, so their threads stop before the
  // positions go away. The limit is the first unfinished segment's position: [0,499],[500,999] at
  // 500 and 700 gives 700.
  hasher.emplace(paths.staging, [&transfer] {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < transfer.segments.size(); ++i) {
      at = transfer.positions[i].load();
      if (at <= transfer.segments[i].end) break;
    }
    return at;
  });
  // So does the container check, block by block as each block's bytes are all in, in either
  // range: only the blocks that arrive last are left for the job's check.
  std::optional<FollowingContainerCheck> checker;
  // Each segment reports [start, position) as landed, so blocks in either range are checked as
  // soon as their bytes are in.
  checker.emplace(paths.staging, [&transfer] {
    std::vector<ByteSpan> spans;
    for (std::size_t i = 0; i < transfer.segments.size(); ++i)
      spans.push_back(ByteSpan{transfer.segments[i].start, transfer.positions[i].load()});
    return spans;
  });
  const auto started = Clock::now();
  const ParallelContext pctx{endpoint->client, endpoint->url, ctx.connection.credential,
                             head.validator,   bytes,         knobs};
  const auto results = download_ranges_parallel(transfer, pctx, started, ctx.reporter);
  const std::uint64_t total = transfer.total_fetched.load();
  ctx.reporter.report(total, bytes, transfer_rate(total, started));
  const std::uint64_t fetched = total > already ? total - already : 0;

  using Kind = RangeWorkerResult::Kind;
  auto any = [&](Kind k) -> const RangeWorkerResult* {
    for (const auto& r : results) {
      if (r.kind == k) return &r;
    }
    return nullptr;
  };
  // Precedence is overrun, then failure, then cancel; only an overrun deletes the staging files,
  // the others checkpoint the sidecar.
  if (const auto* over = any(Kind::Overrun)) {
    remove_staging_files(paths.staging, paths.sidecar);
    return std::unexpected(step_failure(over->overrun_text));
  }
  if (const auto* fail = any(Kind::Failed)) {
    checkpoint_shared_sidecar(transfer.shared);
    return std::unexpected(*fail->error);
  }
  if (any(Kind::Cancelled)) {
    checkpoint_shared_sidecar(transfer.shared);
    return std::unexpected(cancelled_failure());
  }

  // The sequential download, counted with what the ranged transfer fetched.
  auto sequential_run = [&]() -> std::expected<InstallResult, ArchiveFetchError> {
    // The fallback's bytes are added to this run's fetched bytes.
    auto got = download_archive_resumable(sequential, knobs);
    if (!got) return std::unexpected(got.error());
    return InstallResult{got->staging, got->entry,           saturating_add(got->bytes, fetched),
                         true,         got->digest_verified, nullptr};
  };
  auto digest_matches = [&](const std::filesystem::path& file,
                            const ManifestEntry& e) -> std::expected<bool, ArchiveFetchError> {
    const auto digest = hash_archive_file(file);
    if (!digest) return std::unexpected(step_failure(digest.error()));
    return digest->size() == e.sha256.size() && common::iequals_ascii(*digest, e.sha256);
  };

  // With no range stopped or unranged, the followed digest and block checks are used.
  if (!any(Kind::Stopped) && !any(Kind::Unranged)) {
    const auto digest = hasher->finish();
    hasher.reset();
    // What the check found holds only for the bytes this transfer wrote and the digest vouches
    // for; any other ending drops it with the checker.
    const auto followed = checker->finish();
    checker.reset();
    if (!digest) return std::unexpected(step_failure(digest.error()));
    // Digests must match in length and case-insensitively.
    if (digest->size() == entry.sha256.size() && common::iequals_ascii(*digest, entry.sha256)) {
      Sidecar finished;
      {
        // Every segment is marked done with its full length under the lock; the copy is written
        // after it is released.
        std::lock_guard lock(transfer.shared.sidecar_lock);
        for (std::size_t i = 0; i < choice.plan.size(); ++i) {
          auto& s = transfer.shared.sidecar.segments[i];
          s.done = true;
          s.downloaded = choice.plan[i].end - choice.plan[i].start + 1;
        }
        finished = transfer.shared.sidecar;
      }
      if (auto w = sync_staging_and_write_sidecar(paths.staging, paths.sidecar, finished); !w) {
        return std::unexpected(step_failure(w.error()));
      }
      // Only with a matching digest are the checked blocks passed on.
      return InstallResult{paths.staging, entry, fetched, true, true, followed.sound};
    }
    if (choice.reused_old_staging) {
      trace_event("resume_reuse_digest_mismatch",
                  fmt::format("symbol={} discarded_bytes={}", entry.symbol, already));
    }
    ::unlink(paths.sidecar.c_str());
    // The sidecar of these ranges is removed before the sequential download runs.
    return sequential_run();
  }

  // Ranges were not usable: the sequential download goes on from the part that is complete
  // from byte 0 (and computes no digest of its own while it runs).
  hasher.reset();
  // Dropping both followers stops their threads and discards their work.
  checker.reset();
  std::uint64_t prefix = 0;
  {
    std::lock_guard lock(transfer.shared.sidecar_lock);
    // Only the part complete from byte 0 is handed on, as a whole-file sidecar ending there.
    prefix = contiguous_prefix_end(choice.plan, transfer.shared.sidecar.segments);
  }
  if (auto w = sync_staging_and_write_sidecar(paths.staging, paths.sidecar,
                                              whole_download_sidecar(bytes, entry.sha256, prefix));
      !w) {
    return std::unexpected(step_failure(w.error()));
  }
  auto first = sequential_run();
  // A failure or a self-verified download is returned as is; otherwise the file is hashed here.
  if (!first || first->digest_verified) return first;
  const auto same = digest_matches(first->staging, first->entry);
  if (!same) return std::unexpected(same.error());
  if (*same) {
    first->digest_verified = true;
    return first;
  }
  ::unlink(paths.sidecar.c_str());
  // After a mismatch the sequential download runs once more without a sidecar.
  return sequential_run();
}

}  // namespace velmora::download
