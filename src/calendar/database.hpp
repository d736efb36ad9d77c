#pragma once
// The calendar database as the Data Center screen sees it: a summary of the store, the stored
// provenance record, and clearing the store behind a time-stamped backup copy.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "calendar/provenance.hpp"
#include "common/json/record.hpp"

namespace velmora::calendar {

struct CalendarSummary {
  std::uint64_t event_count = 0;
  std::string start_date;  // "%Y-%m-%d" (UTC) of the earliest event
  std::string end_date;
  std::uint64_t file_size_bytes = 0;
  std::optional<std::int64_t> last_actual_time_msc;
  std::optional<std::string> generated_at;  // from the provenance record, when that was used
  friend bool operator==(const CalendarSummary&, const CalendarSummary&) = default;
};

constexpr auto describe(std::type_identity<CalendarSummary>) {
  using R = CalendarSummary;
  return json::record<R>(
      "CalendarSummary", json::member("event_count", &R::event_count),
      json::member("start_date", &R::start_date), json::member("end_date", &R::end_date),
      json::member("file_size_bytes", &R::file_size_bytes),
      json::member("last_actual_time_msc", &R::last_actual_time_msc, json::kDefault),
      json::member("generated_at", &R::generated_at, json::kDefault));
}

// None without a store or with an empty one. A provenance record whose digest matches the
// store's bytes answers without parsing them; otherwise the store is parsed (its parser's message
// on a fault).
[[nodiscard]] std::expected<std::optional<CalendarSummary>, std::string> get_calendar_summary(
    const std::filesystem::path& workspace);

// Copies the store to "calendar_events.{%Y%m%dT%H%M%SZ}.bak.json" (made durable first), then
// deletes the store and the provenance record. A backup name already taken gets "-2", "-3", ...
// before ".bak.json", so an earlier backup is never replaced. Answers the success text.
[[nodiscard]] std::expected<std::string, std::string> clear_economic_calendar(
    const std::filesystem::path& workspace, std::int64_t now_ms);

// "%Y-%m-%d" of the UTC day (floor division); empty for a time beyond any calendar date.
std::string utc_date_text(std::int64_t ms);

// "%Y%m%dT%H%M%SZ" of a UTC time.
std::string backup_stamp(std::int64_t ms);

}  // namespace velmora::calendar
