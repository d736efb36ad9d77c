/*
 * Runs one archive install or update for a symbol, and the housekeeping around its staged
 * download. run_archive_job checks the symbol, the session, the connection, the folder and
 * whatever sits at the archive path. It then takes the job claim and names the symbol as active,
 * and run_claimed_job fetches the catalogue, chooses install or update, drives the transfer, then
 * verifies and installs, reporting each phase through the event sink. The shared cancel and exit
 * flags and the last-saved-day record are reset when a claimed job starts and read when it stops;
 * stop_job_and_save and keep_staging_for_resume decide what of an unfinished download stays on
 * disk. Paused-download saving and staging discard take the same claim, while archive deletion
 * refuses any symbol that the running job or the session is using.
 */
#include "download/archive_job.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "archive/archive_name.hpp"
#include "common/days.hpp"
#include "common/text.hpp"
#include "download/job_helpers.hpp"
#include "download/job_state.hpp"
#include "download/manifest_cache.hpp"
#include "download/verify.hpp"

namespace velmora::download {

namespace {

using K = ArchiveErrorKind;
using Outcome = ArchiveJobOutcome;

// Days above this bound are not formatted: archive_day_text answers nullopt for them.
constexpr std::uint32_t kLastRepresentableDay = 2'146'764'484;

// Done and Cancelled outcomes carry Other as their error kind, which job_outcome_text ignores for
// them.
Outcome done() {
  return {Outcome::Kind::Done, K::Other};
}
Outcome cancelled() {
  return {Outcome::Kind::Cancelled, K::Other};
}
Outcome failed(K kind) {
  return {Outcome::Kind::Failed, kind};
}

// Failure paths return through here, so the failed event is sent before the outcome is returned.
Outcome fail_with(ArchiveEventSink& sink, std::string_view symbol, K kind,
                  std::string_view message) {
  emit_job_failed(sink, symbol, kind, message);
  return failed(kind);
}

// The symbol whose archive the claim holder is writing, so that a deletion can refuse it.
struct ActiveSymbol {
  std::mutex lock;
  std::optional<std::string> symbol;
};
// A single process-wide cell created on first use; its mutex guards `symbol` between a running job
// and clear_archive.
ActiveSymbol& active_symbol() {
  static ActiveSymbol cell;
  return cell;
}

// Names the claim holder's symbol for as long as the job runs.
class ActiveSymbolScope {
 public:
  // Relies on one holder at a time: the scope is created only once the job claim is held, and the
  // destructor clears the symbol whatever it then holds.
  explicit ActiveSymbolScope(std::string symbol) {
    std::lock_guard lock(active_symbol().lock);
    active_symbol().symbol = std::move(symbol);
  }
  ~ActiveSymbolScope() {
    std::lock_guard lock(active_symbol().lock);
    active_symbol().symbol.reset();
  }
  ActiveSymbolScope(const ActiveSymbolScope&) = delete;
  ActiveSymbolScope& operator=(const ActiveSymbolScope&) = delete;
};

// True only when the session callback is set, yields a value, and that value names a symbol equal
// to this one ignoring ASCII case. A missing callback means no session uses any archive.
bool session_uses(const ArchiveJobEnv& env, std::string_view symbol) {
  if (!env.session_symbol) return false;
  const auto session = env.session_symbol();
  return session && *session && common::iequals_ascii(**session, symbol);
}

// The installed archive as a job sees it: none, a readable file, or something that must not be
// written over.
enum class Installed : std::uint8_t { None, File, Unreadable, NotAFile };

Installed installed_state(const std::filesystem::path& archive) {
  std::error_code ec;
  const auto st = std::filesystem::status(archive, ec);
  if (ec || !std::filesystem::exists(st)) {
    // A dangling link or an unreadable folder entry is no installed archive, but a link that
    // points nowhere would turn the final rename into a write through it.
    std::error_code lec;
    const auto lst = std::filesystem::symlink_status(archive, lec);
    if (!lec && std::filesystem::exists(lst)) return Installed::NotAFile;
    return Installed::None;
  }
  // A folder, device or any other non-regular entry counts as NotAFile.
  if (!std::filesystem::is_regular_file(st)) return Installed::NotAFile;
  struct stat again {};
  // A regular file that cannot be stat'd or opened for reading is Unreadable, which the job
  // refuses rather than write over it.
  if (::stat(archive.c_str(), &again) != 0) return Installed::Unreadable;
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Installed::Unreadable;
  ::close(fd);
  return Installed::File;
}

std::optional<std::string> entry_last_day(const ManifestEntry& entry) {
  return entry.last_day;
}

// Removes the staged file and its sidecar, ignoring errors such as either one being absent.
void remove_staged(const std::filesystem::path& staged) {
  std::error_code ec;
  std::filesystem::remove(staged, ec);
  std::filesystem::remove(sidecar_path_of(staged), ec);
}

// Verifies and installs a staged file; the outcome of the job's last steps.
Outcome verify_and_install(ArchiveEventSink& sink, const std::string& sym,
                           const std::filesystem::path& dir, const std::filesystem::path& staged,
                           const std::filesystem::path& archive,
                           const std::expected<void, std::string>& verified,
                           events::Done done_event) {
  // A cancel (or the exit) that came while the file was checked still counts: the check stops,
  // nothing is installed, and the finished download stays staged, so the next job checks and
  // installs it without fetching it again. No complete days are saved: that would be the install
  // the trader stopped. A file found faulty before the cancel is dropped as any faulty one.
  if (archive_cancel_flag().load() && (verified || verified.error() == kArchiveCheckStopped)) {
    keep_staging_for_resume(dir, sym, "cancelled");
    send_progress_event(sink, events::Cancelled{sym, std::nullopt});
    return cancelled();
  }
  // A faulty file is deleted together with its sidecar so the next job fetches it afresh, and the
  // check's message is sorted into a kind.
  if (!verified) {
    remove_staged(staged);
    const ClassifiedError c = classify_archive_error(verified.error());
    return fail_with(sink, sym, c.kind, c.message);
  }
  send_progress_event(sink, events::Installing{sym});
  // An install failure is reported with its classified kind; this path does not remove the staged
  // file.
  if (auto installed = install_staged_archive(staged, archive); !installed) {
    const ClassifiedError c = classify_archive_error(installed.error());
    return fail_with(sink, sym, c.kind, c.message);
  }
  send_progress_event(sink, done_event);
  return done();
}

Outcome driver_failure(ArchiveEventSink& sink, const std::string& sym,
                       const std::filesystem::path& dir, const StagingPaths& paths, bool update,
                       const ArchiveFetchError& error, const ArchiveJobEnv& env) {
  // A cancellation ends as Cancelled, carrying the last complete day if one was saved. Any other
  // driver error keeps the staging for a later resume and reports the classified failure; the kind
  // name passed here is only the label written to the trace.
  if (is_cancellation_error(error)) {
    const auto saved = stop_job_and_save(dir, sym, paths.archive, update, sink, env);
    send_progress_event(sink, events::Cancelled{sym, saved});
    return cancelled();
  }
  const ClassifiedError c = archive_failure_text(error);
  keep_staging_for_resume(dir, sym, error_kind_name(c.kind));
  return fail_with(sink, sym, c.kind, c.message);
}

// The job after its claim.
Outcome run_claimed_job(const std::string& sym, const std::filesystem::path& dir,
                        ArchiveEventSink& sink, std::optional<std::uint32_t> start_year,
                        const ArchiveJobEnv& env, bool installed) {
  // Both flags and the saved-day record are reset before any other step, so a cancel or exit left
  // over from an earlier job cannot stop this one. The caller already holds the claim, so no other
  // job resets them at the same time.
  archive_exit_requested().store(false);
  clear_last_saved_archive_day();
  archive_cancel_flag().store(false);

  const StagingPaths paths = archive_job_paths(dir, sym);
  {
    // A sidecar with no regular staging file beside it describes nothing resumable, so it is
    // removed.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(paths.staging, ec))
      std::filesystem::remove(paths.sidecar, ec);
  }

  auto connection = env.connection();
  if (!connection) return fail_with(sink, sym, connection.error().kind, connection.error().message);
  auto manifest = fetch_archive_manifest(connection->base, connection->credential);
  if (!manifest) {
    const K kind = catalog_failure_kind(manifest.error());
    return fail_with(sink, sym, kind, error_kind_text(kind));
  }
  // The fetched catalogue is cached under the connection's base, then the connection is read
  // again; the job continues with that second reading and fails if it is no longer available.
  store_manifest_cache(connection->base, *manifest);

  connection = env.connection();
  if (!connection) return fail_with(sink, sym, connection.error().kind, connection.error().message);

  const ManifestEntry* entry = nullptr;
  // Catalogue symbols are matched ignoring ASCII case, and the first match is taken.
  for (const ManifestEntry& e : manifest->archives) {
    if (common::iequals_ascii(e.symbol, sym)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr)
    return fail_with(sink, sym, K::Refused,
                     "the server's catalogue has no archive for this symbol");
  // The server's file name must be exactly sim_ticks_<symbol>.zelk for the normalized symbol,
  // compared case-sensitively: for EURUSD only "sim_ticks_EURUSD.zelk" passes.
  if (entry->file != fmt::format("sim_ticks_{}.zelk", sym))
    return fail_with(sink, sym, K::Refused, "the server's file name for this symbol is not usable");

  std::string mode = "install";
  bool update = false;
  // An installed archive is updated in place when its start day cannot be read, when the catalogue
  // gives no first day, or when the two agree. Otherwise it is an update only if both days parse
  // and the local start is the later one. A local start of 2020-01-01 against a server first day
  // of 2018-01-01 gives an update; the reverse gives a fresh install.
  if (installed) {
    const auto header = read_archive_header_file(paths.archive);
    std::optional<std::string> installed_start;
    if (header) installed_start = common::format_date(header->start_day);
    if (!installed_start || !entry->first_day || *installed_start == *entry->first_day) {
      update = true;
    } else {
      const auto local_day = parse_catalog_day(installed_start);
      const auto server_day = parse_catalog_day(entry->first_day);
      update = local_day && server_day && *local_day > *server_day;
    }
    if (update) mode = "update";
  }
  // A start year takes effect only when the catalogue entry gives a first day; it then forces a
  // fresh install whatever is already installed.
  const bool start_year_mode = start_year.has_value() && entry->first_day.has_value();
  if (start_year_mode) {
    mode = "install";
    update = false;
  }
  send_progress_event(sink, events::Started{sym, mode});

  ArchiveInstallRequest request;
  request.update = update;
  request.symbol = sym;
  request.connection = *connection;
  request.entry = *entry;
  request.archive_path = paths.archive;
  request.folder = dir;
  // The driver's progress is forwarded as downloading events through the same sink.
  request.sink = progress_sink_of(sink);
  request.drivers = env.drivers;
  request.policy = env.policy;
  request.http = env.http;

  if (start_year_mode) {
    request.start_year = *start_year;
    auto region = install_archive_from_start_day(request);
    // Failures on this path are handled with update false, so a cancellation saves the download as
    // a fresh install.
    if (!region) return driver_failure(sink, sym, dir, paths, false, region.error(), env);
    // With no staged file there is nothing to check, so done is reported with zero fetched bytes
    // and the catalogue's last day.
    if (!region->staged) {
      send_progress_event(sink, events::Done{sym, "install", 0, entry_last_day(*entry), {}, {}});
      return done();
    }
    send_progress_event(sink, events::Verifying{sym});
    // The check watches the cancel flag, so a cancel can stop it part-way; verify_and_install then
    // tests the flag again.
    const auto verified =
        verify_archive_file(*region->staged, std::nullopt, nullptr, &archive_cancel_flag());
    return verify_and_install(
        sink, sym, dir, *region->staged, paths.archive, verified,
        events::Done{sym, "install", region->fetched_bytes, entry_last_day(*entry), {}, {}});
  }

  auto outcome = install_or_update_archive(request);
  if (!outcome) return driver_failure(sink, sym, dir, paths, update, outcome.error(), env);
  events::Done done_event{sym, mode, 0, {}, {}, {}};
  // A fallback is traced, then reported in the done event with its reason name and the bytes it
  // discarded.
  if (outcome->fallback) {
    trace_event("archive_update_fallback",
                fmt::format("symbol={} reason={} discarded_bytes={}", sym,
                            fallback_reason_name(*outcome->fallback), outcome->discarded_bytes));
    done_event.fallback = std::string(fallback_reason_name(*outcome->fallback));
    done_event.discarded_bytes = outcome->discarded_bytes;
  }
  // The reported last day comes from the replacement entry when the driver supplied one, otherwise
  // from the catalogue entry matched above.
  const ManifestEntry& used = outcome->replacement_entry ? *outcome->replacement_entry : *entry;
  done_event.last_day = used.last_day;
  // With no staged file there is nothing to verify or install, so done is reported with
  // fetched_bytes still 0.
  if (!outcome->staged) {
    send_progress_event(sink, done_event);
    return done();
  }
  send_progress_event(sink, events::Verifying{sym});
  const auto verified = verify_staged_archive(*outcome, *entry, &archive_cancel_flag());
  done_event.fetched_bytes = outcome->fetched_bytes;
  return verify_and_install(sink, sym, dir, *outcome->staged, paths.archive, verified, done_event);
}

}  // namespace

ConnectionFailure connection_failure_of(const ConnectionError& error) {
  // Only a bad address maps to Other; every other connection error is reported as a rejected
  // credential.
  const K kind = error.kind == ConnectionErrorKind::BadAddress ? K::Other : K::CredentialRejected;
  return ConnectionFailure{kind, error.text};
}

std::string_view job_outcome_text(const ArchiveJobOutcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Done:
      return "done";
    case Outcome::Kind::Cancelled:
      return "cancelled";
    case Outcome::Kind::Failed:
      // A failed outcome is named by its error kind, for example "disk_space".
      return error_kind_name(outcome.error);
  }
  // Reached only for a value outside the listed enumerators.
  return "other";
}

bool is_cancellation_error(const ArchiveFetchError& error) {
  // Only an Other fetch error whose message contains "cancel" in any letter case counts, for
  // example "Transfer Cancelled".
  return error.kind == ArchiveFetchError::Kind::Other &&
         common::to_lower_ascii(error.message).find("cancel") != std::string::npos;
}

ArchiveJobOutcome run_archive_job(std::string_view symbol, const std::filesystem::path& dir,
                                  ArchiveEventSink& sink, std::optional<std::uint32_t> start_year,
                                  const ArchiveJobEnv& env) {
  const auto normalized = normalize_archive_symbol(symbol);
  // Refusals before normalization report the symbol as given; every later step uses the normalized
  // form.
  if (!normalized)
    return fail_with(sink, symbol, K::Refused, "this symbol can not be used for an archive job");
  const std::string& sym = *normalized;

  // All of these checks run before the claim, so a refused request leaves a running job's claim
  // and flags untouched.
  if (session_uses(env, sym)) return fail_with(sink, sym, K::InUse, error_kind_text(K::InUse));

  if (auto connection = env.connection(); !connection)
    return fail_with(sink, sym, connection.error().kind, connection.error().message);

  if (!check_archive_folder(dir)) return fail_with(sink, sym, K::Refused, kNotAFolderText);

  const StagingPaths paths = archive_job_paths(dir, sym);
  const Installed installed = installed_state(paths.archive);
  if (installed == Installed::Unreadable) {
    return fail_with(sink, sym, K::Refused,
                     "the installed archive is unreadable; refusing to write anything");
  }
  // The install's final rename cannot replace a folder (or anything but a file), and the
  // download would be thrown away after the whole transfer.
  if (installed == Installed::NotAFile) {
    return fail_with(sink, sym, K::Refused,
                     "something other than an archive file is at the archive path; refusing to "
                     "write anything");
  }

  // The claim is released when it goes out of scope after run_claimed_job returns; `active` is
  // declared after it, so it is destroyed first and clears the symbol while the claim is still
  // held.
  ArchiveJobClaim claim;
  if (!claim.held()) return fail_with(sink, sym, K::Busy, kBusyJobText);
  ActiveSymbolScope active(sym);
  return run_claimed_job(sym, dir, sink, start_year, env, installed == Installed::File);
}

std::optional<std::string> archive_day_text(std::uint32_t day) {
  // For example, any day above the bound gives nullopt, and the Cancelled event then carries no
  // saved day.
  if (day > kLastRepresentableDay) return std::nullopt;
  return common::format_date(day);
}

std::optional<std::string> stop_job_and_save(const std::filesystem::path& dir,
                                             std::string_view symbol,
                                             const std::filesystem::path& archive, bool update,
                                             ArchiveEventSink& sink, const ArchiveJobEnv& env) {
  // On exit nothing is promoted: the staging is kept as it is and no saved day is reported.
  if (archive_exit_requested().load()) {
    keep_staging_for_resume(dir, symbol, "cancelled");
    return std::nullopt;
  }
  // While a session uses the symbol its archive is not replaced, but the staging is still kept. A
  // failed promotion is only traced, and the job still ends as cancelled.
  if (!session_uses(env, symbol)) {
    send_progress_event(sink, events::Saving{std::string(symbol)});
    const auto paths = archive_job_paths(dir, symbol);
    if (auto saved = promote_staged_archive(paths.staging, archive, update); !saved) {
      trace_event("archive_stopped_save_failed",
                  fmt::format("symbol={} err={}", symbol, saved.error()));
    }
  }
  keep_staging_for_resume(dir, symbol, "cancelled");
  // The day comes from the record that promotion leaves; with no record, none is reported.
  const auto record = take_last_saved_archive_day();
  if (!record) return std::nullopt;
  return archive_day_text(record->last_day);
}

std::uint64_t sidecar_downloaded_bytes(const Sidecar& sidecar) {
  // Counts the bytes the sidecar records as downloaded. A done segment counts its inclusive span,
  // end - start + 1, and an unfinished one its downloaded count. Each term and the total are
  // capped at the file's byte count, and the sum saturates at UINT64_MAX. With bytes 1000, a done
  // segment 0–499 and an unfinished one holding 300, the result is 500 + 300 = 800.
  std::uint64_t sum = 0;
  const auto add = [&sum](std::uint64_t term) {
    sum = term > UINT64_MAX - sum ? UINT64_MAX : sum + term;
  };
  for (const SegmentState& s : sidecar.segments) {
    std::uint64_t term = 0;
    if (s.done) {
      const std::uint64_t span = s.end < s.start ? 0 : s.end - s.start;
      term = span == UINT64_MAX ? UINT64_MAX : span + 1;
    } else {
      term = s.downloaded;
    }
    add(std::min(term, sidecar.bytes));
  }
  return std::min(sum, sidecar.bytes);
}

void keep_staging_for_resume(const std::filesystem::path& dir, std::string_view symbol,
                             std::string_view end) {
  const StagingPaths paths = archive_job_paths(dir, symbol);
  const auto sidecar = read_download_sidecar(paths.sidecar);
  const std::uint64_t downloaded = sidecar ? sidecar_downloaded_bytes(*sidecar) : 0;
  // If anything was downloaded, both files are kept for a later resume and the case is only
  // traced. A download with no recorded bytes, or with an unreadable sidecar, has both its staging
  // file and its sidecar removed.
  if (downloaded > 0) {
    std::error_code ec;
    std::uint64_t on_disk = std::filesystem::file_size(paths.staging, ec);
    if (ec) on_disk = 0;
    trace_event("archive_staging_kept",
                fmt::format("symbol={} end={} downloaded={} bytes_on_disk={}", symbol, end,
                            downloaded, on_disk));
    return;
  }
  remove_if_present(paths.staging);
  remove_if_present(paths.sidecar);
}

void wait_for_archive_jobs_at_exit(std::function<void(std::chrono::milliseconds)> sleep,
                                   std::function<std::chrono::steady_clock::time_point()> now) {
  // Returns at once when no job is running. Otherwise it raises the exit and cancel flags, then
  // polls every 50 ms for at most 3 seconds, so the job may still be running when it returns.
  // `sleep` and `now` may be empty, in which case the real sleep and steady clock are used;
  // passing them in drives the wait without real time.
  if (!archive_job_running().load()) return;
  archive_exit_requested().store(true);
  archive_cancel_flag().store(true);
  if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  const auto start = now();
  while (archive_job_running().load()) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now() - start).count() >= 3) return;
    sleep(std::chrono::milliseconds{50});
  }
}

