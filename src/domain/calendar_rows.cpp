/*
 * Turns stored calendar events into display rows around a clock and masks rows after it.
 * format_released_event_label picks the seven-day window by binary search and hands each event to
 * row_of, which compacts the figures through parse_decimal and compact_calendar_number and picks
 * the released or upcoming label. mask_future_calendar_figures re-applies the clock to rows built
 * earlier. The JSON writers emit the rows in record order.
 */
#include "domain/calendar_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace velmora::domain {

namespace {

using common::saturating_add;
using common::saturating_sub;

// Three UTF-8 bytes, so truncated text never exceeds 16 bytes.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal float in the standard syntax: optional sign, digits with an optional point and
// fraction (at least one digit in all), optional exponent; or inf, infinity, nan in any case.
// Beyond the f64 range it is infinite, below it zero. None when the text is anything else.
std::optional<double> parse_decimal(std::string_view text) {
  // The sign is taken off first, so from_chars only ever sees the unsigned body and the sign is
  // applied at the end.
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (common::iequals_ascii(body, "inf") || common::iequals_ascii(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // NaN is returned without the sign.
  if (common::iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  // Order of magnitude of the first non-zero digit relative to the point, for range faults.
  long long order = 0;
  bool nonzero = false;
  for (; i < body.size() && is_digit(body[i]); ++i, ++int_digits) {
    if (nonzero) {
      ++order;
    } else if (body[i] != '0') {
      nonzero = true;
    }
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    long long zeros = 0;
    for (; i < body.size() && is_digit(body[i]); ++i, ++frac_digits) {
      if (!nonzero) {
        if (body[i] == '0') {
          ++zeros;
        } else {
          nonzero = true;
          // For 0.005, two zeros precede the 5, so order becomes -3.
          order = -(zeros + 1);
        }
      }
    }
  }
  // A lone ".", "+" or "" has no digits and is refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    // "1e" and "1e-" are refused.
    if (i >= body.size()) return std::nullopt;
    long long exp = 0;
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return std::nullopt;
      // The exponent is capped at one billion so exp * 10 cannot overflow long long. Such
      // exponents are out of range anyway.
      exp = std::min<long long>(exp * 10 + (body[i] - '0'), 1'000'000'000);
    }
    order += exp_negative ? -exp : exp;
  }
  // Trailing text such as "3.5%" is refused, and the caller then keeps the figure as written.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
  // From the magnitude estimate: "1e400" has order 400 and becomes infinity, while "0.01e-400" has
  // order -402 and becomes 0.
  if (res.ec == std::errc::result_out_of_range) {
    value = nonzero && order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// Compared case-insensitively after trimming, so "N/A" and "TBD" match. The long digit string must
// match exactly.
bool is_placeholder(std::string_view figure) {
  static constexpr std::string_view kPlaceholders[] = {"-",   "?",   "--",   "na",  "n/a",
                                                       "---", "tbd", "null", "none"};
  for (const std::string_view p : kPlaceholders) {
    if (common::iequals_ascii(figure, p)) return true;
  }
  return figure == "9223372036854775808";
}

// Forecast and previous are always compacted. An event exactly at the clock counts as released.
ChartCalendarEvent row_of(const SessionCalendarEvent& e, std::int64_t clock) {
  ChartCalendarEvent row;
  row.time_msc = e.time_msc;
  row.impact = e.impact;
  row.color_rgba = impact_color(e.impact);
  row.currency = e.currency;
  row.name = e.name;
  row.forecast = compact_calendar_number(e.forecast);
  row.previous = compact_calendar_number(e.previous);
  row.released = e.time_msc <= clock;
  if (row.released) {
    row.actual = compact_calendar_number(e.actual);
    row.label = format_released_label(e.currency, e.name, row.actual, row.forecast, row.previous);
  } else {
    // The actual figure of an event after the clock is never even formatted.
    row.actual = std::string(kMaskedFigure);
    row.label = format_upcoming_event_label(e.currency, e.name, row.forecast, row.previous);
  }
  return row;
}

}  // namespace

// For example, " sim_eurusd.pro " becomes "EURUSD" and yields ("EUR", "USD"), while "XAU" yields
// ("XAU", "XAU"). A leading dot is not cut because dot must be above 0.
std::pair<std::string, std::string> currencies_of_symbol(std::string_view symbol) {
  std::string s = common::to_upper_unicode(common::trim(symbol));
  if (s.size() >= 4 && s.starts_with("SIM_")) s.erase(0, 4);
  if (const std::size_t dot = s.find('.'); dot != std::string::npos && dot > 0) s.resize(dot);
  if (common::count_scalars(s) >= 6) {
    // Cutting by scalars, not bytes, keeps multibyte characters whole. Taking six and skipping the
    // first three leaves characters four to six.
    const std::string_view first = common::cut_scalars(s, 3);
    const std::string_view six = common::cut_scalars(s, 6);
    return {std::string(first), std::string(six.substr(first.size()))};
  }
  return {s, s};
}

// 3 or more is high and exactly 2 is medium. Anything else, including 0, 1 and negatives, is low.
std::uint32_t impact_color(std::int32_t impact) {
  if (impact >= 3) return kColorHighImpact;
  if (impact == 2) return kColorMediumImpact;
  return kColorLowImpact;
}

std::string truncate_with_ellipsis(std::string_view text) {
  // The limit is in bytes, not characters.
  if (text.size() <= 16) return std::string(text);
  std::size_t cut = 13;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kEllipsis;
  return out;
}

std::string format_upcoming_event_label(std::string_view currency, std::string_view name,
                                        std::string_view forecast, std::string_view previous) {
  return fmt::format("[UPCOMING] {}: {}\nForecast: {} | Previous: {}\nActual: [Pending Release]",
                     currency, truncate_with_ellipsis(name), forecast, previous);
}

std::string format_released_label(std::string_view currency, std::string_view name,
                                  std::string_view actual, std::string_view forecast,
                                  std::string_view previous) {
  return fmt::format("[RELEASED] {}: {}\nActual: {} | Forecast: {} | Previous: {}", currency,
                     truncate_with_ellipsis(name), actual, forecast, previous);
}

// For example, 1.50 gives "1.5", 2.00 gives "2", and -0.001 rounds to "-0.00", which trims to "-0"
// and then becomes "0".
std::string format_number_trimmed(double value) {
  std::string text = fmt::format("{:.2f}", value);
  if (text.find('.') != std::string::npos) {
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

// For example, "1234567" gives "1.23M", "-1500" gives "-1.5K", "3.5%" stays "3.5%", and "inf"
// gives "--".
std::string compact_calendar_number(std::string_view figure) {
  const std::string_view trimmed = common::trim(figure);
  if (trimmed.empty() || is_placeholder(trimmed)) return std::string(kMaskedFigure);
  const std::optional<double> value = parse_decimal(trimmed);
  if (!value) return std::string(trimmed);
  if (!std::isfinite(*value)) return std::string(kMaskedFigure);
  const double a = std::fabs(*value);
  // The suffix is chosen before rounding, so 999999.999 gives "1000K" rather than "1M".
  if (a >= 1e12) return format_number_trimmed(*value / 1e12) + "T";
  if (a >= 1e9) return format_number_trimmed(*value / 1e9) + "B";
  if (a >= 1e6) return format_number_trimmed(*value / 1e6) + "M";
  if (a >= 1e3) return format_number_trimmed(*value / 1e3) + "K";
  return format_number_trimmed(*value);
}

std::vector<ChartCalendarEvent> format_released_event_label(
    std::span<const SessionCalendarEvent> events, std::int64_t clock_msc) {
  // Saturating arithmetic keeps clocks near the int64 limits from wrapping.
  const std::int64_t from = saturating_sub(clock_msc, kLabelWindowMs);
  const std::int64_t to = saturating_add(clock_msc, kLabelWindowMs);
  // Both searches rely on ascending time_msc. The first finds the first event at or after `from`,
  // and the second finds the first event after `to`, so both ends are inclusive.
  const auto first =
      std::partition_point(events.begin(), events.end(),
                           [from](const SessionCalendarEvent& e) { return e.time_msc < from; });
  const auto last = std::partition_point(
      first, events.end(), [to](const SessionCalendarEvent& e) { return e.time_msc <= to; });
  std::vector<ChartCalendarEvent> rows;
  rows.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) rows.push_back(row_of(*it, clock_msc));
  return rows;
}

std::vector<ChartCalendarEvent> mask_future_calendar_figures(std::vector<ChartCalendarEvent> rows,
                                                             std::int64_t now_msc) {
  // Only the not-released branch rewrites fields. A row built as upcoming keeps "--" and its
  // upcoming label when `released` later turns true.
  for (ChartCalendarEvent& row : rows) {
    row.released = row.time_msc <= now_msc;
    if (!row.released) {
      row.actual = std::string(kMaskedFigure);
      row.label = format_upcoming_event_label(row.currency, row.name, row.forecast, row.previous);
    }
  }
  return rows;
}

void write_chart_calendar_events(json::Writer& writer, std::span<const ChartCalendarEvent> rows) {
  writer.begin_array();
  for (const ChartCalendarEvent& row : rows) json::write_record(writer, row);
  writer.end_array();
}

std::string chart_calendar_events_json(std::span<const ChartCalendarEvent> rows) {
  json::Writer writer(json::Style::kCompact, 64 + rows.size() * 320);
  write_chart_calendar_events(writer, rows);
  return writer.take();
}

}  // namespace velmora::domain
