#pragma once
// The entry of one archive transfer. The archive job calls `install_or_update_archive` for a
// plain install or an update of the installed archive, and `install_archive_from_start_day`
// for an install that begins at a chosen year. The driver decides how the server's archive
// reaches a staging file, runs the in-place update itself (the new header and day table and
// the appended tail fetched into a copy of the installed archive, with retries), and hands
// every other road to the transfer strategies behind `TransferDrivers` (whole download with
// resume, parallel ranges, rebuild from the installed start day, region fetch). It returns
// what it staged and how; verifying and installing the staged file is the job's next step.
//
// Everything runs synchronously on the calling thread and stops early when
// `archive_cancel_flag` is raised.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/head_checks.hpp"
#include "archive/tick_format.hpp"
#include "download/block_check.hpp"
#include "download/bookkeeping.hpp"
#include "download/connection.hpp"
#include "download/http_client.hpp"
#include "download/requests.hpp"

namespace velmora::download {

// How retry waits pass. Empty members mean the steady clock and a real sleep; tests pass a
// virtual clock whose sleep only moves time on, so no test waits for a real back-off.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Waits before attempts 2, 3 and 4 of at most 4.
struct UpdateRetryPolicy {
  std::array<std::chrono::milliseconds, 3> delays{std::chrono::seconds{2}, std::chrono::seconds{5},
                                                  std::chrono::seconds{15}};
  std::uint32_t max_attempts = 4;
  RetryClock clock;
};

// Waits the delay that comes after failed attempt `attempt` (none after the third), in slices
// of at most 20 ms; false as soon as the cancel flag is seen.
bool wait_retry_delay(const UpdateRetryPolicy& policy, std::uint32_t attempt);

enum class BuildKind : std::uint8_t {
  Current = 0,   // the installed archive is already the server's; nothing staged
  Appended = 1,  // the new days were appended to a copy of the installed archive
  Rebuilt = 2,   // rebuilt from the installed start day
  Whole = 3,     // downloaded whole
};

struct ArchiveInstallOutcome {
  std::optional<std::filesystem::path> staged;
  // The catalogue entry the staged file belongs to, when it is not the job's entry.
  std::optional<ManifestEntry> replacement_entry;
  std::optional<UpdateFallbackReason> fallback;
  std::uint64_t discarded_bytes = 0;
  std::uint64_t fetched_bytes = 0;
  bool container_only = false;  // the staged file is not to be compared with the digest
  BuildKind build_kind = BuildKind::Current;
  // Blocks of the staged file already found sound while it arrived: not inflated again.
  std::shared_ptr<const CheckedBlocks> sound_blocks;
};

// The start-year install's result: nothing to install (the installed archive already covers
// the plan), or a staged file with the bytes taken from the server.
struct RegionInstall {
  std::optional<std::filesystem::path> staged;
  std::uint64_t fetched_bytes = 0;
};

// What every transfer strategy is handed.
struct TransferContext {
  const ArchiveConnection& connection;
  const ManifestEntry& entry;
  const std::filesystem::path& folder;
  const std::filesystem::path& archive_path;
  DownloadProgressReporter& reporter;
  const UpdateRetryPolicy& policy;
  const HttpSettings& http;
};

// A whole install's staged file and how it got there.
struct WholeInstall {
  std::filesystem::path staged;
  ManifestEntry entry_used;  // the catalogue entry the transfer finally used
  std::uint64_t fetched_bytes = 0;
  bool container_only = false;
  std::shared_ptr<const CheckedBlocks> sound_blocks;  // as in ArchiveInstallOutcome
};

// The transfer strategies the driver hands work to.
class TransferDrivers {
 public:
  virtual ~TransferDrivers() = default;
  // Full install: one range below 16 MiB, two parallel halves above, resuming a usable
  // staging file.
  virtual std::expected<WholeInstall, ArchiveFetchError> install_archive(
      const TransferContext& ctx) = 0;
  // The whole archive with resume; `fallback` and `discarded` say why an update ended here.
  virtual std::expected<ArchiveInstallOutcome, ArchiveFetchError> download_archive_resumable(
      const TransferContext& ctx, UpdateFallbackReason fallback, std::uint64_t discarded) = 0;
  // Rebuild of an installed archive that starts later than the server's (build_kind 2).
  virtual std::expected<ArchiveInstallOutcome, ArchiveFetchError> update_archive_in_place(
      const TransferContext& ctx, const archive::ArchiveHeader& installed,
      std::uint64_t installed_len) = 0;
  // The planned regions of a start-year install.
  virtual std::expected<RegionInstall, ArchiveFetchError> fetch_archive_region(
      const TransferContext& ctx, const std::optional<std::filesystem::path>& installed_path,
      const std::vector<std::uint8_t>& server_head, const archive::StagingPlan& plan) = 0;
};

struct ArchiveInstallRequest {
  bool update = false;
  std::string symbol;  // the job's symbol, as progress reports carry it (empty: the entry's)
  ArchiveConnection connection;
  ManifestEntry entry;
  std::filesystem::path archive_path;  // "sim_ticks_<SYM>.zelk" in `folder`
  std::filesystem::path folder;
  ProgressSink sink;             // downloading reports of the job
  std::uint32_t start_year = 0;  // install_archive_from_start_day only
  TransferDrivers* drivers = nullptr;
  UpdateRetryPolicy policy;
  HttpSettings http = archive_http_settings();
};

[[nodiscard]] std::expected<ArchiveInstallOutcome, ArchiveFetchError> install_or_update_archive(
    const ArchiveInstallRequest& request);

[[nodiscard]] std::expected<RegionInstall, ArchiveFetchError> install_archive_from_start_day(
    const ArchiveInstallRequest& request);

// The job's check of a staged result: the container alone for a rebuild or when the transfer
// said so, else the container and the digest of the entry the staged file belongs to. Blocks
// the transfer found sound are not inflated again. `stop` as for verify_archive_file.
[[nodiscard]] std::expected<void, std::string> verify_staged_archive(
    const ArchiveInstallOutcome& outcome, const ManifestEntry& job_entry,
    const std::atomic<bool>* stop = nullptr);

enum class ServerSizeCheckKind : std::uint8_t { Unchanged, Refreshed, Exhausted, Cancelled };
struct ServerSizeCheck {
  ServerSizeCheckKind kind = ServerSizeCheckKind::Unchanged;
  ArchiveHeadInfo head;                // Unchanged: as probed; Refreshed: the new probe
  std::optional<ManifestEntry> entry;  // Refreshed: the new catalogue entry
};

// Settles a HEAD length that disagrees with the catalogue: re-probes and re-reads the catalogue
// up to four times (waiting per the policy) until both agree on a size of at least `floor`.
ServerSizeCheck confirm_server_size(const HttpClient& client, const std::string& url,
                                    const ArchiveConnection& connection, const ManifestEntry& entry,
                                    const ArchiveHeadInfo& head, std::uint64_t floor,
                                    const UpdateRetryPolicy& policy);

// The state a ranged transfer with retries carries between attempts.
struct UpdateAttemptState {
  ManifestEntry entry;  // the current entry
  std::filesystem::path staging;
  std::uint64_t staging_len = 0;
  std::optional<std::string> validator;  // sent as If-Range
  std::uint64_t min_bytes = 0;           // a refreshed entry smaller than this gives up
  // The staging length an entry of `bytes` needs (empty: `bytes` itself).
  std::function<std::uint64_t(std::uint64_t bytes)> staging_len_for;
  // Free space of a folder before the staging file grows (empty: available_disk_space).
  std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)> free_space;
};

enum class RetryDecisionKind : std::uint8_t { Retry, GiveUp, Cancelled };
// Retry, give up, cancelled, or a failure message.
[[nodiscard]] std::expected<RetryDecisionKind, std::string> record_update_retry(
    std::uint32_t attempt, UpdateFallbackReason reason, const UpdateRetryPolicy& policy,
    UpdateAttemptState& state, const HttpClient& client, const std::string& url,
    const ArchiveConnection& connection);

// Traces the exhaustion, removes the sidecar (and the staging file unless kept) and answers
// UpdateFailed(reason).
ArchiveFetchError record_update_fallback(UpdateFallbackReason reason, std::string_view symbol,
                                         std::uint64_t discarded,
                                         const std::filesystem::path& staging, bool keep_staging);

}  // namespace velmora::download
