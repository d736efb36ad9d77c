#pragma once
// The server's calendar master: a JSON array of rows {id, time_msc, currency, impact, name,
// actual, forecast, previous, revised}, read strictly (a fault anywhere fails the whole read) and
// converted to store events, with rows that cannot be events dropped silently.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event_store.hpp"

namespace velmora::calendar {

struct CanonicalCalendar {
  std::vector<CalendarEventPayload> events;  // kept rows, by time_msc (stable)
  std::size_t items = 0;                     // rows in the array, dropped ones included
};

// Reads the master from its raw bytes (not decoded: a byte-order mark or invalid UTF-8 fails).
// A row is dropped, in this order, for a blank id, an id seen before (trimmed; a dropped row
// still claims its id), time_msc <= 0, a blank currency, an impact outside 1..3 and a blank name.
// Kept rows get id = FNV-1a of the trimmed id, trimmed upper-cased currency, trimmed name and
// figures; `revised` is read and type-checked, never kept. Faults are "{what} at line L column C".
// The common form of a master is read by a quick pass over its bytes; anything else by the full
// reader, which gives the same answer (and every error).
// A large master is read in parts on a few threads at once.
[[nodiscard]] std::expected<CanonicalCalendar, std::string> parse_canonical_calendar(
    std::string_view bytes);
// The same with the parts chosen by the caller: each cut (an offset, ascending) moves on to the
// next place where a row seems to start. The answer never depends on the cuts.
[[nodiscard]] std::expected<CanonicalCalendar, std::string> parse_canonical_calendar(
    std::string_view bytes, std::span<const std::size_t> cuts);
// The full reader alone.
[[nodiscard]] std::expected<CanonicalCalendar, std::string> parse_canonical_calendar_fully(
    std::string_view bytes);

}  // namespace velmora::calendar
