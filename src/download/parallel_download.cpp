/*
 * download_ranges_parallel starts one thread per unfinished segment, each running
 * download_range_worker, and stays on the calling thread as supervisor: it reports combined
 * progress and persists the staging file and sidecar when a worker asks. Workers and supervisor
 * share one ParallelTransfer: atomic positions and byte counts, the stop and failed flags, the
 * sidecar under its lock, and a condition variable woken both by record requests and by
 * FinishedGuard when a worker returns. The supervisor leaves its loop only once every started
 * worker has counted itself finished, then joins them.
 */
#include "download/parallel_download.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/files.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/staging_writers.hpp"

namespace velmora::download {

namespace {

using Kind = RangeWorkerResult::Kind;

// Only a Failed result carries an error; the other kinds carry nothing.
RangeWorkerResult result(Kind kind) {
  return RangeWorkerResult{kind, {}, std::nullopt};
}
RangeWorkerResult failed(ArchiveFetchError error) {
  return RangeWorkerResult{Kind::Failed, {}, std::move(error)};
}
RangeWorkerResult failed(std::string text) {
  return failed(ArchiveFetchError::other(std::move(text)));
}

// Counts the worker as ended whatever it returns, and wakes the supervisor, which waits for all.
struct FinishedGuard {
  ParallelTransfer& t;
  ~FinishedGuard() {
    {
      std::lock_guard lock(t.wake_lock);
      // The count rises under wake_lock, so it cannot slip in between the supervisor's predicate
      // test and its wait, and the wake-up is not lost.
      t.finished_count.fetch_add(1);
    }
    t.wake.notify_all();
  }
};

// Flushes the staging file and writes the shared sidecar (staging lock first, then the
// sidecar's own); the failure text when either step fails.
std::expected<void, std::string> persist_shared(ParallelDownloadState& shared) {
  std::lock_guard write_lock(staging_write_lock());
  Sidecar copy;
  {
    std::lock_guard lock(shared.sidecar_lock);
    // The sidecar is copied before the flush, and workers raise `downloaded` only after their
    // write, so the record written never counts bytes that the flush did not cover; workers are
    // blocked only for the copy, not for the disk.
    copy = shared.sidecar;
  }
  if (auto synced = sync_staging_file(shared.staging_path); !synced) return synced;
  return write_download_sidecar(shared.sidecar_path, copy);
}

// How one body copy of a worker ended.
enum class CopyEnd : std::uint8_t { Complete, Overrun, Cancelled, Stopped, Error };

}  // namespace

ParallelTransfer::ParallelTransfer(std::filesystem::path staging, std::filesystem::path sidecar,
                                   Sidecar initial, std::vector<PlannedRange> plan)
    : shared(std::move(staging), std::move(sidecar), std::move(initial)),
      segments(std::move(plan)),
      positions(segments.size()) {
  std::uint64_t present = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // `at` throws when the sidecar has fewer segments than the plan.
    const SegmentState& s = shared.sidecar.segments.at(i);
    // Each position starts past bytes already present: a segment starting at 1000 with 250
    // downloaded resumes at 1250, and total_fetched starts at the sum so progress counts earlier
    // runs.
    positions[i].store(segments[i].start + s.downloaded);
    present += s.downloaded;
    // A segment finished by an earlier run counts as finished for the time-out evidence.
    shared.recorded[i].store(s.done);
  }
  total_fetched.store(present);
}

