/*
 * Brings an installed archive up to the server's last day by appending only the server file's new
 * tail. It agrees with the server on a size, fetches the server's head, and then either grows a
 * copy of the installed file or falls back to a full rebuild from the server head. The tail is
 * written after the installed bytes. `seal` then points the copy's end day and block table at the
 * translated offsets and marks the sidecar done, while `seal_cancelled` trims a cancelled copy to
 * its last whole block.
 */
#include "download/update_in_place.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/head_checks.hpp"
#include "common/files.hpp"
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
using R = UpdateFallbackReason;

// Little-endian encodings of the header fields patched into the staging: le32(0x01020304) yields
// the bytes 04 03 02 01.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// A catalogue size is accepted when it lies between 1 and the archive cap and is not below
// `floor`, the installed length, because the update appends to the installed file.
bool usable_size(const ManifestEntry& e, std::uint64_t floor) {
  return e.bytes >= 1 && e.bytes <= kMaxArchiveBytes && e.bytes >= floor;
}

// A new day of the server archive with a block: its day and its server offset.
struct NewBlock {
  std::uint32_t day = 0;
  std::uint64_t offset = 0;
};

// Copies the installed archive into a fresh staging file.
std::expected<void, std::string> stage_installed_copy(const std::filesystem::path& installed,
                                                      const std::filesystem::path& staging,
                                                      const TransferKnobs& knobs) {
  auto fail = [](int e) {
    return std::unexpected(
        fmt::format("cannot stage installed archive: {}", common::os_error_text(e)));
  };
  // The staging is opened with O_EXCL, so a staging that already exists makes the copy fail; the
  // caller removes it first. Each failing step reports its own errno.
  UniqueFd in = open_for_reading(installed);
  if (!in) return fail(errno);
  UniqueFd out = open_for_writing(staging, O_CREAT | O_EXCL);
  if (!out) return fail(errno);
  std::vector<std::uint8_t> buf(1 << 20);
  // Copies 1 MiB at a time at matching offsets until pread returns 0. An interrupted read is
  // retried at the same offset, and every write goes through knobs.write.
  for (std::uint64_t at = 0;;) {
    const ssize_t n = ::pread(in.get(), buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (const int e =
            knobs.write(out.get(), std::span(buf.data(), static_cast<std::size_t>(n)), at);
        e != 0) {
      return fail(e);
    }
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Holds what the steps of one update share. `entry` and `validator` are replaced as size checks,
// retries and the tail fetch learn newer ones, so `changed` compares the final entry with the
// caller's.
struct Update {
  const TransferContext& ctx;
  const TransferKnobs& knobs;
  const archive::ArchiveHeader& installed;
  const std::uint64_t installed_len;
  ArchiveEndpoint& endpoint;
  ManifestEntry entry;
  std::optional<std::string> validator;
  StagingPaths paths;

  std::optional<ManifestEntry> changed() const { return catalogue_entry_changed(ctx.entry, entry); }
  void trace_exhausted(R reason, std::uint64_t discarded) const {
    trace_event("archive_update_exhausted",
                fmt::format("symbol={} reason={} discarded_bytes={}", entry.symbol,
                            fallback_reason_name(reason), discarded));
  }

  std::expected<std::vector<std::uint8_t>, ArchiveFetchError> server_head(std::uint32_t first_day);
  std::expected<UpdateResult, ArchiveFetchError> rebuild(R reason, std::uint64_t discarded);
  std::expected<UpdateResult, ArchiveFetchError> seal(const std::vector<NewBlock>& blocks,
                                                      std::uint32_t server_end, std::uint64_t a,
                                                      std::uint64_t fetched);
  std::expected<UpdateResult, ArchiveFetchError> seal_cancelled(const std::vector<NewBlock>& blocks,
                                                                std::uint64_t a,
                                                                std::uint64_t reached);
};

// The server head, in up to `max_attempts` attempts.
std::expected<std::vector<std::uint8_t>, ArchiveFetchError> Update::server_head(
    std::uint32_t first_day) {
  const UpdateRetryPolicy& policy = ctx.policy;
  // An ArchiveFetchError is returned at once, while a fallback reason is retried up to
  // `max_attempts`; because `attempt` starts at 1, a policy of 0 still makes one attempt. Between
  // attempts, a HEAD probe refreshes the validator and a catalogue lookup refreshes the entry and
  // its first day.
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (archive_cancel_flag().load()) return std::unexpected(cancelled_failure());
    // A first day beyond the last archive day leaves only the fixed header to request.
    const std::uint64_t end = first_day > archive::kLastArchiveDay ? archive::kHeaderSize - 1
                                                                   : server_head_end(first_day);
    auto got = fetch_archive_prefix(endpoint.client, endpoint.url, ctx.connection.credential,
                                    validator, end, entry.bytes);
    if (auto* head = std::get_if<std::vector<std::uint8_t>>(&got)) return std::move(*head);
    if (auto* refused = std::get_if<ArchiveFetchError>(&got)) return std::unexpected(*refused);
    const R reason = std::get<R>(got);
    if (attempt >= policy.max_attempts) {
      trace_exhausted(reason, 0);
      return std::unexpected(ArchiveFetchError::update_failed(reason));
    }
    trace_event("archive_update_retry",
                fmt::format("symbol={} reason={} attempt={} of={}", entry.symbol,
                            fallback_reason_name(reason), attempt, policy.max_attempts));
    if (!wait_retry_delay(policy, attempt)) return std::unexpected(cancelled_failure());
    if (const auto probed =
            probe_archive_head_request(endpoint.client, endpoint.url, ctx.connection.credential)) {
      validator = probed->validator;
    }
    if (auto fresh = find_manifest_entry(endpoint.client, ctx.connection.base,
                                         ctx.connection.credential, entry.symbol)) {
      // A refreshed entry smaller than the installed file cannot be appended to, so retries end
      // here with the current reason.
      if (!usable_size(*fresh, installed_len)) {
        trace_exhausted(reason, 0);
        return std::unexpected(ArchiveFetchError::update_failed(reason));
      }
      entry = std::move(*fresh);
      if (const auto day = parse_catalog_day(entry.first_day)) first_day = *day;
    }
  }
}

std::expected<UpdateResult, ArchiveFetchError> Update::rebuild(R reason, std::uint64_t discarded) {
  const TransferContext current{ctx.connection, entry,      ctx.folder, ctx.archive_path,
                                ctx.reporter,   ctx.policy, ctx.http};
  auto staged = rebuild_from_server_head(current, knobs, installed.start_day);
  if (!staged) return std::unexpected(staged.error());
  // Only the structure is checked, with no digest. A failure is traced as a fallback and returned
  // as a step failure.
  if (auto ok = verify_archive_file(staged->staging, std::nullopt); !ok) {
    trace_event("archive_update_fallback",
                fmt::format("symbol={} reason={} discarded_bytes={}", entry.symbol,
                            fallback_reason_name(reason), discarded));
    return std::unexpected(step_failure(ok.error()));
  }
  return UpdateResult{staged->staging, changed(), reason, discarded, staged->fetched_bytes};
}

std::expected<UpdateResult, ArchiveFetchError> Update::seal(const std::vector<NewBlock>& blocks,
                                                            std::uint32_t server_end,
                                                            std::uint64_t a,
                                                            std::uint64_t fetched) {
  // Example: installed_len 1000 and a tail from server offset a = 5000 of an 8000-byte file give
  // 1000 + 3000 = 4000 bytes.
  const std::uint64_t final_len = installed_len + (entry.bytes - a);
  {
    UniqueFd fd = open_for_writing(paths.staging);
    if (!fd) {
      return std::unexpected(step_failure(
          fmt::format("cannot open staging file for writing: {}", common::os_error_text(errno))));
    }
    // The end day goes at offset 8, and each day's 8-byte slot goes at 20 plus 8 per day from the
    // installed start day. In the example, a server block at 6000 lands at 6000 - 5000 + 1000 =
    // 2000.
    if (const int e = pwrite_all(fd.get(), le32(server_end), 8); e != 0) {
      return std::unexpected(
          step_failure(fmt::format("cannot rewrite staging header: {}", common::os_error_text(e))));
    }
    for (const NewBlock& b : blocks) {
      const std::uint64_t slot = 20 + 8 * std::uint64_t{b.day - installed.start_day};
      if (const int e = pwrite_all(fd.get(), le64(b.offset - a + installed_len), slot); e != 0) {
        return std::unexpected(step_failure(
            fmt::format("cannot rewrite staging table: {}", common::os_error_text(e))));
      }
    }
    // Header and table are synced before the sidecar is marked done, so a done sidecar only ever
    // follows a header that already names the new days.
    if (::fsync(fd.get()) != 0) {
      return std::unexpected(
          step_failure(fmt::format("cannot sync staging file: {}", common::os_error_text(errno))));
    }
  }
  Sidecar done = region_sidecar(final_len, entry.sha256, installed.start_day, final_len);
  done.segments[0].done = true;
  if (auto w = sync_staging_and_write_sidecar(paths.staging, paths.sidecar, done); !w) {
    return std::unexpected(step_failure(w.error()));
  }
  // A staging that fails the check is removed and, unless the cancel flag is up, replaced by a
  // full rebuild that counts every fetched byte as discarded.
  if (verify_archive_file(paths.staging, std::nullopt)) {
    return UpdateResult{paths.staging, changed(), std::nullopt, 0, fetched};
  }
  remove_staging_files(paths.staging, paths.sidecar);
  if (archive_cancel_flag().load()) return std::unexpected(cancelled_failure());
  return rebuild(R::StructureVerifyFailed, fetched);
}

std::expected<UpdateResult, ArchiveFetchError> Update::seal_cancelled(
    const std::vector<NewBlock>& blocks, std::uint64_t a, std::uint64_t reached) {
  // The last new day whose block arrived whole.
  std::optional<std::size_t> last;
  // A block ends where the next one starts, or at the server file's end for the last block; since
  // offsets ascend, the last index that fits wins. With seal's figures, blocks at 5000 and 6000
  // end at 2000 and 4000, so reached = 3000 keeps only the first.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint64_t next = i + 1 < blocks.size() ? blocks[i + 1].offset : entry.bytes;
    if (next - a + installed_len <= reached) last = i;
  }
  // Not even the first new block is whole, so nothing is kept.
  if (!last) {
    remove_staging_files(paths.staging, paths.sidecar);
    return std::unexpected(cancelled_failure());
  }
  const std::uint32_t day = blocks[*last].day;
  const std::uint64_t end =
      (*last + 1 < blocks.size() ? blocks[*last + 1].offset : entry.bytes) - a + installed_len;
  {
    UniqueFd fd = open_for_writing(paths.staging);
    if (!fd) {
      return std::unexpected(step_failure(
          fmt::format("cannot open staging file for sealing: {}", common::os_error_text(errno))));
    }
    // The staging becomes a complete archive ending at `day`: the end day, the slots of the kept
    // blocks, and a length cut at that block's end.
    if (const int e = pwrite_all(fd.get(), le32(day), 8); e != 0) {
      return std::unexpected(step_failure(
          fmt::format("cannot seal the staging header: {}", common::os_error_text(e))));
    }
    for (std::size_t i = 0; i <= *last; ++i) {
      const std::uint64_t slot = 20 + 8 * std::uint64_t{blocks[i].day - installed.start_day};
      if (const int e = pwrite_all(fd.get(), le64(blocks[i].offset - a + installed_len), slot);
          e != 0) {
        return std::unexpected(step_failure(
            fmt::format("cannot rewrite the staging table: {}", common::os_error_text(e))));
      }
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) {
      return std::unexpected(
          step_failure(fmt::format("cannot truncate the staging to the last complete block: {}",
                                   common::os_error_text(errno))));
    }
    if (::fsync(fd.get()) != 0) {
      return std::unexpected(step_failure(
          fmt::format("cannot sync the sealed staging: {}", common::os_error_text(errno))));
    }
  }
  // The sidecar takes the sealed length and is not marked done; the caller still receives the
  // cancel failure.
  const Sidecar kept = region_sidecar(end, entry.sha256, installed.start_day, end);
  if (auto w = sync_staging_and_write_sidecar(paths.staging, paths.sidecar, kept); !w) {
    return std::unexpected(step_failure(w.error()));
  }
  return std::unexpected(cancelled_failure());
}

}  // namespace

