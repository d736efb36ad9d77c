/*
 * Builds the catalogue table by checking the folder, fetching the server manifest and caching it,
 * then scanning the folder once for installed ".zelk" archives and their coverage. Each manifest
 * entry then becomes a row: its installed size and span, an unfinished download judged from the
 * staging file and its sidecar, and a state from decide_row_state. The rows are sorted by symbol
 * and can be serialized by catalog_listing_json. The scan index must exist before rows are built,
 * because catalog_row only looks spans up in it.
 */
#include "download/catalog_listing.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "archive/coverage.hpp"
#include "archive/instrument_lookup.hpp"
#include "common/days.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "download/archive_events.hpp"
#include "download/archive_job.hpp"
#include "download/job_helpers.hpp"
#include "download/manifest_cache.hpp"

namespace velmora::download {

namespace {

// The order must follow the enumerators of ArchiveRowState, because row_state_name indexes this
// array by the enum's value; `.at` throws std::out_of_range for a value past the end.
constexpr std::array<std::string_view, 5> kStateNames{
    "not_installed", "up_to_date", "update_available", "starts_later", "different_span"};

// Always writes the key, then either the text or null, so readers can rely on the key being
// present.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.plain_key(key);
  if (v)
    w.string_value(*v);
  else
    w.null_value();
}

// Serves any optional integer type (the uint32 day counts and the uint64 sizes) through the
// writer's u64 value.
template <class T>
void optional_u64(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.plain_key(key);
  if (v)
    w.u64_value(*v);
  else
    w.null_value();
}

std::string read_failure(std::string_view text) {
  return fmt::format("the archive folder could not be read: {}", text);
}

}  // namespace

std::string_view row_state_name(ArchiveRowState state) {
  return kStateNames.at(static_cast<std::size_t>(state));
}

