#pragma once
// The Data Center's main table: every archive of the server's catalogue joined with what a
// folder holds for its symbol (the installed archive, an unfinished download), with the state
// that tells the screen which action fits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/requests.hpp"
#include "download/staging.hpp"

namespace velmora::download {

enum class ArchiveRowState : std::uint8_t {
  NotInstalled,
  UpToDate,
  UpdateAvailable,
  StartsLater,
  DifferentSpan,
};
std::string_view row_state_name(ArchiveRowState state);  // "not_installed", ...

struct PartialDownload {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::uint32_t> start_year;
  bool is_update = false;
  bool stale = false;  // written only when true
  std::optional<std::uint64_t> bytes_on_disk;
  std::optional<std::uint32_t> age_days;
  bool can_save = false;
  friend bool operator==(const PartialDownload&, const PartialDownload&) = default;
};

// What the folder scan knows of an installed archive.
struct InstalledSpan {
  std::optional<std::string> first_day;
  std::optional<std::string> last_day;
  std::optional<std::uint32_t> days_present;
  std::optional<std::uint32_t> days_total;
};

struct ArchiveCatalogRow {
  std::string symbol;
  std::uint64_t bytes = 0;
  std::optional<std::string> first_day;
  std::optional<std::string> last_day;
  ArchiveRowState state = ArchiveRowState::NotInstalled;
  std::optional<std::uint64_t> installed_bytes;
  InstalledSpan installed;
  std::string category;
  std::optional<PartialDownload> partial;
};

struct ArchiveCatalogListing {
  std::string generated_at;
  std::vector<ArchiveCatalogRow> rows;
};
std::string catalog_listing_json(const ArchiveCatalogListing& listing);

// The row state from the installed size and span against the catalogue entry.
ArchiveRowState decide_row_state(const ManifestEntry& entry,
                                 std::optional<std::uint64_t> installed_bytes,
                                 const InstalledSpan& installed);

// What a staging file and its sidecar amount to for one catalogue entry; none when there is no
// usable partial download.
struct StagingFacts {
  std::uint64_t staging_len = 0;
  Sidecar sidecar;
  std::optional<std::uint64_t> bytes_on_disk;
  std::optional<std::uint32_t> age_days;
  bool installed = false;
};
std::optional<PartialDownload> decide_partial(const ManifestEntry& entry, const StagingFacts& facts,
                                              const InstalledSpan& installed);

// Whole days from a last write to now (0 when it lies in the future).
std::uint32_t whole_days_between(std::chrono::system_clock::time_point written,
                                 std::chrono::system_clock::time_point now);

// Fetches the catalogue (stored in the manifest cache) and joins it with `dir`.
[[nodiscard]] std::expected<ArchiveCatalogListing, std::string> build_catalog_listing(
    const std::filesystem::path& dir, std::string_view base, std::string_view credential);

}  // namespace velmora::download
