#pragma once
// Calendar files written by other tools: JSON (one object or an array of objects with a choice
// of key names), JSON lines and CSV. The readers are lenient and never fail: what cannot be an
// event is skipped, and every event still passes the store's validation afterwards.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calendar/event_store.hpp"

namespace velmora::calendar {

// The collecting list the readers share: an event whose id is already in the list replaces
// that entry in place (and is not counted again).
class EventCollector {
 public:
  // Appends the event (true) or overwrites the entry with its id (false).
  bool upsert(CalendarEventPayload event);
  const std::vector<CalendarEventPayload>& events() const { return events_; }
  std::vector<CalendarEventPayload> take() { return std::move(events_); }

 private:
  std::vector<CalendarEventPayload> events_;
  std::unordered_map<std::uint64_t, std::size_t> index_;
};

// Deepest nesting the JSON readers of calendar files accept (the outermost value counts one).
inline constexpr std::size_t kMaxJsonDepth = 128;

// One JSON value of a calendar file; none when the text is not JSON or nests deeper than
// kMaxJsonDepth (so that no reader or writer of the value recurses without bound).
std::optional<nlohmann::json> parse_json_value(std::string_view text);

// The figure text of `key` in `item`: missing or null gives empty text, a string itself, a
// number its value with two decimals, a boolean "true"/"false", an array or object its compact
// JSON text.
std::string read_calendar_figure(const nlohmann::json& item, std::string_view key);

// The id of an event without a usable one: SipHash-1-3 (zero key) over the name, 0xFF, the
// currency, 0xFF and the time in seconds as a little-endian u64.
std::uint64_t computed_event_id(std::string_view name, std::string_view currency,
                                std::int64_t time_seconds);

// Events of one JSON value (an object, or an array of objects); answers how many it appended.
std::size_t parse_calendar_json_events(const nlohmann::json& value, EventCollector& list);

// One JSON object per line (trailing commas removed; other lines skipped).
std::size_t read_calendar_json_lines(std::string_view text, EventCollector& list);

// time, currency, impact word, name, actual, forecast, previous; the first line is a header.
std::size_t read_calendar_csv(std::string_view text, EventCollector& list);

// The text split into lines at line feeds, a carriage return before the feed removed; the text
// after the last feed is a line when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velmora::calendar
