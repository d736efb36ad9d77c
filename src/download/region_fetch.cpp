/*
 * Stages a partial archive for a plan by one of two routes that share a `RegionJob`: a seeded
 * rebuild that reuses the installed archive's blocks, or a plain ranged download of the payload.
 * `fetch_archive_region` opens the endpoint and probes for an If-Range validator. It returns
 * `AlreadyCovered` when the installed header already reaches the plan's day, then checks disk
 * space and rebases the server head. Next it tries `plan_seed` and `fetch_seeded_rebuild`; only an
 * `Other` failure removes the staging files and hands over to `stage_plain`. Both routes
 * preallocate and sync the staging file before they record progress in a one-segment sidecar,
 * which later calls use to resume or to return at once.
 */
#include "download/region_fetch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "download/bookkeeping.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/range_fetch.hpp"
#include "download/staging_writers.hpp"
#include "download/transfer_common.hpp"
#include "download/verify.hpp"

namespace velmora::download {

namespace {

using Clock = std::chrono::steady_clock;

// Why a seeded rebuild failed. Failures about the disk, a cancel or a refusal of the server
// are the region fetch's answer; after any other the plain payload request follows.
struct SeedFailure {
  // `Disk`, `Cancelled` and `Refusal` end the whole region fetch with the wrapped error; `Other`
  // makes `fetch_archive_region` remove the staging files and run the plain staging from scratch.
  enum class Kind : std::uint8_t { Disk, Cancelled, Refusal, Other };
  Kind kind = Kind::Other;
  ArchiveFetchError error;
};

// The kind defaults to `Other`, so a failure built without a kind always leads to the plain
// fallback.
SeedFailure seed_failure(std::string text, SeedFailure::Kind kind = SeedFailure::Kind::Other) {
  return SeedFailure{kind, ArchiveFetchError::other(std::move(text))};
}

// `what` is a runtime format string whose single `{}` receives the OS error text; a disk-full
// errno is classed `Disk` so the region fetch stops instead of falling back.
SeedFailure seed_io(std::string_view what, int err) {
  return seed_failure(fmt::format(fmt::runtime(what), common::os_error_text(err)),
                      is_disk_full_error(err) ? SeedFailure::Kind::Disk : SeedFailure::Kind::Other);
}

// These three kinds come from HTTP 401, 403 and 429 (see `map_archive_http_failure`); during a
// seeded rebuild they end the fetch rather than trigger the fallback.
bool is_refusal(const ArchiveFetchError& e) {
  return e.kind == ArchiveFetchError::Kind::CredentialRejected ||
         e.kind == ArchiveFetchError::Kind::AccessDenied ||
         e.kind == ArchiveFetchError::Kind::RateLimited;
}

// What both roads of a region staging share.
struct RegionJob {
  const TransferContext& ctx;
  const TransferKnobs& knobs;
  ArchiveEndpoint& endpoint;
  // The If-Range validator from the HEAD probe; it is empty when the probe failed or found no
  // usable validator, and requests then go out without If-Range.
  std::optional<std::string> validator;
  // The server head exactly as fetched; its size, not the rebased head's, is counted in the
  // fetched bytes.
  std::span<const std::uint8_t> server_head;
  const archive::StagingPlan& plan;
  // Holds the rebased head bytes used for every head write in this file.
  std::vector<std::uint8_t> head_bytes;  // the server head rebased to the plan
  StagingPaths paths;

