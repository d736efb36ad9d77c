#pragma once
// Soft4FX calendar files (.bin, little-endian): a 12-byte header {start_day, end_day,
// record_count} and records {u32 time, currency, u32 impact (1 high .. 3 low), title, actual,
// forecast, previous}, each text one length byte and that many bytes of UTF-8.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event_store.hpp"

namespace velmora::calendar {

struct Soft4fxCalendar {
  std::vector<CalendarEventPayload> events;  // accepted, by time_msc (stable)
  std::string reason;                        // the first reason a record was turned away
  std::uint32_t declared = 0;                // record_count of the header
  std::uint64_t duplicates = 0;
  std::uint64_t rejected = 0;
};

// The whole file, or the fault that ends the read ("truncated timestamp", "trailing bytes: off
// {} len {}", ...). Records turned away are counted, not faults.
[[nodiscard]] std::expected<Soft4fxCalendar, std::string> parse_soft4fx_calendar(
    std::span<const std::uint8_t> bytes);

// One length-prefixed text at `pos`, decoded with U+FFFD for faulty UTF-8; moves `pos` past it.
[[nodiscard]] std::expected<std::string, std::string_view> read_soft4fx_string(
    std::span<const std::uint8_t> bytes, std::size_t& pos);

// Trimmed; "n/a" and "null" (any ASCII case) become empty text.
std::string clean_soft4fx_figure(std::string_view text);

}  // namespace velmora::calendar
