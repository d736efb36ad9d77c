#pragma once
// The start-year choice of the Data Center: per calendar year an install could start with, the
// first day with data and the size of the archive that install creates, computed from the
// server archive's head. The heads fetched for it are kept in a small cache.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/requests.hpp"

namespace velmora::download {

struct ArchiveYearSize {
  std::int32_t year = 0;
  std::string first_day;
  std::uint64_t bytes = 0;
  friend bool operator==(const ArchiveYearSize&, const ArchiveYearSize&) = default;
};

struct ArchiveYearSizes {
  std::string symbol;  // as the catalogue writes it
  std::vector<ArchiveYearSize> years;
};
std::string year_sizes_json(const ArchiveYearSizes& sizes);

struct CatalogStart {
  ManifestEntry entry;
  std::uint32_t start_day = 0;
};
// The entry of a normalised symbol with its usable file name and first day.
[[nodiscard]] std::expected<CatalogStart, std::string> catalog_start_day(
    const std::vector<ManifestEntry>& entries, std::string_view symbol);

// The years from the start day's year through the later of it and `current_year`.
[[nodiscard]] std::expected<ArchiveYearSizes, std::string> list_start_years(
    const std::vector<std::uint8_t>& head, const ManifestEntry& entry, std::uint32_t start_day,
    std::int32_t current_year);

// The calendar year of today in the local time zone.
std::int32_t current_local_year();

using SharedHead = std::shared_ptr<const std::vector<std::uint8_t>>;
inline constexpr std::size_t kServerHeadCacheSize = 8;
void remember_server_head(std::string_view symbol, std::string_view sha256, std::uint64_t bytes,
                          SharedHead head);
SharedHead lookup_server_head(std::string_view symbol, std::string_view sha256,
                              std::uint64_t bytes);
void clear_server_head_cache();

// The command's body for a symbol as received.
[[nodiscard]] std::expected<ArchiveYearSizes, std::string> archive_head_year_sizes(
    std::string_view symbol, std::string_view base, std::string_view credential,
    std::int32_t current_year);

}  // namespace velmora::download