RangeWorkerResult download_range_worker(ParallelTransfer& t, const ParallelContext& ctx,
                                        std::size_t i) {
  // Declared first, so it is destroyed last on every return path, an exception included, after the
  // result is built.
  FinishedGuard guard{t};
  auto& cancel = archive_cancel_flag();
  const std::uint64_t first = t.segments[i].start;
  const std::uint64_t last = t.segments[i].end;
  // Bounds are inclusive: a segment 0-999 is 1000 bytes.
  const std::uint64_t length = last - first + 1;
  std::uint64_t downloaded = 0;
  {
    std::lock_guard lock(t.shared.sidecar_lock);
    downloaded = t.shared.sidecar.segments[i].downloaded;
  }
  bool retry_left = true;
  // The absolute offset of the last record request; it starts at the resume position, so a resumed
  // worker asks only after sync_every new bytes.
  std::uint64_t last_persist = first + downloaded;

  auto finish = [&]() -> RangeWorkerResult {
    // The worker records its own finished segment; if that record fails, a completed download
    // still returns Failed.
    auto done = persist_download_sidecar(t.shared, i, length);
    if (!done) return failed(done.error());
    return result(Kind::Done);
  };
  // A stall: retried once, and only while another worker shows that the server still serves.
  auto timed_out =
      [&](const std::vector<std::uint64_t>& before) -> std::optional<RangeWorkerResult> {
    // Any other segment not yet recorded clears this. With a single segment there is no other, so
    // it stays true and the lone worker still gets its one retry.
    bool evidence = true;  // every other worker finished
    bool advanced = false;
    for (std::size_t j = 0; j < t.segments.size(); ++j) {
      if (j == i) continue;
      if (!t.shared.recorded[j].load()) evidence = false;
      if (t.positions[j].load() > before[j]) advanced = true;
    }
    if (retry_left && (evidence || advanced)) {
      retry_left = false;
      return std::nullopt;
    }
    // On a second time-out, or with no sign that the server still serves, `stop` makes the other
    // workers quit before their next request.
    t.stop.store(true);
    return result(Kind::Unranged);
  };

  for (;;) {
    if (t.stop.load()) return result(Kind::Stopped);
    if (cancel.load()) return result(Kind::Cancelled);
    if (downloaded >= length) return finish();
    const std::uint64_t from = first + downloaded;
    // A snapshot of every position before this request, compared at a time-out to tell whether
    // another worker advanced during this attempt.
    std::vector<std::uint64_t> before;
    for (const auto& p : t.positions) before.push_back(p.load());

    HttpRequest req;
    req.url = ctx.url;
    req.headers.add("authorization", bearer_header_value(ctx.credential));
    // The request covers the rest of the segment: segment 0-999 with 400 bytes done asks
    // bytes=400-999.
    req.headers.add("range", fmt::format("bytes={}-{}", from, last));
    if (ctx.validator) req.headers.add("if-range", *ctx.validator);
    req.cancel = &cancel;

    std::optional<RangeWorkerResult> decided;
    UniqueFd file;
    CopyEnd end = CopyEnd::Complete;
    std::string copy_text;
    std::uint64_t p = from;
    EarlyWriteback writeback(from);
    // A chunk size of 0 in the knobs means the default chunk.
    const std::size_t chunk = ctx.knobs.chunk_bytes == 0 ? kCopyChunk : ctx.knobs.chunk_bytes;

    auto write_chunk = [&](std::span<const std::uint8_t> c) -> bool {
      // The chunk is checked before writing: with last 999, p 990 and a 20-byte chunk, 1010 > 1000
      // is an overrun and nothing of it is written.
      if (p + c.size() > last + 1) {
        end = CopyEnd::Overrun;
        copy_text = fmt::format(
            "archive server sent more bytes than the requested range for bytes {}-{} ({} bytes "
            "declared); staging file and sidecar removed",
            first, last, ctx.expected_total);
        return false;
      }
      if (p + c.size() > ctx.expected_total) {
        end = CopyEnd::Overrun;
        copy_text = fmt::format(
            "archive server sent more bytes than the manifest declares ({} bytes declared); "
            "staging file and sidecar removed",
            ctx.expected_total);
        return false;
      }
      // Checked per chunk, so a cancel or another worker's hard failure stops this copy at its
      // next chunk.
      if (cancel.load()) {
        end = CopyEnd::Cancelled;
        return false;
      }
      if (t.shared.failed.load()) {
        end = CopyEnd::Stopped;
        copy_text = "archive download stopped";
        return false;
      }
      // Writes at the absolute offset p; position and counters advance only after a successful
      // write.
      if (const int e = ctx.knobs.write(file.get(), c, p); e != 0) {
        end = CopyEnd::Error;
        copy_text = common::os_error_text(e);
        return false;
      }
      p += c.size();
      writeback.wrote(file.get(), p);
      t.total_fetched.fetch_add(c.size());
      t.positions[i].store(p);
      {
        std::lock_guard lock(t.shared.sidecar_lock);
        t.shared.sidecar.segments[i].downloaded = p - first;
      }
      // The worker only sets a flag and notifies; the supervisor does the flush and the sidecar
      // write, so this thread keeps reading the network.
      if (p - last_persist >= ctx.knobs.sync_every) {
        last_persist = p;
        {
          std::lock_guard lock(t.wake_lock);
          t.record_wanted = true;
        }
        t.wake.notify_all();
      }
      if (ctx.knobs.after_write) ctx.knobs.after_write(p);
      return true;
    };

    ResponseReader reader;
    reader.head = [&](const ResponseHead& head) {
      const int s = head.status;
      // Refusals of the credential or rate are hard failures that stop every worker.
      if (s == 401 || s == 403 || s == 429) {
        t.shared.failed.store(true);
        decided = failed(map_archive_http_failure(s, head.headers));
        return false;
      }
      // A full body or an unsatisfiable range means ranges are not usable: `stop`, not `failed`,
      // so the caller can treat the transfer as unranged.
      if (s == 200 || s == 416) {
        t.stop.store(true);
        decided = result(Kind::Unranged);
        return false;
      }
      if (s != 206) {
        t.shared.failed.store(true);
        decided = failed(fmt::format(
            "archive download failed for bytes {}-{}: server answered HTTP {}", first, last, s));
        return false;
      }
      const auto cr = parse_content_range(head.headers);
      // Any Content-Range that differs from the request or the catalogue total is handled the same
      // way as an ignored range.
      if (!cr || cr->start != from || cr->end != last || cr->total != ctx.expected_total) {
        t.stop.store(true);
        decided = result(Kind::Unranged);
        return false;
      }
      // The staging file is opened only once the head is accepted, so a refused answer never
      // touches it.
      file = open_for_writing(t.shared.staging_path);
      if (!file) {
        t.shared.failed.store(true);
        decided = failed(
            fmt::format("cannot open staging file for writing: {}", common::os_error_text(errno)));
        return false;
      }
      return true;
    };
    reader.body = [&](std::span<const std::uint8_t> piece) {
      for (std::size_t at = 0; at < piece.size(); at += chunk) {
        if (!write_chunk(piece.subspan(at, std::min(chunk, piece.size() - at)))) return false;
      }
      return true;
    };

    const auto ex = ctx.client.exchange(req, reader);
    // The file is closed and `downloaded` taken from the bytes actually written, so a retry after
    // a stall resumes exactly there.
    file.reset();
    downloaded = p - first;
    if (!ex) {
      // A raised cancel flag takes precedence over any other reading of a failed exchange.
      if (cancel.load()) return result(Kind::Cancelled);
      if (ex.error().timed_out) {
        if (auto stopped = timed_out(before)) return *stopped;
        continue;
      }
      t.shared.failed.store(true);
      return failed(
          fmt::format("archive download failed for bytes {}-{}: {}", first, last, ex.error().text));
    }
    // A decision made at the head takes priority over how the body ended.
    if (decided) return *decided;
    // An overrun returns its own kind with its text and does not raise `failed`.
    if (end == CopyEnd::Overrun) return RangeWorkerResult{Kind::Overrun, copy_text, std::nullopt};
    const bool body_failed = ex->end == BodyEnd::Failed || ex->end == BodyEnd::Cancelled;
    if (end != CopyEnd::Complete || body_failed) {
      if (end == CopyEnd::Cancelled || cancel.load()) return result(Kind::Cancelled);
      if (end == CopyEnd::Stopped || t.shared.failed.load() || t.stop.load()) {
        return result(Kind::Stopped);
      }
      // A stall in mid-body with every chunk written so far follows the same one-retry rule as a
      // stalled request.
      if (end == CopyEnd::Complete && ex->timed_out) {
        if (auto stopped = timed_out(before)) return *stopped;
        continue;
      }
      if (end == CopyEnd::Complete && ex->short_body) {
        t.shared.failed.store(true);
        return failed(fmt::format("archive transfer ended early for bytes {}-{}: {} of {} bytes",
                                  first, last, downloaded, length));
      }
      t.shared.failed.store(true);
      return failed(fmt::format("archive download failed for bytes {}-{}: {}", first, last,
                                end == CopyEnd::Error ? copy_text : ex->error));
    }
    // A body that ended cleanly but short of the segment is a hard failure.
    if (downloaded < length) {
      t.shared.failed.store(true);
      return failed(fmt::format("archive transfer ended early for bytes {}-{}: {} of {} bytes",
                                first, last, downloaded, length));
    }
    return finish();
  }
}