  // The rebased head's length is also the staging offset where the payload begins, which is why
  // positions are shifted by it before they are mapped to server offsets.
  std::uint64_t head_size() const { return head_bytes.size(); }
  std::uint64_t staged() const { return plan.staged_len; }
  // The bytes a plain staging takes from the server: the head and the payload.
  std::uint64_t plain_fetched() const {
    const std::uint64_t bytes = ctx.entry.bytes;
    return server_head.size() +
           (bytes < plan.first_block_offset ? 0 : bytes - plan.first_block_offset);
  }
  // Every sidecar write in this file goes through here, so the staging file is handed over
  // together with each sidecar record.
  std::expected<void, std::string> persist(const Sidecar& sidecar) const {
    return sync_staging_and_write_sidecar(paths.staging, paths.sidecar, sidecar);
  }
};

// Reads `bytes` of a file from its start (the installed archive's head and day table).
std::optional<std::vector<std::uint8_t>> read_prefix(const std::filesystem::path& path,
                                                     std::uint64_t bytes) {
  // A missing file, or one shorter than `bytes` (where `pread_exact` returns non-zero), gives
  // nullopt.
  UniqueFd fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> out(bytes);
  if (pread_exact(fd.get(), out, 0) != 0) return std::nullopt;
  return out;
}

// The seeded rebuild: the rebased head, the installed blocks copied into place from disk, and
// only the server region before the installed start fetched.
std::expected<StagedRegion, SeedFailure> fetch_seeded_rebuild(
    const RegionJob& job, const archive::SeededRebuildPlan& rebuild,
    const std::filesystem::path& installed, const InstalledSnapshot& snapshot) {
  const auto& paths = job.paths;
  const std::uint64_t staged = job.staged();
  // The head and every installed block go in first, every time: they are cheap local copies.
  {
    // Creates the file if needed and preallocates the full staged length, so later positional
    // writes for the copied blocks and the region all land inside it.
    UniqueFd fd = open_for_writing(paths.staging, O_CREAT);
    if (!fd) return std::unexpected(seed_io("cannot open staging file: {}", errno));
    if (const int e = preallocate_staging(fd.get(), staged); e != 0) {
      return std::unexpected(seed_io("cannot pre-allocate staging file: {}", e));
    }
    if (const int e = job.knobs.write(fd.get(), job.head_bytes, 0); e != 0) {
      return std::unexpected(seed_io("write head: {}", e));
    }
    // The head is synced before the blocks are copied.
    if (::fsync(fd.get()) != 0) return std::unexpected(seed_io("sync: {}", errno));
  }
  {
    // Opened without O_CREAT: the block above has just created the file.
    UniqueFd out = open_for_writing(paths.staging);
    if (!out) return std::unexpected(seed_io("cannot open staging file for copy: {}", errno));
    // A copy failure keeps its disk-full flag as the `Disk` kind; any other copy failure is
    // `Other` and leads to the plain fallback.
    if (auto copied = detail::copy_local_blocks(installed, out.get(), rebuild.copies,
                                                snapshot.length, job.knobs);
        !copied) {
      return std::unexpected(seed_failure(copied.error().text, copied.error().disk
                                                                   ? SeedFailure::Kind::Disk
                                                                   : SeedFailure::Kind::Other));
    }
    if (::fsync(out.get()) != 0) return std::unexpected(seed_io("sync copy: {}", errno));
  }

  // The bounds are inclusive: first 100 and last 199 give 100 bytes. A last below the first means
  // there is no server region to fetch.
  const std::uint64_t region_len = rebuild.region_last >= rebuild.region_first
                                       ? rebuild.region_last - rebuild.region_first + 1
                                       : 0;
  const std::uint64_t fetched = job.server_head.size() + region_len;
  const auto found = read_download_sidecar(paths.sidecar);
  const std::uint64_t staging_len = staging_length(paths.staging);
  // A sidecar is reused only if it describes this exact rebuild: same staged length, digest
  // compared without case, start day, the installed file's length and mtime, and one segment. Any
  // change to the installed archive therefore discards earlier progress.
  const bool matches = found && found->bytes == staged &&
                       common::iequals_ascii(found->sha256, job.plan.server_sha256) &&
                       found->start_day == job.plan.start_day &&
                       found->local_len == snapshot.length &&
                       found->local_mtime == snapshot.mtime && found->segments.size() == 1;
  // Already finished: the installed archive is checked again, because its blocks sit in the
  // staging file, before the staged region is returned without any network traffic.
  if (matches && found->segments[0].done && staging_len == staged) {
    if (auto same = recheck_installed_archive(installed, snapshot.length, snapshot.mtime); !same) {
      return std::unexpected(seed_failure(same.error()));
    }
    return StagedRegion{paths.staging, job.plan, found->fetched_bytes.value_or(fetched)};
  }
  Sidecar sidecar;
  // A default segment stands in when there is no match; it is only read when `matches` holds.
  const auto& seg = matches ? found->segments[0] : SegmentState{};
  // Resume only from a partial segment that lies past the head and inside a full-length staging
  // file. Otherwise a fresh sidecar is built and persisted before any network use.
  if (matches && !seg.done && staging_len == staged && seg.downloaded > job.head_size() &&
      seg.downloaded <= staging_len) {
    sidecar = *found;
  } else {
    sidecar = seeded_rebuild_sidecar(staged, job.plan.server_sha256, job.plan.start_day,
                                     job.head_size(), snapshot, fetched);
    if (auto w = job.persist(sidecar); !w) return std::unexpected(seed_failure(w.error()));
  }
  // Writes the sidecar before a failure is reported. If that write fails, its error replaces the
  // failure, and the kind becomes `Other`.
  auto persisted = [&](SeedFailure failure) {
    if (auto w = job.persist(sidecar); !w) return seed_failure(w.error());
    return failure;
  };

  // Nothing is fetched when the region is empty or the sidecar already counts every staged byte.
  if (region_len > 0 && sidecar.segments[0].downloaded < staged) {
    if (archive_cancel_flag().load()) {
      return std::unexpected(persisted(seed_failure(kCancelledText, SeedFailure::Kind::Cancelled)));
    }
    // The region is always fetched whole, so progress counts from zero.
    TransferProgress progress;
    progress.total = region_len;
    progress.started = Clock::now();
    // The region's server bounds, the head size, the entry's total length and the staged length
    // are all passed to `fetch_byte_range`, which writes into the staging file.
    const UpdateRange range{rebuild.region_first, rebuild.region_last, job.head_size(),
                            job.ctx.entry.bytes, staged};
    const auto got = fetch_byte_range(job.endpoint.client, job.endpoint.url,
                                      job.ctx.connection.credential, job.validator, range,
                                      paths.staging, progress, job.ctx.reporter, job.knobs);
    // The position is recorded before the outcome is examined, so a cancelled fetch persists how
    // far it got.
    sidecar.segments[0].downloaded = progress.position;
    if (std::holds_alternative<RangeCancelled>(got)) {
      return std::unexpected(persisted(seed_failure(kCancelledText, SeedFailure::Kind::Cancelled)));
    }
    // A fallback reason removes both files and is `Other`, so the plain staging starts from
    // nothing.
    if (std::holds_alternative<UpdateFallbackReason>(got)) {
      remove_staging_files(paths.staging, paths.sidecar);
      return std::unexpected(seed_failure("archive region fetch abandoned"));
    }
    // Server errors also remove both files. Only refusals end the fetch; any other error falls
    // back.
    if (const auto* refused = std::get_if<ArchiveFetchError>(&got)) {
      remove_staging_files(paths.staging, paths.sidecar);
      return std::unexpected(SeedFailure{
          is_refusal(*refused) ? SeedFailure::Kind::Refusal : SeedFailure::Kind::Other, *refused});
    }
  }
  // Reached after a successful fetch or when nothing had to be fetched; either way the segment is
  // complete.
  sidecar.segments[0].downloaded = staged;
  sidecar.segments[0].done = true;
  // The installed file must still have the snapshot's length and mtime after the copies; if not,
  // the failure is `Other`, and the caller then discards this staging.
  if (auto same = recheck_installed_archive(installed, snapshot.length, snapshot.mtime); !same) {
    return std::unexpected(seed_failure(same.error()));
  }
  if (auto w = job.persist(sidecar); !w) return std::unexpected(seed_failure(w.error()));
  return StagedRegion{paths.staging, job.plan, sidecar.fetched_bytes.value_or(fetched)};
}

// Whether a seeded rebuild applies, and its plan; none when it does not (the plain payload
// request then stages the plan).
struct SeedPlan {
  archive::SeededRebuildPlan rebuild;
  InstalledSnapshot snapshot;
};
// Each unmet condition gives nullopt: a missing or too-short file, a bad header, a server head
// that will not parse or ends on another day, an installed start not after the plan's, a short or
// inconsistent container, an unreadable head, or a plan the planner rejects.
std::optional<SeedPlan> plan_seed(const RegionJob& job, const std::filesystem::path& installed) {
  const auto snapshot = installed_snapshot(installed);
  if (!snapshot || snapshot->length < archive::kHeaderSize) return std::nullopt;
  const auto header = read_archive_header_file(installed);
  // The same header checks `fetch_archive_region` applies before it answers `AlreadyCovered`.
  if (!header || header->magic != archive::kArchiveMagic ||
      header->version != archive::kArchiveVersion || header->start_day < 1 ||
      header->start_day > archive::kLastArchiveDay) {
    return std::nullopt;
  }
  const auto server = archive::parse_archive_head(job.server_head);
  if (!server || header->end_day != server->end_day) return std::nullopt;
  // Seeding only helps when the installed archive starts later than the plan, since the server
  // supplies the earlier days.
  if (job.plan.start_day >= header->start_day) return std::nullopt;
  // The reserved head length depends on the installed start day; a file shorter than that cannot
  // hold its own head and table.
  const std::uint64_t local_head = archive::reserved_head_len(header->start_day);
  if (snapshot->length < local_head) return std::nullopt;
  if (!check_archive_container(installed, header->start_day, header->end_day)) return std::nullopt;
  // Only the head is read: the blocks are copied from the file later, piece by piece, however
  // large the archive is.
  const auto head = read_prefix(installed, local_head);
  if (!head) return std::nullopt;
  const archive::ManifestFacts facts{job.ctx.entry.first_day, job.ctx.entry.bytes,
                                     job.ctx.entry.sha256};
  // The planner receives the installed head, the server head, the catalogue facts, the plan and
  // the installed length, and yields the block copies and the server region.
  auto rebuild =
      archive::plan_seeded_rebuild(*head, job.server_head, facts, job.plan, snapshot->length);
  if (!rebuild) return std::nullopt;
  return SeedPlan{std::move(*rebuild), *snapshot};
}

// The plain staging: the head, then the payload with one Range request from the position the
// sidecar records.
std::expected<RegionResult, ArchiveFetchError> stage_plain(const RegionJob& job) {
  const auto& paths = job.paths;
  const auto& entry = job.ctx.entry;
  const std::uint64_t staged = job.staged();
  const std::uint64_t head_size = job.head_size();

  // The staging length and the sidecar are read first; the sidecar is trusted only if it names
  // this plan with a single segment spanning [0, staged).
  const std::uint64_t staging_len = staging_length(paths.staging);
  const auto found = read_download_sidecar(paths.sidecar);
  Sidecar sidecar = region_sidecar(staged, job.plan.server_sha256, job.plan.start_day, head_size);
  if (found && found->bytes == staged &&
      common::iequals_ascii(found->sha256, job.plan.server_sha256) &&
      found->start_day == job.plan.start_day && found->segments.size() == 1 &&
      found->segments[0].start == 0 && found->segments[0].end == staged) {
    const SegmentState& seg = found->segments[0];
    // Fully staged by an earlier call: it returns at once, using the recorded fetched bytes when
    // present.
    if (staging_len == staged && seg.done) {
      return StagedRegion{paths.staging, job.plan,
                          found->fetched_bytes.value_or(job.plain_fetched())};
    }
    // Progress is discarded when the file length is wrong or the count lies outside [head, staging
    // length]. Example: 500 bytes recorded with a 600-byte head restarts.
    const bool unusable = staging_len != staged || seg.downloaded > staging_len ||
                          seg.downloaded > staged || seg.downloaded < head_size || seg.done;
    if (!unusable) sidecar = *found;
  }

  // With no payload byte recorded, the file is rebuilt from the head: created, preallocated, head
  // written and synced, then a fresh sidecar is persisted.
  if (sidecar.segments[0].downloaded <= head_size) {
    UniqueFd fd = open_for_writing(paths.staging, O_CREAT);
    if (!fd)
      return std::unexpected(
          step_failure(fmt::format("cannot open staging file: {}", common::os_error_text(errno))));
    if (const int e = preallocate_staging(fd.get(), staged); e != 0) {
      return std::unexpected(step_failure(
          fmt::format("cannot pre-allocate staging file: {}", common::os_error_text(e))));
    }
    if (const int e = job.knobs.write(fd.get(), job.head_bytes, 0); e != 0) {
      return std::unexpected(
          step_failure(fmt::format("cannot write staging head: {}", common::os_error_text(e))));
    }
    if (::fsync(fd.get()) != 0) {
      return std::unexpected(
          step_failure(fmt::format("cannot sync staging file: {}", common::os_error_text(errno))));
    }
    fd.reset();
    sidecar = region_sidecar(staged, job.plan.server_sha256, job.plan.start_day, head_size);
    if (auto w = job.persist(sidecar); !w) return std::unexpected(step_failure(w.error()));
  }

  // A failure after bytes may have moved: the sidecar records them first, and its own failure
  // is the one reported.
  auto persisted = [&](std::string text) {
    if (auto w = job.persist(sidecar); !w) return step_failure(w.error());
    return step_failure(std::move(text));
  };
  // The same cancel flag is checked before the request and passed to the HTTP client through
  // `req.cancel`.
  auto& cancel = archive_cancel_flag();
  const std::uint64_t position = sidecar.segments[0].downloaded;
  const auto started = Clock::now();
  if (position < staged) {
    if (cancel.load()) return std::unexpected(persisted(kCancelledText));
    // Maps a staging position to a server offset. Example: head 600, first block at 4,000,
    // position 1,600 gives first = 5,000; `last` is always the server file's final byte.
    const std::uint64_t first = job.plan.first_block_offset + (position - head_size);
    const std::uint64_t last = entry.bytes - 1;
    HttpRequest req;
    req.url = job.endpoint.url;
    req.headers.add("authorization", bearer_header_value(job.ctx.connection.credential));
    req.headers.add("range", fmt::format("bytes={}-{}", first, last));
    // With If-Range, a changed server file returns 200 instead of 206, and that is treated below
    // as a contradiction.
    if (job.validator) req.headers.add("if-range", *job.validator);
    req.cancel = &cancel;

    std::optional<ArchiveFetchError> decided;
    bool contradicted = false;  // an answer to another request: both files go
    UniqueFd file;
    std::optional<StagingBodyWriter> writer;
    ResponseReader reader;
    reader.head = [&](const ResponseHead& head) {
      const int s = head.status;
      // Refusals keep the staged bytes, since they say nothing about their validity.
      if (s == 401 || s == 403 || s == 429) {
        decided = map_archive_http_failure(s, head.headers);
        return false;
      }
      if (s != 206) {
        if (s >= 500) {
          // A server in trouble says nothing about the bytes already staged: keep them.
          decided = map_archive_http_failure(s, head.headers);
        } else {
          // Any other non-206 status below 500, such as 200 with the whole file, cannot be
          // appended at this position, so both files are removed after `send`.
          contradicted = true;
          decided = step_failure(fmt::format(
              "archive region fetch abandoned: server answered HTTP {} to the payload Range", s));
        }
        return false;
      }
      const auto cr = parse_content_range(head.headers);
      // The Content-Range must name exactly the requested first and last byte and the entry's
      // total length.
      if (!cr || cr->start != first || cr->end != last || cr->total != entry.bytes) {
        contradicted = true;
        decided = step_failure(
            "archive region fetch abandoned: Content-Range does not name the requested payload "
            "range");
        return false;
      }
      // The staging file is opened only after the head has been accepted, so a refused answer
      // never touches it.
      file = open_for_writing(paths.staging);
      if (!file) {
        decided = step_failure(
            fmt::format("cannot open staging file for writing: {}", common::os_error_text(errno)));
        return false;
      }
      // The writer gets segment index 0, the start position and the staged length, and it updates
      // `sidecar` through the pointer while bytes arrive.
      writer.emplace(StagingBodyWriter::Target{file.get(), paths.staging, paths.sidecar, &sidecar,
                                               0, position, staged, &job.ctx.reporter, started},
                     job.knobs);
      return true;
    };
    reader.body = [&](std::span<const std::uint8_t> piece) { return writer->write(piece); };
    const auto ex = job.endpoint.client.send(req, reader);
    // A transport error counts as a cancel when the flag is set; otherwise it is returned without
    // persisting the sidecar.
    if (!ex) {
      if (cancel.load()) return std::unexpected(persisted(kCancelledText));
      return std::unexpected(
          step_failure(fmt::format("archive region request failed: {}", ex.error())));
    }
    // A failure decided from the head moved no bytes; only a contradiction removes the files, so
    // any other decided failure leaves them for a later resume.
    if (decided) {
      if (contradicted) remove_staging_files(paths.staging, paths.sidecar);
      return std::unexpected(*decided);
    }
    file.reset();
    const std::uint64_t reached = writer->position();
    sidecar.segments[0].downloaded = reached;
    // More bytes than the staged length discard both files.
    if (writer->overrun()) {
      remove_staging_files(paths.staging, paths.sidecar);
      return std::unexpected(step_failure(overrun_removed_text(entry.bytes)));
    }
    if (const auto& f = writer->failure()) {
      if (f->kind == StagingFailure::Kind::Cancelled || cancel.load()) {
        return std::unexpected(persisted(kCancelledText));
      }
      return std::unexpected(persisted(fmt::format("archive region transfer failed: {}", f->text)));
    }
    if (ex->end == BodyEnd::Cancelled) return std::unexpected(persisted(kCancelledText));
    // A failed body that is only short falls through to the length check and is reported as an
    // early end.
    if (ex->end == BodyEnd::Failed && !ex->short_body) {
      return std::unexpected(
          persisted(fmt::format("archive region transfer failed: {}", ex->error)));
    }
    if (reached < staged) {
      return std::unexpected(
          persisted(fmt::format("transfer ended early: {} of {} bytes", reached, staged)));
    }
  }

  sidecar.segments[0].downloaded = staged;
  sidecar.segments[0].done = true;
  // The fetched count is the full plain figure even when this call resumed halfway.
  sidecar.fetched_bytes = job.plain_fetched();
  if (auto w = job.persist(sidecar); !w) return std::unexpected(step_failure(w.error()));
  return StagedRegion{paths.staging, job.plan, job.plain_fetched()};
}

}  // namespace

namespace detail {

std::expected<void, CopyFailure> copy_local_blocks(const std::filesystem::path& installed,
                                                   int out_fd,
                                                   std::span<const archive::BlockCopy> copies,
                                                   std::uint64_t installed_len,
                                                   const TransferKnobs& knobs) {
  // Copies through one reused buffer of at most 1 MiB: a 2.5 MiB block moves as 1, 1 and 0.5 MiB.
  constexpr std::size_t kPiece = 1 << 20;
  UniqueFd in = open_for_reading(installed);
  if (!in)
    return std::unexpected(
        CopyFailure{fmt::format("copy local block: {}", common::os_error_text(errno))});
  std::vector<std::uint8_t> buf;
  for (const auto& c : copies) {
    // The check is written as `length > len - offset` so that offset + length cannot wrap around.
    if (c.source_offset > installed_len || c.length > installed_len - c.source_offset) {
      return std::unexpected(CopyFailure{"local block extent outside the file"});
    }
    for (std::uint64_t done = 0; done < c.length;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, c.length - done));
      buf.resize(n);
      // Per `pread_exact`'s results here: negative means the file ended early, positive is an
      // errno value.
      const int r = pread_exact(in.get(), buf, c.source_offset + done);
      // The file shrank since it was measured: its blocks are no longer where the plan says.
      if (r < 0) return std::unexpected(CopyFailure{"local block extent outside the file"});
      if (r > 0)
        return std::unexpected(
            CopyFailure{fmt::format("copy local block: {}", common::os_error_text(r))});
      // Only a write failure carries the disk-full flag; read failures never do.
      if (const int e = knobs.write(out_fd, buf, c.target_offset + done); e != 0) {
        return std::unexpected(CopyFailure{
            fmt::format("copy local block: {}", common::os_error_text(e)), is_disk_full_error(e)});
      }
      done += n;
    }
  }
  return {};
}

}  // namespace detail

