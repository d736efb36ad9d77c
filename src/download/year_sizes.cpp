/*
 * Answers which calendar years an install of a symbol's server archive could start with, and for
 * each year the first day that has data and the size of the archive that install creates.
 * archive_head_year_sizes finds the symbol in the catalogue (cached or fetched), gets the
 * archive's head from a process-wide cache or the server, and hands it to list_start_years, which
 * asks the start-year planner about each year and reads the head's day table. The head cache is
 * shared by all callers and guarded by one mutex. year_sizes_json turns the result into the
 * command's JSON body.
 */
#include "download/year_sizes.hpp"

#include <fmt/format.h>

#include <ctime>
#include <deque>
#include <mutex>

#include "archive/head_checks.hpp"
#include "common/days.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "download/archive_events.hpp"
#include "download/job_helpers.hpp"
#include "download/job_state.hpp"
#include "download/manifest_cache.hpp"

namespace velmora::download {

namespace {

// Upper bound on the manifest start day and on any first day found; a day above it is refused
// before it reaches a date conversion.
constexpr std::uint32_t kLastRepresentableDay = 2'146'764'484;

// One cached server head, found again only by an exact match of symbol, digest and length, so a
// replaced server archive never reuses an old head.
struct HeadEntry {
  std::string symbol;
  std::string sha256;
  std::uint64_t bytes = 0;
  SharedHead head;
};

// A first-in, first-out list capped at kServerHeadCacheSize; every access holds `lock`.
struct HeadCache {
  std::mutex lock;
  std::deque<HeadEntry> entries;
};
// Built on first use; a function-local static gives thread-safe construction.
HeadCache& head_cache() {
  static HeadCache cache;
  return cache;
}

// The three manifest facts the start-year planner needs: first day, length and digest.
archive::ManifestFacts facts_of(const ManifestEntry& e) {
  return archive::ManifestFacts{e.first_day, e.bytes, e.sha256};
}

}  // namespace

// Keys come out in a fixed order: symbol, then per year "year", "first_day" (a formatted date) and
// "bytes".
std::string year_sizes_json(const ArchiveYearSizes& sizes) {
  json::Writer w;
  w.begin_object();
  w.plain_key("symbol");
  w.string_value(sizes.symbol);
  w.plain_key("years");
  w.begin_array();
  for (const ArchiveYearSize& y : sizes.years) {
    w.begin_object();
    w.plain_key("year");
    w.i64_value(y.year);
    w.plain_key("first_day");
    w.string_value(y.first_day);
    w.plain_key("bytes");
    w.u64_value(y.bytes);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// The first entry whose symbol matches ignoring ASCII case wins. Its file name must equal the name
// built from `symbol` exactly, so for "EURUSD" only "sim_ticks_EURUSD.zelk" passes.
std::expected<CatalogStart, std::string> catalog_start_day(
    const std::vector<ManifestEntry>& entries, std::string_view symbol) {
  const ManifestEntry* entry = nullptr;
  for (const ManifestEntry& e : entries) {
    if (common::iequals_ascii(e.symbol, symbol)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr)
    return std::unexpected(std::string("the server's catalogue has no archive for this symbol"));
  if (entry->file != fmt::format("sim_ticks_{}.zelk", symbol))
    return std::unexpected(std::string("the server's file name for this symbol is not usable"));
  if (!entry->first_day) {
    return std::unexpected(
        std::string("manifest first_day missing: start-year install requires manifest first day"));
  }
  const auto day = archive::manifest_day(entry->first_day);
  if (!day) return std::unexpected(std::string("manifest first_day is not a usable date"));
  return CatalogStart{*entry, *day};
}

// One entry per year the planner accepts; a year it refuses is skipped, but a truncated table or a
// year with no populated day fails the whole listing.
std::expected<ArchiveYearSizes, std::string> list_start_years(const std::vector<std::uint8_t>& head,
                                                              const ManifestEntry& entry,
                                                              std::uint32_t start_day,
                                                              std::int32_t current_year) {
  const archive::Head view(head);
  auto header = archive::parse_archive_head(view);
  if (!header) return std::unexpected(header.error());
  const std::uint32_t end_day = header->end_day;
  if (start_day > kLastRepresentableDay)
    return std::unexpected(std::string("manifest first_day is not a usable date"));
  const std::int64_t y0 = common::civil_from_days(start_day).year;
  // A current year earlier than the start year (a wrong clock) still lists the start year alone.
  const std::int64_t y1 = std::max<std::int64_t>(y0, current_year);
  ArchiveYearSizes out;
  out.symbol = entry.symbol;
  for (std::int64_t y = y0; y <= y1; ++y) {
    auto plan =
        archive::plan_start_year_install(view, facts_of(entry), static_cast<std::uint32_t>(y));
    if (!plan) continue;
    std::optional<std::uint32_t> first;
    // `d` is 64-bit so the loop cannot wrap when end_day is the largest 32-bit value.
    for (std::uint64_t d = plan->start_day; d <= end_day; ++d) {
      // The day table follows the 20-byte header with 8 bytes per day, counted from start_day:
      // start_day 100 and d 103 give offset 20 + 24 = 44, and the entry needs bytes 44..51 of the
      // head.
      const std::uint64_t at = 20 + 8 * (d - start_day);
      if (d < start_day || at + 8 > head.size())
        return std::unexpected(std::string("archive: day index table truncated"));
      // A nonzero table entry marks a day that holds data; the first one at or after the planned
      // start is that year's first day.
      if (archive::load_u64le(head.data() + at) != 0) {
        first = static_cast<std::uint32_t>(d);
        break;
      }
    }
    if (!first)
      return std::unexpected(std::string("archive: no populated day at or after the chosen start"));
    if (*first > kLastRepresentableDay)
      return std::unexpected(std::string("archive: day outside the representable window"));
    out.years.push_back(
        {static_cast<std::int32_t>(y), common::format_date(*first), plan->staged_len});
  }
  if (out.years.empty())
    return std::unexpected(std::string("the server archive has no year to start from"));
  return out;
}

std::int32_t current_local_year() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // When the local time cannot be worked out the year falls back to 1970.
  if (::localtime_r(&now, &local) == nullptr) return 1970;
  return local.tm_year + 1900;
}

void remember_server_head(std::string_view symbol, std::string_view sha256, std::uint64_t bytes,
                          SharedHead head) {
  HeadCache& c = head_cache();
  std::lock_guard lock(c.lock);
  // The oldest entry goes first; an equal entry already present is not removed, and lookup returns
  // the oldest match.
  if (c.entries.size() >= kServerHeadCacheSize) c.entries.pop_front();
  c.entries.push_back({std::string(symbol), std::string(sha256), bytes, std::move(head)});
}

SharedHead lookup_server_head(std::string_view symbol, std::string_view sha256,
                              std::uint64_t bytes) {
  HeadCache& c = head_cache();
  std::lock_guard lock(c.lock);
  for (const HeadEntry& e : c.entries) {
    if (e.symbol == symbol && e.sha256 == sha256 && e.bytes == bytes) return e.head;
  }
  return nullptr;
}

void clear_server_head_cache() {
  HeadCache& c = head_cache();
  std::lock_guard lock(c.lock);
  c.entries.clear();
}

std::expected<ArchiveYearSizes, std::string> archive_head_year_sizes(std::string_view symbol,
                                                                     std::string_view base,
                                                                     std::string_view credential,
                                                                     std::int32_t current_year) {
  const auto sym = normalize_archive_symbol(symbol);
  if (!sym) return std::unexpected(std::string(error_kind_text(ArchiveErrorKind::Refused)));
  // Clears a cancel flag left raised, but only while no archive job runs, so a running job's
  // cancel stays raised.
  if (!archive_job_running().load()) archive_cancel_flag().store(false);

  auto fetch_catalogue = [&]() -> std::expected<Manifest, std::string> {
    auto fetched = fetch_archive_manifest(base, credential);
    if (!fetched) return std::unexpected(std::string(catalog_failure_text(fetched.error())));
    store_manifest_cache(base, *fetched);
    return *fetched;
  };
  std::optional<Manifest> manifest = lookup_manifest_cache(base);
  const bool from_cache = manifest.has_value();
  if (!manifest) {
    auto fetched = fetch_catalogue();
    if (!fetched) return std::unexpected(fetched.error());
    manifest = std::move(*fetched);
  }
  auto start = catalog_start_day(manifest->archives, *sym);
  if (!start) return std::unexpected(start.error());

  SharedHead head = lookup_server_head(*sym, start->entry.sha256, start->entry.bytes);
  if (!head) {
    auto fetched = fetch_server_head(base, credential, start->entry);
    // A head that fails to come from a freshly fetched catalogue is a plain failure; only a cached
    // catalogue earns one retry.
    if (!fetched && !from_cache) return std::unexpected(archive_failure_message(fetched.error()));
    if (!fetched) {
      // The cached catalogue may describe an archive the server has since replaced.
      clear_manifest_cache();
      auto fresh = fetch_catalogue();
      if (!fresh) return std::unexpected(fresh.error());
      start = catalog_start_day(fresh->archives, *sym);
      if (!start) return std::unexpected(start.error());
      fetched = fetch_server_head(base, credential, start->entry);
      if (!fetched) return std::unexpected(archive_failure_message(fetched.error()));
    }
    head = std::make_shared<const std::vector<std::uint8_t>>(std::move(*fetched));
    // Keyed by the entry actually used, which after a retry is the fresh catalogue's entry.
    remember_server_head(*sym, start->entry.sha256, start->entry.bytes, head);
  }
  return list_start_years(*head, start->entry, start->start_day, current_year);
}

}  // namespace velmora::download
