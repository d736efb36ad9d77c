#pragma once
// A running session's calendar, only as it was known at the replayed moment: the session's event
// record, the display rows built around the engine's clock, and the look-ahead masking that hides
// the actual figure of every event after a given clock. Pure functions over plain records (no
// files, no locks), shared by the launch's calendar load, the engine's publish step and the
// window queries.
//
// The promise: no row that these functions answer, and no text they write, carries the actual
// figure of an event whose time lies after the clock they were given. Rows built as upcoming keep
// "--" and the upcoming label even when masked again at a later clock (masking only hides).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/record.hpp"

namespace velmora::domain {

inline constexpr std::int64_t kLabelWindowMs = 604'800'000;  // seven days each way
inline constexpr std::uint32_t kColorHighImpact = 0x3C14DC;
inline constexpr std::uint32_t kColorMediumImpact = 0x00A5FF;
inline constexpr std::uint32_t kColorLowImpact = 0x808080;
inline constexpr std::string_view kMaskedFigure = "--";

// One event of the running session's calendar, as stored.
struct SessionCalendarEvent {
  std::string currency;
  std::string name;
  std::string actual;
  std::string forecast;
  std::string previous;
  std::int64_t time_msc = 0;
  std::int32_t impact = 0;
  friend bool operator==(const SessionCalendarEvent&, const SessionCalendarEvent&) = default;
};

// One display row, as the windows receive it and the terminal's calendar snapshot is filled.
struct ChartCalendarEvent {
  std::int64_t time_msc = 0;
  std::int32_t impact = 0;
  std::uint32_t color_rgba = 0;  // red in the lowest byte, then green, blue, 0
  std::string currency;
  std::string name;    // whole
  std::string actual;  // compacted, or "--" while the event lies after the clock
  std::string forecast;
  std::string previous;
  std::string label;
  bool released = false;  // time_msc at or before the clock the row was built or masked at
  friend bool operator==(const ChartCalendarEvent&, const ChartCalendarEvent&) = default;
};

constexpr auto describe(std::type_identity<ChartCalendarEvent>) {
  using R = ChartCalendarEvent;
  return json::record<R>("ChartCalendarEvent", json::member("time_msc", &R::time_msc),
                         json::member("impact", &R::impact),
                         json::member("color_rgba", &R::color_rgba),
                         json::member("currency", &R::currency), json::member("name", &R::name),
                         json::member("actual", &R::actual), json::member("forecast", &R::forecast),
                         json::member("previous", &R::previous), json::member("label", &R::label),
                         json::member("released", &R::released));
}

// Base and quote currency of a symbol: trimmed, upper-cased, "SIM_" and any ".suffix" removed;
// the first three and the next three characters of six or more, else the whole text twice.
std::pair<std::string, std::string> currencies_of_symbol(std::string_view symbol);

// The rows of the events within seven days of `clock_msc` (both ends included), masked at that
// clock. `events` must be in ascending time_msc order (the engine keeps them so).
std::vector<ChartCalendarEvent> format_released_event_label(
    std::span<const SessionCalendarEvent> events, std::int64_t clock_msc);

// Re-masks rows at `now_msc`: a row after it loses its actual figure and gets the upcoming
// label; `released` follows the clock; nothing is ever un-hidden.
std::vector<ChartCalendarEvent> mask_future_calendar_figures(std::vector<ChartCalendarEvent> rows,
                                                             std::int64_t now_msc);

std::string format_upcoming_event_label(std::string_view currency, std::string_view name,
                                        std::string_view forecast, std::string_view previous);
std::string format_released_label(std::string_view currency, std::string_view name,
                                  std::string_view actual, std::string_view forecast,
                                  std::string_view previous);

// At most 16 bytes: longer text is cut to at most 13 bytes at a character start, plus "…".
std::string truncate_with_ellipsis(std::string_view text);

// A figure for display: placeholders and non-finite numbers become "--", numbers get a T, B, M
// or K suffix and at most two decimals, anything else stays as written (trimmed).
std::string compact_calendar_number(std::string_view figure);

// The value with two decimals, trailing zeros and a bare point removed, "-0" as "0".
std::string format_number_trimmed(double value);

std::uint32_t impact_color(std::int32_t impact);

// The rows as the "sim://calendar-update" payload and the window queries answer them: a compact
// array of objects with the ten keys in order.
void write_chart_calendar_events(json::Writer& writer, std::span<const ChartCalendarEvent> rows);
std::string chart_calendar_events_json(std::span<const ChartCalendarEvent> rows);

}  // namespace velmora::domain