std::expected<RegionResult, ArchiveFetchError> fetch_archive_region(
    const TransferContext& ctx, const TransferKnobs& knobs,
    std::span<const std::uint8_t> server_head, const archive::StagingPlan& plan,
    const std::optional<std::filesystem::path>& installed_path) {
  auto endpoint = open_archive_endpoint(ctx);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::optional<std::string> validator;
  // A failed probe just leaves the validator empty; the fetch goes ahead without If-Range.
  if (const auto probed =
          probe_archive_head_request(endpoint->client, endpoint->url, ctx.connection.credential)) {
    validator = probed->validator;
  }

  // An installed archive that already starts on or before the plan's day needs nothing.
  if (installed_path) {
    // Only a regular file with a valid header can answer `AlreadyCovered`. A failed stat or a bad
    // header falls through to staging, and nothing is written before that point.
    struct stat st {};
    if (::stat(installed_path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const auto h = read_archive_header_file(*installed_path);
      if (h && h->magic == archive::kArchiveMagic && h->version == archive::kArchiveVersion &&
          h->start_day >= 1 && h->start_day <= archive::kLastArchiveDay &&
          plan.start_day >= h->start_day) {
        return AlreadyCovered{plan};
      }
    }
  }

  StagingPaths paths = staging_paths(ctx.folder, ctx.entry.symbol);
  // Space is required only beyond what the staging file already holds. Example: staged 10 MiB with
  // 4 MiB allocated needs 6 MiB; holding at least the staged length needs none.
  const std::uint64_t held = staging_allocated(paths.staging);
  if (auto room = check_transfer_space(knobs, ctx.folder,
                                       plan.staged_len > held ? plan.staged_len - held : 0);
      !room) {
    return std::unexpected(step_failure(room.error()));
  }
  // Checks the plan against the server head and yields the rebased head that both routes write at
  // offset 0.
  auto head_bytes = archive::check_plan_against_head(server_head, plan);
  if (!head_bytes) return std::unexpected(step_failure(head_bytes.error()));

  // The job keeps references to `ctx`, `knobs`, the endpoint, `server_head` and `plan`, all of
  // which outlive it within this call.
  const RegionJob job{ctx,
                      knobs,
                      *endpoint,
                      validator,
                      server_head,
                      plan,
                      std::move(*head_bytes),
                      std::move(paths)};
  if (installed_path) {
    if (const auto seed = plan_seed(job, *installed_path)) {
      auto seeded = fetch_seeded_rebuild(job, seed->rebuild, *installed_path, seed->snapshot);
      if (seeded) return std::move(*seeded);
      // Disk, cancel and refusal failures are returned as they are; any `Other` failure removes
      // the partial staging so `stage_plain` starts from a fresh head.
      if (seeded.error().kind != SeedFailure::Kind::Other) {
        return std::unexpected(std::move(seeded.error().error));
      }
      remove_staging_files(job.paths.staging, job.paths.sidecar);
    }
  }
  return stage_plain(job);
}

}  // namespace velmora::download
