/*
 * Works out the date window for downloading a symbol: the latest weekday on or before today, a
 * start a whole number of 365-day years before it, and the end date of an archive of the symbol
 * already present in the workspace folder or the current folder. The overload without a day reads
 * the current UTC day.
 */
#include "archive/download_bounds.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "archive/archive_name.hpp"
#include "archive/coverage.hpp"
#include "common/days.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace velmora::archive {

namespace {
// 0001-01-01: the earliest start date written with a four-digit year.
const std::int64_t kFirstWritableDay = common::days_from_civil(1, 1, 1);
}  // namespace

std::int64_t latest_weekday(std::int64_t today_day) {
  // Cases 6 and 0 step weekends back to the Friday before; e.g. weekday 0 gives today_day - 2.
  switch (common::weekday_of_day(today_day)) {
    case 6:
      return today_day - 1;  // Saturday -> Friday
    case 0:
      return today_day - 2;  // Sunday -> Friday
    default:
      return today_day;
  }
}

std::int64_t latest_weekday_utc() {
  return latest_weekday(common::day_of_ms(common::now_utc_ms()));
}

std::expected<DownloadBounds, std::string> get_download_bounds(const std::string& symbol,
                                                               std::optional<std::uint32_t> years,
                                                               const WorkspaceDirFn& workspace_dir,
                                                               std::int64_t today_day) {
  if (common::trim(symbol).empty()) return std::unexpected(std::string("symbol must not be empty"));
  // An absent or zero years value means one year.
  const std::int64_t span_years = years.value_or(0) == 0 ? 1 : *years;
  const std::int64_t latest = latest_weekday(today_day);
  // Each year counts as 365 days, not as a calendar year; e.g. 2 years before day 20000 gives day
  // 19270.
  const std::int64_t start = latest - 365 * span_years;
  if (start < kFirstWritableDay) {
    return std::unexpected(fmt::format("start date cannot be formed: {} years before {}",
                                       span_years, common::format_date(latest)));
  }
  // The symbol is validated only after the date check, so an oversized years value reports the
  // date error first, even for a bad symbol.
  const auto name = validate_archive_symbol(symbol);
  if (!name) return std::unexpected(name.error());

  // The workspace copy is tried before the bare name in the current folder. The first file that
  // exists and reads cleanly gives existing, and the others are passed over without error.
  std::vector<std::filesystem::path> candidates;
  if (workspace_dir) {
    if (auto ws = workspace_dir()) candidates.push_back(std::filesystem::path(*ws) / *name);
  }
  candidates.emplace_back(*name);
  std::optional<std::string> existing;
  for (const auto& p : candidates) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) continue;
    const auto c = read_archive_coverage(p, true);
    if (!c) continue;
    existing = c->end_date;
    break;
  }
  // The returned symbol is the input upper-cased in full Unicode, not the validated archive name.
  return DownloadBounds{common::to_upper_unicode(symbol), common::format_date(latest),
                        common::format_date(start), std::move(existing)};
}

std::expected<DownloadBounds, std::string> get_download_bounds(
    const std::string& symbol, std::optional<std::uint32_t> years,
    const WorkspaceDirFn& workspace_dir) {
  return get_download_bounds(symbol, years, workspace_dir, common::day_of_ms(common::now_utc_ms()));
}

}  // namespace velmora::archive
