#pragma once
// The transfer of the full install: one worker thread per unfinished segment, each sending one
// ranged GET for the rest of its segment and writing the body at its own offsets into the
// shared, pre-allocated staging file, recording its progress in the shared sidecar. The calling
// thread reports the combined progress meanwhile, then joins the workers and returns one result
// per worker, in segment order.
//
// A worker that has written 4 MiB since the last record asks the calling thread to make the
// staging file and the sidecar durable (staging flush, then sidecar, the sidecar copied before
// the flush), so the network never waits for the disk; a worker records its finished segment
// itself.
//
// Workers stop each other through two flags: `failed` (a hard failure: the others stop at
// their next chunk) and `stop` (ranges are not usable or a worker stalled: the others see it
// before their next request). A worker whose request times out retries once from its position,
// but only while another worker shows progress; a stall of every worker stops the transfer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/bookkeeping.hpp"
#include "download/http_client.hpp"
#include "download/requests.hpp"
#include "download/staging.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

// The shared state of one parallel transfer. The sidecar (under `shared.sidecar_lock`) holds
// each segment's `downloaded`, relative to its start; `shared.recorded` says a segment is
// finished and persisted; `shared.failed` is the hard-failure flag.
struct ParallelTransfer {
  ParallelTransfer(std::filesystem::path staging, std::filesystem::path sidecar, Sidecar initial,
                   std::vector<PlannedRange> plan);
  ParallelDownloadState shared;
  std::vector<PlannedRange> segments;
  std::deque<std::atomic<std::uint64_t>> positions;  // absolute offset each worker reached
  std::atomic<std::uint64_t> total_fetched{0};       // bytes of the archive present
  std::atomic<std::uint64_t> finished_count{0};      // workers that returned
  std::atomic<bool> stop{false};
  // Wakes the supervisor as soon as a worker returns or asks for a record of its progress.
  std::mutex wake_lock;
  std::condition_variable wake;
  bool record_wanted = false;  // under wake_lock
};

struct RangeWorkerResult {
  enum class Kind : std::uint8_t { Done, Cancelled, Stopped, Unranged, Overrun, Failed };
  Kind kind = Kind::Done;
  std::string overrun_text;                // Overrun
  std::optional<ArchiveFetchError> error;  // Failed
};

// What every worker is handed besides the shared state.
struct ParallelContext {
  const HttpClient& client;
  std::string url;
  std::string credential;
  std::optional<std::string> validator;  // If-Range
  std::uint64_t expected_total = 0;      // the catalogue length
  const TransferKnobs& knobs;
};

// Runs one worker per segment not yet done (none for a done one) and returns their results in
// segment order, after every worker has ended.
std::vector<RangeWorkerResult> download_ranges_parallel(
    ParallelTransfer& transfer, const ParallelContext& ctx,
    std::chrono::steady_clock::time_point started, DownloadProgressReporter& reporter);

// One segment's worker (run on its own thread by download_ranges_parallel).
RangeWorkerResult download_range_worker(ParallelTransfer& transfer, const ParallelContext& ctx,
                                        std::size_t index);

}  // namespace velmora::download
