#pragma once
// Date-time texts of calendar files and of the server manifest, read as UTC milliseconds.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::calendar {

// RFC 3339 with an offset: "YYYY-MM-DD", then 'T', 't' or a blank, "HH:MM:SS", an optional
// fraction, then 'Z', 'z' or "+HH:MM" / "-HH:MM". Finer parts than milliseconds are cut off.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// "%Y-%m-%d{sep}%H:%M:%S" taken as UTC (fields after the year may have one or two digits).
std::optional<std::int64_t> parse_naive_utc_ms(std::string_view text, char separator);

// RFC 3339, else "%Y-%m-%d %H:%M:%S", else "%Y-%m-%dT%H:%M:%S" (the readings of calendar files).
std::optional<std::int64_t> parse_calendar_date_ms(std::string_view text);

// "%Y-%m-%dT%H:%M:%SZ" exactly (the manifest's build time): no offset, no fraction.
std::optional<std::int64_t> parse_utc_stamp_ms(std::string_view text);

}  // namespace velmora::calendar