std::vector<RangeWorkerResult> download_ranges_parallel(
    ParallelTransfer& t, const ParallelContext& ctx, std::chrono::steady_clock::time_point started,
    DownloadProgressReporter& reporter) {
  // Done segments get no worker; results[k] belongs to indices[k], which keeps the results in
  // segment order.
  std::vector<std::size_t> indices;
  {
    std::lock_guard lock(t.shared.sidecar_lock);
    for (std::size_t i = 0; i < t.segments.size(); ++i) {
      if (!t.shared.sidecar.segments[i].done) indices.push_back(i);
    }
  }
  std::vector<RangeWorkerResult> results(indices.size());
  std::vector<std::jthread> threads;
  std::uint64_t started_workers = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    try {
      // Each thread writes only its own results[k], so no two threads write the same element.
      threads.emplace_back([&, k] {
        // An exception must not end the program: it ends this worker's transfer instead.
        try {
          results[k] = download_range_worker(t, ctx, indices[k]);
        } catch (...) {
          t.shared.failed.store(true);
          results[k] = failed("archive download failed: the transfer stopped unexpectedly");
        }
      });
      ++started_workers;
    } catch (const std::system_error& e) {
      // Without this worker the job cannot finish: the others are told to stop.
      t.shared.failed.store(true);
      t.stop.store(true);
      results[k] = failed(
          fmt::format("archive download failed: the transfer stopped unexpectedly ({})", e.what()));
      // The results are cut to the workers already started plus this failure; the started threads'
      // slots all lie below k.
      results.resize(k + 1);
      break;
    }
  }
  const std::uint64_t total = ctx.expected_total;
  std::optional<std::string> record_failure;
  for (;;) {
    const std::uint64_t fetched = t.total_fetched.load();
    reporter.report(fetched, total, transfer_rate(fetched, started));
    bool record = false;
    {
      std::unique_lock lock(t.wake_lock);
      const bool all_ended = t.wake.wait_for(lock, ctx.knobs.supervise_every, [&] {
        // wait_for returns false when the period passes, so progress is reported at least every
        // supervise_every even while nothing happens.
        return t.finished_count.load() >= started_workers || t.record_wanted;
      });
      // The request is consumed under the lock; several requests between two wakes merge into one
      // persist.
      record = std::exchange(t.record_wanted, false);
      // The count is tested again because the predicate may have been true only for a record
      // request.
      if (all_ended && t.finished_count.load() >= started_workers) break;
    }
    // After the first failed persist no further persist is tried; `failed` makes the workers stop
    // at their next chunk.
    if (record && !record_failure) {
      if (auto w = persist_shared(t.shared); !w) {
        // Without a record the transfer could not be resumed: the workers stop.
        record_failure = w.error();
        t.shared.failed.store(true);
      }
    }
  }
  for (auto& th : threads) th.join();
  if (record_failure) {
    // The persist failure is appended after the worker results, so the vector can hold one entry
    // more than there were workers.
    results.push_back(
        failed(fmt::format("cannot persist the download sidecar: {}", *record_failure)));
  }
  return results;
}

}  // namespace velmora::download