// ---- Paused downloads ----

std::expected<PausedSave, std::string> save_paused_download(const std::filesystem::path& dir,
                                                            std::string_view symbol,
                                                            const ArchiveJobEnv& env) {
  // The failure strings "refused", "busy" and "in_use" match the names of those error kinds.
  // Unlike run_archive_job, this takes the claim before the session check.
  const auto normalized = normalize_archive_symbol(symbol);
  if (!normalized) return std::unexpected(std::string("refused"));
  const std::string& sym = *normalized;
  if (auto folder = check_archive_folder(dir); !folder) return std::unexpected(folder.error());
  ArchiveJobClaim claim;
  if (!claim.held()) return std::unexpected(std::string("busy"));
  if (session_uses(env, sym)) return std::unexpected(std::string("in_use"));
  ActiveSymbolScope active(sym);

  const StagingPaths paths = archive_job_paths(dir, sym);
  std::error_code ec;
  const bool installed = std::filesystem::is_regular_file(paths.archive, ec);
  std::optional<std::uint32_t> installed_start;
  if (installed) {
    if (auto header = read_archive_header_file(paths.archive)) installed_start = header->start_day;
  }
  const auto sidecar = read_download_sidecar(paths.sidecar);
  bool update = false;
  // The staging is promoted as an update only when an archive is installed and a sidecar is read
  // with other than two segments. On top of that, either the sidecar records no start day, or both
  // start days are known and the sidecar's is not earlier. In every other case it is promoted as a
  // fresh install.
  if (installed && sidecar && sidecar->segments.size() != 2) {
    update = !sidecar->start_day || (installed_start && *sidecar->start_day >= *installed_start);
  }
  // The record is cleared first, so the day reported after Saved is the one this promotion leaves.
  clear_last_saved_archive_day();
  const auto promoted = promote_staged_archive(paths.staging, paths.archive, update);
  if (!promoted) return std::unexpected(promoted.error());
  // NothingComplete and NoResumableStaging are both answered as "nothing_complete";
  // not_covering_yet reports no day and zero bytes.
  switch (*promoted) {
    case PromotionOutcome::Saved: {
      const auto record = take_last_saved_archive_day();
      if (!record) return std::unexpected(std::string(missing_promotion_record_error()));
      return PausedSave{"saved", archive_day_text(record->last_day), record->bytes};
    }
    case PromotionOutcome::NotCoveringYet:
      return PausedSave{"not_covering_yet", std::nullopt, 0};
    case PromotionOutcome::NothingComplete:
    case PromotionOutcome::NoResumableStaging:
      break;
  }
  return PausedSave{"nothing_complete", std::nullopt, 0};
}

