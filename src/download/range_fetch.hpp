#pragma once
// One ranged GET of an archive written into the staging file at a known offset: the primitive
// of the in-place update (and of the transfer drivers that fetch fixed ranges). Only a 206
// whose Content-Range names exactly the requested range and the expected total is written;
// no byte beyond the requested range or the staging file's length is ever written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "download/bookkeeping.hpp"
#include "download/http_client.hpp"
#include "download/requests.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

struct RangeDone {
  friend bool operator==(const RangeDone&, const RangeDone&) = default;
};
struct RangeCancelled {
  friend bool operator==(const RangeCancelled&, const RangeCancelled&) = default;
};
// Done, cancelled, a reason the range was not served (retryable), or a refusal.
using RangeFetchOutcome =
    std::variant<RangeDone, RangeCancelled, UpdateFallbackReason, ArchiveFetchError>;

struct UpdateRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;             // inclusive
  std::uint64_t write_offset = 0;    // where byte `start` goes in the staging file
  std::uint64_t expected_total = 0;  // the Content-Range total (the catalogue's bytes)
  std::uint64_t staging_len = 0;     // no write may end beyond this
};

// Counters of one transfer, carried across its ranges and attempts.
struct TransferProgress {
  std::uint64_t fetched = 0;   // bytes received in all, every attempt counted
  std::uint64_t position = 0;  // staging offset the current range has reached
  std::uint64_t total = 0;     // the total reported with progress
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

RangeFetchOutcome fetch_update_range(const HttpClient& client, const std::string& url,
                                     std::string_view credential,
                                     const std::optional<std::string>& validator,
                                     const UpdateRange& range, const std::filesystem::path& staging,
                                     TransferProgress& progress,
                                     DownloadProgressReporter& reporter);

// The same request for the transfer strategies: the body is copied in the knobs' chunks (a
// chunk that would pass the range or `staging_len` is not written), and a staging file that
// cannot be opened is "cannot open staging file for writing: {}". `progress.position` is set to
// the write offset before anything is sent, and follows every write.
RangeFetchOutcome fetch_byte_range(const HttpClient& client, const std::string& url,
                                   std::string_view credential,
                                   const std::optional<std::string>& validator,
                                   const UpdateRange& range, const std::filesystem::path& staging,
                                   TransferProgress& progress, DownloadProgressReporter& reporter,
                                   const TransferKnobs& knobs);

}  // namespace velmora::download
