#pragma once
// Archive coverage from the header and day table alone: the per-file reader, the folder scan
// and the bodies of the three coverage commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_error.hpp"

namespace velmora::archive {

struct ArchiveCoverage {
  std::string file_path;
  std::string symbol;
  std::string source = "Velmora";
  std::string category;  // summary form only
  std::uint32_t digits = 0;
  std::string start_date;
  std::string end_date;
  std::uint32_t start_day = 0;
  std::uint32_t end_day = 0;
  std::uint32_t total_days = 0;
  std::uint32_t available_days = 0;
  double coverage_pct = 0.0;
  std::uint64_t file_size_bytes = 0;
  std::vector<std::string> populated_days;  // filled when asked for
};

struct CoverageMatrix {
  std::string scanned_dir;
  std::vector<ArchiveCoverage> archives;  // sorted by symbol
};

std::expected<ArchiveCoverage, ArchiveError> read_archive_coverage(
    const std::filesystem::path& path, bool with_days);
std::expected<ArchiveCoverage, ArchiveError> read_installed_archive_coverage(
    const std::filesystem::path& path);

// Every archive of a folder with its populated days; unusable files are left out.
std::expected<CoverageMatrix, std::string> scan_archive_folder(const std::filesystem::path& folder);
// The same scan; `with_days` false leaves the day lists empty.
std::expected<CoverageMatrix, std::string> scan_archive_folder(const std::filesystem::path& folder,
                                                               bool with_days);

// "sim_ticks_eurusd.ZELK" -> "EURUSD"; may be empty.
std::string archive_symbol_from_path(std::string_view path_text);
// "%Y-%m-%d" of a day, or "archive day out of range: day={}" past year 9999.
std::expected<std::string, std::string> format_archive_day(std::uint32_t day);

// Asset class of a symbol, none when unknown; the summary's category source.
using CategoryLookup = std::function<std::optional<std::string>(std::string_view)>;

// Command bodies. `dir` absent means "." (the process's current folder).
std::expected<nlohmann::ordered_json, std::string> get_coverage_matrix(
    const std::optional<std::string>& dir);
std::expected<nlohmann::ordered_json, std::string> get_coverage_summary_matrix(
    const std::optional<std::string>& dir, const CategoryLookup& category = {});
std::expected<nlohmann::ordered_json, std::string> get_archive_populated_days(
    const std::string& file_path);

// JSON forms (keys in their fixed order).
nlohmann::ordered_json coverage_json(const ArchiveCoverage& c);
nlohmann::ordered_json coverage_summary_json(const ArchiveCoverage& c);

}  // namespace velmora::archive
