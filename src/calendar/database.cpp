/*
 * Summarises and clears the calendar store in a workspace folder, and formats the date texts they
 * use. The summary reads the store's bytes and answers from the provenance record when that
 * record's digest matches them. Otherwise it parses the store and scans every event for the
 * earliest and latest time and for the last time with an actual figure. Clearing writes a backup
 * copy, synced to disk under a name no file has taken, before it deletes the store and the
 * provenance record.
 */
#include "calendar/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "calendar/event_store.hpp"
#include "calendar/hashes.hpp"
#include "common/days.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "download/file_io.hpp"

namespace velmora::calendar {

namespace {

namespace fs = std::filesystem;

// Years a calendar date can name (beyond them a time is no date).
constexpr std::int64_t kMinYear = -262'144;
// utc_date_text answers an empty text for a year outside kMinYear..kMaxYear.
constexpr std::int64_t kMaxYear = 262'143;
// Bounds the name search, so a folder in which every candidate name is taken ends in an error
// instead of an endless loop.
constexpr int kMaxBackupTries = 1000;

// Years 0..9999 get four zero-padded digits (42 -> "0042"); a negative year gets "-" and at least
// four digits (-5 -> "-0005"); a year above 9999 gets "+" (10000 -> "+10000").
std::string year_text(std::int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("+{}", year);
}

// The first attempt has no suffix; attempt 2 gives "calendar_events.{stamp}-2.bak.json".
std::string backup_name(const std::string& stamp, int attempt) {
  return attempt == 1 ? fmt::format("calendar_events.{}.bak.json", stamp)
                      : fmt::format("calendar_events.{}-{}.bak.json", stamp, attempt);
}

// A byte-for-byte copy under a name nobody has taken, on disk before the store goes.
std::expected<std::string, std::string> write_backup(const fs::path& folder,
                                                     std::span<const std::uint8_t> bytes,
                                                     const std::string& stamp) {
  // O_EXCL makes the open fail with EEXIST when the name exists, so an existing file is never
  // overwritten; any other open error ends the search.
  for (int attempt = 1; attempt <= kMaxBackupTries; ++attempt) {
    const std::string name = backup_name(stamp, attempt);
    const fs::path path = folder / name;
    download::UniqueFd fd(
        common::open_own_file(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(common::os_error_text(errno));
    }
    int err = download::pwrite_all(fd.get(), bytes, 0);
    // The fsync puts the bytes on disk before the store is deleted; each step runs only if the
    // previous one succeeded, so the first error is the one reported.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err == 0) err = fd.close();
    // On a failed write or sync the file is closed and removed, so no incomplete copy is left
    // under a backup name.
    if (err != 0) {
      fd.reset();
      ::unlink(path.c_str());
      return std::unexpected(common::os_error_text(err));
    }
    // Syncing the folder makes the new name itself durable, not just the file's bytes.
    download::sync_folder(folder);
    return name;
  }
  return std::unexpected(fmt::format("every backup name for {} is taken", stamp));
}

}  // namespace

std::string utc_date_text(std::int64_t ms) {
  // day_of_ms floors, so ms = -1 falls on the day before day 0, not on day 0.
  const common::CivilDate d = common::civil_from_days(common::day_of_ms(ms));
  if (d.year < kMinYear || d.year > kMaxYear) return {};
  return fmt::format("{}-{:02}-{:02}", year_text(d.year), d.month, d.day);
}

std::string backup_stamp(std::int64_t ms) {
  const common::CivilDate d = common::civil_from_days(common::day_of_ms(ms));
  // The seconds of the day are split into hours, minutes and seconds: s = 3725 gives "010205".
  const std::int64_t s = common::ms_of_day(ms) / 1000;
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", year_text(d.year), d.month, d.day, s / 3600,
                     s / 60 % 60, s % 60);
}

std::expected<std::optional<CalendarSummary>, std::string> get_calendar_summary(
    const fs::path& workspace) {
  const fs::path path = workspace / kStoreFileName;
  std::error_code ec;
  // A missing path, or one that is not a regular file, answers none rather than an error; `ec`
  // keeps a failed status check from throwing, and that case also answers none.
  if (!fs::is_regular_file(path, ec)) return std::optional<CalendarSummary>{};
  const auto bytes = common::read_file(path, kMaxStoreBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (const auto record = read_calendar_provenance(workspace);
      record && record->master_event_count != 0 && record->master_sha256 == sha256_hex(*bytes)) {
    return CalendarSummary{.event_count = record->master_event_count,
                           .start_date = utc_date_text(record->earliest_event_msc),
                           .end_date = utc_date_text(record->latest_event_msc),
                           .file_size_bytes = bytes->size(),
                           .last_actual_time_msc = record->last_actual_time_msc,
                           .generated_at = record->source_generated_at};
  }
  auto events = read_calendar_store(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!events) return std::unexpected(std::move(events.error()));
  if (events->empty()) return std::optional<CalendarSummary>{};
  CalendarSummary summary;
  summary.event_count = events->size();
  // The store's order is not relied on: lo and hi start at the first event and take the minimum
  // and maximum over all events.
  std::int64_t lo = events->front().time_msc, hi = lo;
  for (const CalendarEventPayload& e : *events) {
    lo = std::min(lo, e.time_msc);
    hi = std::max(hi, e.time_msc);
    if (!common::is_blank(e.actual)) {
      // value_or seeds the first event with an actual figure with its own time; events with
      // actuals at 5 and then 3 leave 5.
      summary.last_actual_time_msc =
          std::max(summary.last_actual_time_msc.value_or(e.time_msc), e.time_msc);
    }
  }
  summary.start_date = utc_date_text(lo);
  summary.end_date = utc_date_text(hi);
  summary.file_size_bytes = bytes->size();
  return summary;
}

std::expected<std::string, std::string> clear_economic_calendar(const fs::path& workspace,
                                                                std::int64_t now_ms) {
  const fs::path store = workspace / kStoreFileName;
  std::error_code ec;
  // A missing store is not an error: the success channel carries this text, and no backup is made.
  if (!fs::is_regular_file(store, ec)) return std::string("No calendar database found");
  const auto bytes = common::read_file(store);
  if (!bytes) return std::unexpected(bytes.error());
  auto backup = write_backup(workspace, *bytes, backup_stamp(now_ms));
  if (!backup) return std::unexpected(std::move(backup.error()));
  // The store is deleted only after the backup exists, so a failed backup leaves the store as it
  // was.
  if (::unlink(store.c_str()) != 0) return std::unexpected(common::os_error_text(errno));
  ::unlink((workspace / kProvenanceFileName).c_str());  // absent or not: nothing to report
  return fmt::format("Economic calendar cleared. Previous dataset archived to {}", *backup);
}

}  // namespace velmora::calendar