// Keys are written in a fixed order. Optional row fields appear as null, while inside "partial"
// the keys "stale", "bytes_on_disk" and "age_days" are left out entirely when absent or false.
std::string catalog_listing_json(const ArchiveCatalogListing& listing) {
  json::Writer w;
  w.begin_object();
  w.plain_key("generated_at");
  w.string_value(listing.generated_at);
  w.plain_key("rows");
  w.begin_array();
  for (const ArchiveCatalogRow& r : listing.rows) {
    w.begin_object();
    w.plain_key("symbol");
    w.string_value(r.symbol);
    w.plain_key("bytes");
    w.u64_value(r.bytes);
    optional_text(w, "first_day", r.first_day);
    optional_text(w, "last_day", r.last_day);
    w.plain_key("state");
    w.string_value(row_state_name(r.state));
    optional_u64(w, "installed_bytes", r.installed_bytes);
    optional_text(w, "installed_last_day", r.installed.last_day);
    optional_text(w, "installed_first_day", r.installed.first_day);
    optional_u64(w, "installed_days_present", r.installed.days_present);
    optional_u64(w, "installed_days_total", r.installed.days_total);
    w.plain_key("category");
    w.string_value(r.category);
    w.plain_key("partial");
    // A null "partial" means decide_partial found no usable unfinished download, or the entry had
    // no staging file or readable sidecar.
    if (!r.partial) {
      w.null_value();
    } else {
      const PartialDownload& p = *r.partial;
      w.begin_object();
      w.plain_key("downloaded");
      w.u64_value(p.downloaded);
      w.plain_key("total");
      w.u64_value(p.total);
      optional_u64(w, "start_year", p.start_year);
      w.plain_key("is_update");
      w.bool_value(p.is_update);
      if (p.stale) {
        w.plain_key("stale");
        w.bool_value(true);
      }
      if (p.bytes_on_disk) {
        w.plain_key("bytes_on_disk");
        w.u64_value(*p.bytes_on_disk);
      }
      if (p.age_days) {
        w.plain_key("age_days");
        w.u64_value(*p.age_days);
      }
      w.plain_key("can_save");
      w.bool_value(p.can_save);
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// With nothing installed the state is NotInstalled. When both first days are present they are
// compared as parsed dates: a later local start gives StartsLater and an earlier one gives
// DifferentSpan. If either date fails to parse, any textual difference gives DifferentSpan.
// Otherwise the row is UpToDate only when the sizes match and the last days are equal, where two
// absent last days also count as equal.
ArchiveRowState decide_row_state(const ManifestEntry& entry,
                                 std::optional<std::uint64_t> installed_bytes,
                                 const InstalledSpan& installed) {
  if (!installed_bytes) return ArchiveRowState::NotInstalled;
  if (installed.first_day && entry.first_day) {
    const auto local = common::parse_date(*installed.first_day);
    const auto server = common::parse_date(*entry.first_day);
    if (local && server) {
      if (*local > *server) return ArchiveRowState::StartsLater;
      if (*local < *server) return ArchiveRowState::DifferentSpan;
    } else if (*installed.first_day != *entry.first_day) {
      return ArchiveRowState::DifferentSpan;
    }
  }
  const bool last_days_agree = entry.last_day == installed.last_day;
  return *installed_bytes == entry.bytes && last_days_agree ? ArchiveRowState::UpToDate
                                                            : ArchiveRowState::UpdateAvailable;
}

// An entry of zero bytes has no partial. Totals come from the sidecar, not the entry. A region
// sidecar (one with start_day) may be shorter than the entry, while a whole one must match it
// exactly. A staging file shorter or longer than the sidecar's length, a digest differing in more
// than ASCII case, or a region sidecar of zero bytes all mark the partial stale, but it is still
// returned.
std::optional<PartialDownload> decide_partial(const ManifestEntry& entry, const StagingFacts& facts,
                                              const InstalledSpan& installed) {
  if (entry.bytes == 0) return std::nullopt;
  const Sidecar& sc = facts.sidecar;
  PartialDownload p;
  p.total = sc.bytes;
  p.downloaded = sidecar_downloaded_bytes(sc);
  const bool digest_matches = common::iequals_ascii(sc.sha256, entry.sha256);
  const bool size_fits = sc.start_day ? sc.bytes <= entry.bytes : sc.bytes == entry.bytes;
  const bool full = facts.staging_len == sc.bytes;
  const bool stale = !(digest_matches && size_fits && full) || (sc.start_day && sc.bytes == 0);
  // Saving is offered only for a full-length staging file with a single unfinished segment.
  p.can_save = full && sc.segments.size() == 1 && !sc.segments[0].done;
  p.bytes_on_disk = facts.bytes_on_disk;
  p.age_days = facts.age_days;

  // An installed archive makes the partial an update unless the sidecar has exactly two segments.
  const bool update_context = facts.installed && sc.segments.size() != 2;
  bool within_installed = false;
  // A region start counts as within the installed span when it is on or after the installed first
  // day, or when that first day parses to a negative day number.
  if (sc.start_day && installed.first_day) {
    if (const auto first = common::parse_date(*installed.first_day))
      within_installed = *first < 0 || std::int64_t{*sc.start_day} >= *first;
  }
  if (stale) {
    p.stale = true;
    p.is_update = update_context && (!sc.start_day || within_installed);
    return p;
  }
  if (update_context && (!sc.start_day || within_installed)) {
    p.is_update = true;
    return p;
  }
  // Reaching here, a whole download (no start day) is neither stale nor an update, so it is a
  // plain resumable partial.
  if (!sc.start_day) return p;
  // A region partial is only accepted when it starts exactly where a start-year install would.
  // With the server's first day at 2010-03-15, a start of 2010-03-15 gives year 2010 and
  // 2012-01-01 gives year 2012. A start of 2012-02-01 matches neither its Jan 1 nor the first day,
  // so it yields none. Days before day 0 are clamped to 0 first.
  if (!entry.first_day) return std::nullopt;
  const auto parsed = common::parse_date(*entry.first_day);
  if (!parsed) return std::nullopt;
  const std::int64_t f = std::max<std::int64_t>(*parsed, 0);
  const std::int64_t start = *sc.start_day;
  const auto civil = common::civil_from_days(start);
  const std::int64_t jan1 = common::days_from_civil(civil.year, 1, 1);
  if (start < f || start != std::max(jan1, f)) return std::nullopt;
  p.start_year = static_cast<std::uint32_t>(civil.year);
  return p;
}

// Truncates to whole days: 36 hours gives 1. A write time at or after `now` gives 0, and very
// large gaps saturate at UINT32_MAX.
std::uint32_t whole_days_between(std::chrono::system_clock::time_point written,
                                 std::chrono::system_clock::time_point now) {
  if (written >= now) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(seconds / 86'400, UINT32_MAX));
}

namespace {

// Uses the modification time in whole seconds. A failed stat yields no age rather than an error.
std::optional<std::uint32_t> age_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec)));
  return whole_days_between(written, std::chrono::system_clock::now());
}

// The error_code overload keeps an unreadable size from throwing; it becomes an absent value.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Keeps the directory entry's own name beside its coverage so the later filter can compare it with
// the symbol the archive itself reports.
struct Indexed {
  std::string file_name;
  archive::ArchiveCoverage coverage;
};

// Directory errors abort the whole scan. Entries are skipped when they are not regular files
// (symlink_status, so links are not followed), have non-UTF-8 names, or lack a case-insensitive
// ".zelk" suffix, and broker tick files are skipped too. Coverage failures of kind InvalidData,
// PermissionDenied or InUse skip just that file; any other kind aborts.
std::expected<std::map<std::string, InstalledSpan>, std::string> scan_installed(
    const std::filesystem::path& dir) {
  std::vector<Indexed> kept;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(read_failure(ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(read_failure(ec.message()));
    std::error_code kind_ec;
    const auto st = it->symlink_status(kind_ec);
    if (kind_ec || !std::filesystem::is_regular_file(st)) continue;
    const std::string name = it->path().filename().string();
    if (!json::is_valid_utf8(name)) continue;
    const std::string lower = common::to_lower_ascii(name);
    if (!lower.ends_with(".zelk") || lower.starts_with("sim_ticks_broker_")) continue;
    auto coverage = archive::read_archive_coverage(it->path(), true);
    if (!coverage) {
      using AK = archive::ArchiveErrorKind;
      const AK kind = coverage.error().kind;
      if (kind == AK::InvalidData || kind == AK::PermissionDenied || kind == AK::InUse) continue;
      return std::unexpected(read_failure(coverage.error().message));
    }
    kept.push_back({name, std::move(*coverage)});
  }
  if (ec) return std::unexpected(read_failure(ec.message()));
  // Only a file named exactly "sim_ticks_{symbol}.zelk", with the symbol read from inside the
  // archive, enters the index, so a renamed or mislabelled archive is ignored. For a repeated
  // symbol the first entry in sorted order is kept.
  std::stable_sort(kept.begin(), kept.end(), [](const Indexed& a, const Indexed& b) {
    return a.coverage.symbol < b.coverage.symbol;
  });
  std::map<std::string, InstalledSpan> index;
  for (const Indexed& k : kept) {
    if (k.file_name != fmt::format("sim_ticks_{}.zelk", k.coverage.symbol)) continue;
    if (index.contains(k.coverage.symbol)) continue;
    InstalledSpan span;
    // An archive without a start date still enters the index, but with an empty span, which
    // catalog_row then ignores.
    if (!k.coverage.start_date.empty()) {
      span.first_day = k.coverage.start_date;
      span.last_day = k.coverage.end_date;
      span.days_present = k.coverage.available_days;
      span.days_total = k.coverage.total_days;
    }
    index.emplace(k.coverage.symbol, span);
  }
  return index;
}

// The category falls back to "other". A symbol that does not normalize gets no installed or
// partial data and so reads NotInstalled. If the archive is a regular file but its size cannot be
// read, installed_bytes stays absent and the state is also NotInstalled.
ArchiveCatalogRow catalog_row(const ManifestEntry& entry, const std::filesystem::path& dir,
                              const std::map<std::string, InstalledSpan>& index) {
  ArchiveCatalogRow row;
  row.symbol = entry.symbol;
  row.bytes = entry.bytes;
  row.first_day = entry.first_day;
  row.last_day = entry.last_day;
  const auto sym = normalize_archive_symbol(entry.symbol);
  row.category = archive::instrument_asset_class(sym ? *sym : entry.symbol).value_or("other");
  if (sym) {
    const StagingPaths paths = archive_job_paths(dir, *sym);
    std::error_code ec;
    const bool installed = std::filesystem::is_regular_file(paths.archive, ec);
    if (installed) {
      row.installed_bytes = size_of(paths.archive);
      if (auto found = index.find(*sym); found != index.end() && found->second.first_day)
        row.installed = found->second;
    }
    if (std::filesystem::is_regular_file(paths.staging, ec)) {
      const auto staging_len = size_of(paths.staging);
      const auto sidecar = read_download_sidecar(paths.sidecar);
      // A partial needs both a readable staging length and a readable sidecar; either missing
      // leaves `partial` empty.
      if (staging_len && sidecar) {
        StagingFacts facts{*staging_len, *sidecar, size_of(paths.staging), age_of(paths.staging),
                           installed};
        row.partial = decide_partial(entry, facts, row.installed);
      }
    }
  }
  row.state = decide_row_state(entry, row.installed_bytes, row.installed);
  return row;
}

}  // namespace

// The folder is checked before any network request, and the manifest is cached before the scan, so
// a later scan failure still leaves the cache updated. Rows keep manifest order among equal
// symbols.
std::expected<ArchiveCatalogListing, std::string> build_catalog_listing(
    const std::filesystem::path& dir, std::string_view base, std::string_view credential) {
  if (auto folder = check_archive_folder(dir); !folder) return std::unexpected(folder.error());
  auto manifest = fetch_archive_manifest(base, credential);
  if (!manifest) return std::unexpected(std::string(catalog_failure_text(manifest.error())));
  store_manifest_cache(base, *manifest);
  auto index = scan_installed(dir);
  if (!index) return std::unexpected(index.error());

  ArchiveCatalogListing listing;
  listing.generated_at = manifest->generated_at;
  listing.rows.reserve(manifest->archives.size());
  for (const ManifestEntry& entry : manifest->archives)
    listing.rows.push_back(catalog_row(entry, dir, *index));
  std::stable_sort(
      listing.rows.begin(), listing.rows.end(),
      [](const ArchiveCatalogRow& a, const ArchiveCatalogRow& b) { return a.symbol < b.symbol; });
  return listing;
}

}  // namespace velmora::download
