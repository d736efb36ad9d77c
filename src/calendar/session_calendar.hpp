#pragma once
// The session calendar: the events of the workspace's store that a launch hands to the engine,
// loaded once per session. Its display rows and their masking are in domain/calendar_rows.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wait.hpp"
#include "domain/calendar_rows.hpp"

namespace velmora::calendar {

// The session calendar of the workspace's store: events of the symbol's two currencies and of
// "USD" within [start - preload days (not below 0), end + 30 days] (start + 90 days when the end
// is not after the start), in the store's (ascending) order. Never fails: a missing store gives
// an empty calendar, an unreadable or invalid one too, with a "[CALENDAR]" line that says why.
std::vector<domain::SessionCalendarEvent> load_session_calendar_now(
    const std::filesystem::path& workspace, std::string_view symbol, std::int64_t start_msc,
    std::int64_t end_msc, std::int32_t preload_days);

// The same as one job on the blocking pool, awaited by the launch; a failed job gives an empty
// calendar. Without a workspace folder the calendar is empty.
common::Task<std::vector<domain::SessionCalendarEvent>> load_session_calendar(
    std::optional<std::filesystem::path> workspace, std::string symbol, std::int64_t start_msc,
    std::int64_t end_msc, std::int32_t preload_days);

}  // namespace velmora::calendar
