#pragma once
// The date window proposed for downloading one symbol.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json/record.hpp"

namespace velmora::archive {

// The default workspace folder, or why it is unavailable.
using WorkspaceDirFn = std::function<std::expected<std::string, std::string>()>;

// Today's UTC day moved back to Friday on a weekend.
std::int64_t latest_weekday(std::int64_t today_day);
std::int64_t latest_weekday_utc();

// The proposed window; `existing_end_date` is the last date of an archive already installed.
struct DownloadBounds {
  std::string symbol;
  std::string latest_date;
  std::string start_date;
  std::optional<std::string> existing_end_date;  // written as null when there is none
};

constexpr auto describe(std::type_identity<DownloadBounds>) {
  using R = DownloadBounds;
  using json::member;
  return json::record<R>(
      "DownloadBounds", member("symbol", &R::symbol), member("latest_date", &R::latest_date),
      member("start_date", &R::start_date), member("existing_end_date", &R::existing_end_date));
}

// `today_day` is the UTC day.
[[nodiscard]] std::expected<DownloadBounds, std::string> get_download_bounds(
    const std::string& symbol, std::optional<std::uint32_t> years,
    const WorkspaceDirFn& workspace_dir, std::int64_t today_day);
// The same with today's date from the system clock.
[[nodiscard]] std::expected<DownloadBounds, std::string> get_download_bounds(
    const std::string& symbol, std::optional<std::uint32_t> years,
    const WorkspaceDirFn& workspace_dir);

}  // namespace velmora::archive
