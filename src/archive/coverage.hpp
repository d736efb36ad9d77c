#pragma once
// Archive coverage from the header and day table alone: the per-file reader, the folder scan
// and the bodies of the three coverage commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_error.hpp"
#include "common/json/record.hpp"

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

// The summary form of a scan: the rows carry their category and no day lists.
struct CoverageSummaryMatrix {
  std::string scanned_dir;
  std::vector<ArchiveCoverage> archives;  // sorted by symbol
};

// JSON forms (members in their fixed order). A coverage row is written in full by its own table
// and in the summary form by kCoverageSummaryRow.
constexpr auto describe(std::type_identity<ArchiveCoverage>) {
  using R = ArchiveCoverage;
  using json::member;
  return json::record<R>(
      "ArchiveCoverage", member("file_path", &R::file_path), member("symbol", &R::symbol),
      member("source", &R::source), member("digits", &R::digits),
      member("start_date", &R::start_date), member("end_date", &R::end_date),
      member("start_day", &R::start_day), member("end_day", &R::end_day),
      member("total_days", &R::total_days), member("available_days", &R::available_days),
      member("coverage_pct", &R::coverage_pct), member("file_size_bytes", &R::file_size_bytes),
      member("populated_days", &R::populated_days));
}

inline constexpr auto kCoverageSummaryRow = [] {
  using R = ArchiveCoverage;
  using json::member;
  return json::record<R>(
      "ArchiveCoverageSummary", member("file_path", &R::file_path), member("symbol", &R::symbol),
      member("source", &R::source), member("category", &R::category), member("digits", &R::digits),
      member("start_date", &R::start_date), member("end_date", &R::end_date),
      member("start_day", &R::start_day), member("end_day", &R::end_day),
      member("total_days", &R::total_days), member("available_days", &R::available_days),
      member("coverage_pct", &R::coverage_pct), member("file_size_bytes", &R::file_size_bytes));
}();

// The rows of a summary, each by the summary table.
struct CoverageSummaryRows {
  static void write(json::Writer& w, const std::vector<ArchiveCoverage>& rows) {
    w.begin_array();
    for (const ArchiveCoverage& row : rows) json::write_record_as(w, row, kCoverageSummaryRow);
    w.end_array();
  }
};

constexpr auto describe(std::type_identity<CoverageMatrix>) {
  using R = CoverageMatrix;
  return json::record<R>("CoverageMatrix", json::member("scanned_dir", &R::scanned_dir),
                         json::member("archives", &R::archives));
}

constexpr auto describe(std::type_identity<CoverageSummaryMatrix>) {
  using R = CoverageSummaryMatrix;
  return json::record<R>("CoverageSummaryMatrix", json::member("scanned_dir", &R::scanned_dir),
                         json::member<CoverageSummaryRows>("archives", &R::archives));
}

[[nodiscard]] std::expected<ArchiveCoverage, ArchiveError> read_archive_coverage(
    const std::filesystem::path& path, bool with_days);
[[nodiscard]] std::expected<ArchiveCoverage, ArchiveError> read_installed_archive_coverage(
    const std::filesystem::path& path);

// Every archive of a folder with its populated days; unusable files are left out.
[[nodiscard]] std::expected<CoverageMatrix, std::string> scan_archive_folder(
    const std::filesystem::path& folder);
// The same scan; `with_days` false leaves the day lists empty.
[[nodiscard]] std::expected<CoverageMatrix, std::string> scan_archive_folder(
    const std::filesystem::path& folder, bool with_days);

// "sim_ticks_eurusd.ZELK" -> "EURUSD"; may be empty.
std::string archive_symbol_from_path(std::string_view path_text);
// "%Y-%m-%d" of a day, or "archive day out of range: day={}" past year 9999.
[[nodiscard]] std::expected<std::string, std::string> format_archive_day(std::uint32_t day);

// Asset class of a symbol, none when unknown; the summary's category source.
using CategoryLookup = std::function<std::optional<std::string>(std::string_view)>;

// Command bodies. `dir` absent means "." (the process's current folder).
[[nodiscard]] std::expected<CoverageMatrix, std::string> get_coverage_matrix(
    const std::optional<std::string>& dir);
[[nodiscard]] std::expected<CoverageSummaryMatrix, std::string> get_coverage_summary_matrix(
    const std::optional<std::string>& dir, const CategoryLookup& category = {});
[[nodiscard]] std::expected<std::vector<std::string>, std::string> get_archive_populated_days(
    const std::string& file_path);

}  // namespace velmora::archive