std::expected<UpdateResult, ArchiveFetchError> update_archive_in_place(
    const TransferContext& ctx, const TransferKnobs& knobs, const archive::ArchiveHeader& installed,
    std::uint64_t installed_len) {
  auto endpoint = open_archive_endpoint(ctx);
  if (!endpoint) return std::unexpected(endpoint.error());
  Update u{ctx,       knobs,     installed,    installed_len,
           *endpoint, ctx.entry, std::nullopt, staging_paths(ctx.folder, ctx.entry.symbol)};

  // 1. A size the server and the catalogue agree on, never below the installed file's.
  const auto probed =
      probe_archive_head_request(endpoint->client, endpoint->url, ctx.connection.credential);
  const auto size =
      confirm_server_size(endpoint->client, endpoint->url, ctx.connection, u.entry,
                          probed.value_or(ArchiveHeadInfo{}), installed_len, ctx.policy);
  // The validator comes from the size check's head whatever the outcome, and it accompanies the
  // later head and tail requests. When the HEAD probe failed, an empty ArchiveHeadInfo was passed.
  u.validator = size.head.validator;
  switch (size.kind) {
    case ServerSizeCheckKind::Unchanged:
      break;
    case ServerSizeCheckKind::Refreshed:
      u.entry = *size.entry;
      break;
    case ServerSizeCheckKind::Exhausted:
      u.trace_exhausted(R::ServerError, 0);
      return std::unexpected(ArchiveFetchError::update_failed(R::ServerError));
    case ServerSizeCheckKind::Cancelled:
      return std::unexpected(cancelled_failure());
  }

  // 2-3. The server's head.
  if (auto ok = check_archive_entry_size(u.entry); !ok) return std::unexpected(ok.error());
  const auto first_day = parse_catalog_day(u.entry.first_day);
  if (!first_day) {
    return std::unexpected(
        step_failure("manifest first_day missing: start-year install requires manifest first day"));
  }
  const auto head = u.server_head(*first_day);
  if (!head) return std::unexpected(head.error());

  // 4. The server archive must still hold every installed day.
  const auto server = archive::parse_archive_head(*head);
  if (!server) return std::unexpected(step_failure(server.error()));
  const std::uint32_t s = installed.start_day;
  const std::uint32_t e = installed.end_day;
  const std::uint32_t server_end = server->end_day;
  // Checked before any staging is touched, so a shorter server span leaves the installed file and
  // any earlier staging as they were.
  if (server_end < e) {
    return std::unexpected(step_failure(
        "the server archive no longer covers the installed file's span; nothing was changed"));
  }

  // 5. Can the installed file simply grow?
  const bool usable = installed.magic == archive::kArchiveMagic &&
                      installed.version == archive::kArchiveVersion && s >= 1 &&
                      s <= archive::kLastArchiveDay && s <= e && e <= archive::kLastArchiveDay;
  // Appending needs a known magic and version, a day range within the archive's days, an installed
  // file at least as long as the reserved head for its start day, and a server file no shorter
  // than the installed one.
  const bool appendable =
      usable && installed_len >= archive::reserved_head_len(s) && u.entry.bytes >= installed_len;
  if (!appendable) {
    if (archive_cancel_flag().load()) return std::unexpected(cancelled_failure());
    return u.rebuild(usable ? R::LayoutNotAppendable : R::LocalHeaderUnusable, 0);
  }

  // 6. The new days that have a block, and the first of them.
  std::vector<NewBlock> blocks;
  // Days without a block have offset 0 and are skipped. Offsets must rise strictly, because a
  // block's end is taken as the next block's start.
  for (std::uint32_t d = e + 1; d <= server_end; ++d) {
    const auto v = archive::archive_day_offset(*head, server->start_day, d);
    if (!v) return std::unexpected(step_failure(v.error()));
    if (*v == 0) continue;
    if (!blocks.empty() && *v <= blocks.back().offset) {
      return std::unexpected(step_failure(
          fmt::format("archive: block offsets are not strictly ascending at day {}", d)));
    }
    blocks.push_back(NewBlock{d, *v});
  }
  // No new day has a block, so nothing is staged or fetched; only a possibly changed entry is
  // reported.
  if (blocks.empty()) return UpdateResult{std::nullopt, u.changed(), std::nullopt, 0, 0};
  const std::uint64_t a = blocks.front().offset;
  // The tail must start past the fetched head and inside the server file; otherwise the unsigned
  // entry.bytes - a would be empty or would wrap.
  if (a < head->size() || a >= u.entry.bytes) {
    return std::unexpected(step_failure(fmt::format(
        "archive: day {} block offset lies outside the server archive", blocks.front().day)));
  }

  // 7. A copy of the installed archive, room for the tail.
  const std::uint64_t final_len = installed_len + (u.entry.bytes - a);
  // Allocated blocks of a leftover staging reduce the space needed, because the removal below
  // frees them; holes do not count as held.
  const std::uint64_t held = staging_allocated(u.paths.staging);
  if (auto room = check_transfer_space(knobs, ctx.folder, final_len > held ? final_len - held : 0);
      !room) {
    return std::unexpected(step_failure(room.error()));
  }
  remove_staging_files(u.paths.staging, u.paths.sidecar);
  if (auto copied = stage_installed_copy(ctx.archive_path, u.paths.staging, knobs); !copied) {
    return std::unexpected(step_failure(copied.error()));
  }

  // 8. The tail.
  UpdateAttemptState state;
  state.entry = u.entry;
  state.staging = u.paths.staging;
  state.staging_len = final_len;
  state.validator = u.validator;
  state.min_bytes = installed_len;
  state.free_space = knobs.free_space;
  TransferProgress progress;
  progress.started = Clock::now();
  const auto got = fetch_update_tail(endpoint->client, endpoint->url, ctx.connection, state, a,
                                     installed_len, progress, ctx.reporter, ctx.policy, knobs);
  u.entry = state.entry;
  u.validator = state.validator;
  if (std::holds_alternative<RangeCancelled>(got)) {
    return u.seal_cancelled(blocks, a, progress.position);
  }
  if (const auto* refused = std::get_if<ArchiveFetchError>(&got)) {
    // An exhausted update keeps its staging and returns its reason. Any other refusal removes the
    // staging first, then gives way to a raised cancel flag.
    if (refused->kind == ArchiveFetchError::Kind::UpdateFailed) return std::unexpected(*refused);
    remove_staging_files(u.paths.staging, u.paths.sidecar);
    if (archive_cancel_flag().load()) return std::unexpected(cancelled_failure());
    return std::unexpected(*refused);
  }
  // 9-10. Sealed and checked.
  return u.seal(blocks, server_end, a, head->size() + progress.fetched);
}

// Maps a stored reason code to its name together with the discarded count; an unknown code yields
// none.
std::optional<FallbackReport> fallback_reason_name(std::uint8_t code, std::uint64_t discarded) {
  const auto reason = fallback_reason_of_code(code);
  if (!reason) return std::nullopt;
  return FallbackReport{fallback_reason_name(*reason), discarded};
}

}  // namespace velmora::download
