#pragma once
// The archive job: installs or updates one symbol's tick archive in a folder, one job at a time
// for the whole process, and reports each step on the job's event sink. Also the saves and
// discards of paused downloads, the deletion of an installed archive and the exit wait, which
// share the job's claim. Everything here runs synchronously on the caller's (blocking) thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/archive_events.hpp"
#include "download/connection.hpp"
#include "download/driver.hpp"

namespace velmora::download {

// Why there is no connection to the archive server: the kind a job reports, and the sentence
// that tells the user what to mend.
struct ConnectionFailure {
  ArchiveErrorKind kind = ArchiveErrorKind::CredentialRejected;
  std::string message;
};

// A connection that is missing or refused before any request: an address that is refused is no
// credential problem (kind other); a missing or unusable credential or connection file is
// reported as a credential problem. The message is the connection's own sentence.
ConnectionFailure connection_failure_of(const ConnectionError& error);

// What a job needs from the rest of the program.
struct ArchiveJobEnv {
  // The running session's symbol (none: no session); an error when it cannot be read.
  std::function<std::expected<std::optional<std::string>, std::string>()> session_symbol;
  // The archive server connection, or why there is none.
  std::function<std::expected<ArchiveConnection, ConnectionFailure>()> connection;
  TransferDrivers* drivers = nullptr;
  UpdateRetryPolicy policy;
  HttpSettings http = archive_http_settings();
};

struct ArchiveJobOutcome {
  enum class Kind : std::uint8_t { Done, Cancelled, Failed };
  Kind kind = Kind::Failed;
  ArchiveErrorKind error = ArchiveErrorKind::Other;  // Failed only
  friend bool operator==(const ArchiveJobOutcome&, const ArchiveJobOutcome&) = default;
};
// "done", "cancelled" or the kind's name.
std::string_view job_outcome_text(const ArchiveJobOutcome& outcome);

inline constexpr std::string_view kBusyJobText =
    "another archive transfer is already running; stop it before starting another";

// The whole job; `symbol` as received. A cancel that comes after the download ended, while it is
// verified, stops the check, installs nothing and keeps the download staged for the next job.
ArchiveJobOutcome run_archive_job(std::string_view symbol, const std::filesystem::path& dir,
                                  ArchiveEventSink& sink, std::optional<std::uint32_t> start_year,
                                  const ArchiveJobEnv& env);

// A driver failure caused by the cancel flag.
bool is_cancellation_error(const ArchiveFetchError& error);

// Saves the complete days of a cancelled job (unless the process is closing or the session uses
// the symbol), keeps or drops the staging file, and answers the saved last day.
std::optional<std::string> stop_job_and_save(const std::filesystem::path& dir,
                                             std::string_view symbol,
                                             const std::filesystem::path& archive, bool update,
                                             ArchiveEventSink& sink, const ArchiveJobEnv& env);

// Keeps a staging file that holds downloaded bytes (traced) and deletes one that holds none.
void keep_staging_for_resume(const std::filesystem::path& dir, std::string_view symbol,
                             std::string_view end);

// Bytes a sidecar records as downloaded, capped at its length.
std::uint64_t sidecar_downloaded_bytes(const Sidecar& sidecar);

// Raises the exit and cancel flags when a job runs and waits (50 ms steps) until it has
// released its claim, at most 3 whole seconds. `sleep` and `now` replace the real ones in tests.
void wait_for_archive_jobs_at_exit(std::function<void(std::chrono::milliseconds)> sleep = {},
                                   std::function<std::chrono::steady_clock::time_point()> now = {});

// "%Y-%m-%d" of an archive day; none outside the representable window.
std::optional<std::string> archive_day_text(std::uint32_t day);

// ---- Paused downloads ----

struct PausedSave {
  std::string status;  // "saved", "nothing_complete", "not_covering_yet"
  std::optional<std::string> saved_last_day;
  std::uint64_t bytes = 0;
};
// Saves the complete days of a paused download into the installed archive. Refusals are the
// bare kind names "refused", "busy" and "in_use"; other failures their text.
[[nodiscard]] std::expected<PausedSave, std::string> save_paused_download(
    const std::filesystem::path& dir, std::string_view symbol, const ArchiveJobEnv& env);

// Deletes a symbol's staging file and sidecar, or with no symbol every staging file and sidecar
// of the folder; the bytes freed.
[[nodiscard]] std::expected<std::uint64_t, std::string> discard_staging(
    const std::filesystem::path& dir, const std::optional<std::string>& symbol);

// ---- Deletion of an installed archive ----

inline constexpr std::string_view kBrokerClearText =
    "Broker archives are managed by the terminal and can not be cleared here.";
// Deletes "sim_ticks_{SYM}.zelk" from `dir` (blank: `workspace`), refusing the running
// session's archive and the target of a running archive job.
[[nodiscard]] std::expected<std::string, std::string> clear_archive(
    std::string_view symbol, std::string_view source, std::string_view dir,
    const std::function<std::expected<std::string, std::string>()>& workspace,
    const ArchiveJobEnv& env);

}  // namespace velmora::download
