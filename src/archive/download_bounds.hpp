#pragma once
// The date window proposed for downloading one symbol.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmora::archive {

// The default workspace folder, or why it is unavailable.
using WorkspaceDirFn = std::function<std::expected<std::string, std::string>()>;

// Today's UTC day moved back to Friday on a weekend.
std::int64_t latest_weekday(std::int64_t today_day);
std::int64_t latest_weekday_utc();

// {"symbol", "latest_date", "start_date", "existing_end_date"}; `today_day` is the UTC day.
std::expected<nlohmann::ordered_json, std::string> get_download_bounds(
    const std::string& symbol, std::optional<std::uint32_t> years,
    const WorkspaceDirFn& workspace_dir, std::int64_t today_day);
// The same with today's date from the system clock.
std::expected<nlohmann::ordered_json, std::string> get_download_bounds(
    const std::string& symbol, std::optional<std::uint32_t> years,
    const WorkspaceDirFn& workspace_dir);

}  // namespace velmora::archive
