/*
 * Derives archive coverage from a file's header and day table alone, without inflating any block.
 * read_archive_coverage checks magic, version and day range, reads the full day table, and counts
 * its nonzero slots as available days, optionally formatting each as a date. scan_archive_folder
 * applies it to each regular .zelk file directly in a folder, leaves out files that fail as
 * invalid, denied or in use, and sorts the rows by symbol. The command bodies wrap either the scan
 * or the single-file read.
 */
#include "archive/coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "archive/instrument_lookup.hpp"
#include "archive/tick_format.hpp"
#include "archive/tick_reader.hpp"
#include "common/days.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace velmora::archive {

namespace {

constexpr std::string_view kBrokerPrefix = "sim_ticks_broker_";
constexpr std::string_view kTicksPrefix = "sim_ticks_";
constexpr std::string_view kExtension = ".zelk";
// Last day of year 9999: dates keep their four-digit "%Y-%m-%d" shape up to there.
constexpr std::uint32_t kLastFormattableDay = 2'932'896;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         common::iequals_ascii(text.substr(0, prefix.size()), prefix);
}
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         common::iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::string os_text(const std::error_code& ec) {
  return common::os_error_text(ec.value());
}

}  // namespace

// Takes the text after the last '/' or '\\', drops a ".zelk" ending and then one prefix in any
// ASCII case, and upper-cases ASCII letters only. For example,
// "data\\Sim_Ticks_broker_gbpjpy.zelk" gives "GBPJPY", and "sim_ticks_.zelk" gives "".
std::string archive_symbol_from_path(std::string_view path_text) {
  const std::size_t cut = path_text.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? path_text : path_text.substr(cut + 1);
  if (ends_with_ci(name, kExtension)) name.remove_suffix(kExtension.size());
  // The broker prefix is tried first because it begins with the plain prefix; the other order
  // would leave "BROKER_" in the symbol.
  if (starts_with_ci(name, kBrokerPrefix)) {
    name.remove_prefix(kBrokerPrefix.size());
  } else if (starts_with_ci(name, kTicksPrefix)) {
    name.remove_prefix(kTicksPrefix.size());
  }
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Later days fail here instead of being written with a five-digit year.
std::expected<std::string, std::string> format_archive_day(std::uint32_t day) {
  if (day > kLastFormattableDay) {
    return std::unexpected(fmt::format("archive day out of range: day={}", day));
  }
  return common::format_date(day);
}

// Broker archives are refused by name before any open, and as invalid data, so a folder scan skips
// them.
std::expected<ArchiveCoverage, ArchiveError> read_archive_coverage(
    const std::filesystem::path& path, bool with_days) {
  const std::string name = path.filename().string();
  if (starts_with_ci(name, kBrokerPrefix)) {
    return std::unexpected(invalid_data("legacy broker archive is not supported"));
  }
  auto file = open_archive_file(path);
  if (!file) return std::unexpected(file.error());
  const auto size = file_length(*file);
  if (!size) return std::unexpected(size.error());
  const auto truncated = [] { return invalid_data("archive header truncated (<20 bytes)"); };
  // A file shorter than the header fails as invalid data, which the folder scan skips instead of
  // failing.
  if (*size < kHeaderSize) return std::unexpected(truncated());

  std::uint8_t head[kHeaderSize];
  bool short_read = false;
  if (auto r = read_exact_at(*file, 0, head, short_read); !r) return std::unexpected(r.error());
  if (short_read) return std::unexpected(truncated());  // the file shrank meanwhile
  const ArchiveHeader h = parse_header_fields(head);
  if (h.magic != kArchiveMagic) return std::unexpected(invalid_data("archive: bad magic"));
  if (h.version != kArchiveVersion) {
    return std::unexpected(invalid_data(
        fmt::format("archive: unsupported version {} (expected {})", h.version, kArchiveVersion)));
  }
  // A start day of 0 is refused, so every accepted range begins at day 1 or later, as the next
  // message states.
  if (h.start_day == 0 || h.end_day < h.start_day) {
    return std::unexpected(invalid_data(
        fmt::format("archive invalid day range: start_day={} end_day={}", h.start_day, h.end_day)));
  }
  if (h.end_day > kLastArchiveDay) {
    return std::unexpected(invalid_data(
        fmt::format("archive day out of range: start_day={} end_day={} (supported {}..={})",
                    h.start_day, h.end_day, 1, kLastArchiveDay)));
  }
  // Checking the length first gives a message with both sizes and avoids allocating a table the
  // file cannot fill.
  const std::uint64_t need = table_prefix_len(h.start_day, h.end_day);
  if (*size < need) {
    return std::unexpected(invalid_data(
        fmt::format("archive day table truncated: need {} bytes, have {}", need, *size)));
  }
  // For example, start_day 19000 and end_day 19006 give total 7 and a table of 56 bytes.
  const std::uint32_t total = h.end_day - h.start_day + 1;
  std::vector<std::uint8_t> table(std::size_t{total} * 8);
  if (auto r = read_exact_at(*file, kHeaderSize, table, short_read); !r) {
    return std::unexpected(r.error());
  }
  // A short read here means the file shrank after its length was taken; it is reported with the
  // same truncation text.
  if (short_read) {
    return std::unexpected(invalid_data(
        fmt::format("archive day table truncated: need {} bytes, have {}", need, *size)));
  }

  ArchiveCoverage c;
  for (std::uint32_t i = 0; i < total; ++i) {
    // Each nonzero slot counts as one day, whatever its block holds, since no block is read.
    if (load_u64le(table.data() + 8 * std::size_t{i}) == 0) continue;
    ++c.available_days;
    // Every day up to 47846 formats.
    if (with_days) c.populated_days.push_back(*format_archive_day(h.start_day + i));
  }
  c.file_path = common::path_text(path);
  c.symbol = archive_symbol_from_path(c.file_path);
  c.digits = h.digits;
  c.start_day = h.start_day;
  c.end_day = h.end_day;
  c.start_date = *format_archive_day(h.start_day);
  c.end_date = *format_archive_day(h.end_day);
  c.total_days = total;
  // For example, 5 populated days out of 7 give about 71.43 percent; total is at least 1, so the
  // division is never by zero.
  c.coverage_pct = static_cast<double>(c.available_days) / static_cast<double>(total) * 100.0;
  c.file_size_bytes = *size;
  return c;
}

std::expected<ArchiveCoverage, ArchiveError> read_installed_archive_coverage(
    const std::filesystem::path& path) {
  return read_archive_coverage(path, true);
}

std::expected<CoverageMatrix, std::string> scan_archive_folder(
    const std::filesystem::path& folder) {
  return scan_archive_folder(folder, true);
}

// Only entries directly in the folder are listed. Errors while opening or advancing the listing
// fail the whole scan with the OS text, while a failed stat of one entry only skips that entry.
std::expected<CoverageMatrix, std::string> scan_archive_folder(const std::filesystem::path& folder,
                                                               bool with_days) {
  CoverageMatrix m;
  m.scanned_dir = common::path_text(folder);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(os_text(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_text(ec));
    const auto& entry = *it;
    std::error_code st_ec;
    // symlink_status does not follow links, so a link to an archive is skipped as well.
    const auto status = entry.symlink_status(st_ec);
    if (st_ec) continue;
    // Folders, links, sockets, pipes and devices are not archives; some (a socket) cannot even
    // be opened, which must not fail the scan of everything else.
    if (!std::filesystem::is_regular_file(status)) continue;
    const std::string name = entry.path().filename().native();
    // Names that change in the lossy UTF-8 round trip are skipped.
    if (common::to_utf8_lossy(name) != name) continue;  // not valid text
    if (!ends_with_ci(name, kExtension) || starts_with_ci(name, kBrokerPrefix)) continue;

    auto cov = read_archive_coverage(folder / name, with_days);
    if (!cov) {
      // Any error kind not listed here aborts the whole scan with that error's message.
      switch (cov.error().kind) {
        case ArchiveErrorKind::InvalidData:
        case ArchiveErrorKind::PermissionDenied:
        case ArchiveErrorKind::InUse:
          continue;
        default:
          return std::unexpected(cov.error().message);
      }
    }
    m.archives.push_back(std::move(*cov));
  }
  if (ec) return std::unexpected(os_text(ec));
  // The sort is stable, so rows with equal symbols keep their listing order; e.g. "EURUSD.zelk"
  // and "sim_ticks_eurusd.zelk" both give "EURUSD".
  std::stable_sort(
      m.archives.begin(), m.archives.end(),
      [](const ArchiveCoverage& a, const ArchiveCoverage& b) { return a.symbol < b.symbol; });
  return m;
}

std::expected<CoverageMatrix, std::string> get_coverage_matrix(
    const std::optional<std::string>& dir) {
  return scan_archive_folder(dir.value_or("."), true);
}

// Scans without day lists and takes each row's category from the given lookup, or from
// instrument_asset_class when none is given; symbols with no category get "other".
std::expected<CoverageSummaryMatrix, std::string> get_coverage_summary_matrix(
    const std::optional<std::string>& dir, const CategoryLookup& category) {
  auto m = scan_archive_folder(dir.value_or("."), false);
  if (!m) return std::unexpected(m.error());
  for (auto& c : m->archives) {
    auto found = category ? category(c.symbol) : instrument_asset_class(c.symbol);
    c.category = found.value_or("other");
  }
  return CoverageSummaryMatrix{std::move(m->scanned_dir), std::move(m->archives)};
}

// Only '/' separates names here, while archive_symbol_from_path also splits on '\\'. For example,
// "data/.zelk" has its dot at 0 and is refused, while "data/x.ZELK/" trims to "x.ZELK" and passes.
std::expected<std::vector<std::string>, std::string> get_archive_populated_days(
    const std::string& file_path) {
  // The extension of the file name (a leading dot does not start one); trailing separators
  // do not hide the name.
  std::string_view name = file_path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const std::size_t cut = name.find_last_of('/'); cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  const std::size_t dot = name.find_last_of('.');
  const bool zelk = dot != std::string_view::npos && dot > 0 &&
                    common::iequals_ascii(name.substr(dot + 1), "zelk");
  if (!zelk) return std::unexpected(std::string("archive path must have a .zelk extension"));
  std::error_code ec;
  // is_regular_file follows links, so a link to an archive is accepted here, unlike in the folder
  // scan. A stat error also gives the missing-file message.
  if (!std::filesystem::is_regular_file(file_path, ec)) {
    return std::unexpected(
        fmt::format("Selected archive file is missing or unreadable: {}", file_path));
  }
  auto c = read_archive_coverage(file_path, true);
  // Only the message text is passed on; the error kind is dropped.
  if (!c) return std::unexpected(c.error().message);
  return std::move(c->populated_days);
}

}  // namespace velmora::archive