std::expected<std::uint64_t, std::string> discard_staging(
    const std::filesystem::path& dir, const std::optional<std::string>& symbol) {
  if (auto folder = check_archive_folder(dir); !folder) return std::unexpected(folder.error());
  std::optional<std::string> sym;
  if (symbol) {
    auto normalized = normalize_archive_symbol(*symbol);
    if (!normalized) return std::unexpected(normalized.error());
    // A name made only of dots, such as "." or "..", is refused even when normalization accepts
    // it.
    if (normalized->find_first_not_of('.') == std::string::npos)
      return std::unexpected(
          std::string("the symbol may only contain letters, digits, '.', '_' and '-'"));
    sym = std::move(*normalized);
  }
  ArchiveJobClaim claim;
  if (!claim.held()) return std::unexpected(std::string("busy"));
  if (sym) {
    const StagingPaths paths = archive_job_paths(dir, *sym);
    // With a symbol, only its staging file and sidecar are removed, and the answer is what
    // remove_if_present reports for the two added together.
    return remove_if_present(paths.staging) + remove_if_present(paths.sidecar);
  }
  std::vector<std::filesystem::path> stagings;
  std::vector<std::filesystem::path> sidecars;
  std::error_code ec;
  // Without a symbol, every staged download in the folder is removed. Paths are gathered first and
  // deleted after the scan, so the folder is not changed while it is being iterated.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("the archive folder could not be read: {}", ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    const std::string name = it->path().filename().string();
    const auto starts = name.starts_with("sim_ticks_");
    // "sim_ticks_" and ".zelk.part" are ten characters each, so a length over 20 requires at least
    // one symbol character; ".zelk.part.json" is 15, hence over 25 for sidecars. Only regular
    // files are considered.
    if (starts && name.size() > 20 && name.ends_with(".zelk.part")) {
      stagings.push_back(it->path());
    } else if (starts && name.size() > 25 && name.ends_with(".zelk.part.json")) {
      sidecars.push_back(it->path());
    }
  }
  // An error during iteration stops the scan, and this check then fails the call before anything
  // is deleted.
  if (ec)
    return std::unexpected(fmt::format("the archive folder could not be read: {}", ec.message()));
  std::uint64_t freed = 0;
  for (const auto& staging : stagings)
    freed += remove_if_present(staging) + remove_if_present(sidecar_path_of(staging));
  // A sidecar whose staging file is no longer a regular file is removed as an orphan. This
  // includes sidecars whose staging the loop above just removed; remove_if_present is called on
  // them again.
  for (const auto& sidecar : sidecars) {
    std::filesystem::path staging = sidecar;
    staging.replace_extension();  // drops ".json"
    std::error_code sec;
    if (!std::filesystem::is_regular_file(staging, sec)) freed += remove_if_present(sidecar);
  }
  return freed;
}

// ---- Deletion of an installed archive ----

std::expected<std::string, std::string> clear_archive(
    std::string_view symbol, std::string_view source, std::string_view dir,
    const std::function<std::expected<std::string, std::string>()>& workspace,
    const ArchiveJobEnv& env) {
  // An archive whose source is "broker", in any ASCII case, cannot be cleared here.
  if (common::iequals_ascii(source, "broker"))
    return std::unexpected(std::string(kBrokerClearText));
  const auto file_name = archive::validate_archive_symbol(symbol);
  if (!file_name) return std::unexpected(file_name.error());
  // validate_archive_symbol answers with the file name, and the symbol is cut out between the
  // 10-character prefix and the 5-character suffix: "sim_ticks_EURUSD.zelk" (21 characters) gives
  // substr(10, 6), which is "EURUSD".
  const std::string sym = file_name->substr(10, file_name->size() - 15);  // "sim_ticks_" ".zelk"

  std::filesystem::path folder;
  // A blank dir falls back to the workspace callback, and that callback's error is passed through
  // unchanged.
  if (!common::is_blank(dir)) {
    folder = std::filesystem::path(std::string(dir));
  } else {
    auto ws = workspace();
    if (!ws) return std::unexpected(ws.error());
    folder = *ws;
  }
  const std::filesystem::path target = folder / *file_name;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return std::unexpected(fmt::format("{} not found \u2014 nothing to clear", *file_name));

  // Linux deletes a file that a session or a transfer has open, so both are refused here
  // instead of relying on the system to refuse.
  if (session_uses(env, sym)) return std::unexpected(std::string(error_kind_text(K::InUse)));
  {
    std::lock_guard lock(active_symbol().lock);
    // Compared exactly, not ignoring case, against the running job's normalized symbol.
    if (active_symbol().symbol && *active_symbol().symbol == sym)
      return std::unexpected(std::string(kBusyJobText));
  }

  // The containment check fails closed: a path that cannot be resolved is not deleted.
  std::error_code ec;
  const auto real_target = std::filesystem::canonical(target, ec);
  std::error_code fec;
  const auto real_folder = std::filesystem::canonical(folder, fec);
  // The resolved file must sit directly in the resolved folder, so a name that is a link leading
  // elsewhere is refused.
  if (ec || fec || real_target.parent_path() != real_folder)
    return std::unexpected(
        fmt::format("refusing to delete outside workspace: {}", target.string()));

  std::uint64_t size = 0;
  // The size is read again just before unlinking; if that stat fails, the message reports 0 bytes.
  if (::stat(target.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  // On failure, the system's error text for errno is returned as the error.
  if (::unlink(target.c_str()) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return fmt::format("Cleared {} ({} bytes freed)", *file_name, size);
}

}  // namespace velmora::download
