/*
 * Parses a Soft4FX binary calendar into event payloads. After the 12-byte header, it reads exactly
 * as many records as the header declares, decoding each record's texts. It normalises currency and
 * title, inverts impact, derives an FNV-1a id from time, currency and title, validates the event,
 * and drops repeated ids. A truncated field or bytes left after the last record end the parse with
 * an error. A record that is well formed but unusable is only counted as rejected or duplicate,
 * and the first reason is kept. Accepted events are returned stable-sorted by time.
 */
#include "calendar/soft4fx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "calendar/hashes.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace velmora::calendar {

namespace {

// Reservations never trust the header's count beyond this, nor beyond the records the file can
// hold (the shortest record has 13 bytes).
constexpr std::size_t kMaxReserved = 200'000;
// The shortest record is 13 bytes: 4 for time, 1 length byte for currency, 4 for impact, and 4
// length bytes for the four empty texts.
constexpr std::size_t kMinRecordBytes = 13;

// Reads a little-endian value. The caller must already have checked that pos + 3 is in range.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t pos) {
  return std::uint32_t{b[pos]} | std::uint32_t{b[pos + 1]} << 8 | std::uint32_t{b[pos + 2]} << 16 |
         std::uint32_t{b[pos + 3]} << 24;
}

// Only the first reason is kept; later reasons are dropped.
void note(std::string& reason, std::string_view why) {
  if (reason.empty()) reason = std::string(why);
}

}  // namespace

std::expected<std::string, std::string_view> read_soft4fx_string(
    std::span<const std::uint8_t> bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::unexpected("truncated length prefix");
  const std::size_t n = bytes[pos];
  // Written as size − pos − 1 so the sum pos + 1 + n cannot overflow; pos < size holds here.
  // Example: size 10, pos 8, n 2 gives 1 < 2, which is a truncated body.
  if (bytes.size() - pos - 1 < n) return std::unexpected("truncated string body");
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()) + pos + 1, n);
  pos += 1 + n;
  return common::to_utf8_lossy(raw);
}

std::string clean_soft4fx_figure(std::string_view text) {
  const std::string_view t = common::trim(text);
  // Comparison is on the trimmed text, so " N/A " also becomes empty.
  if (common::iequals_ascii(t, "n/a") || common::iequals_ascii(t, "null")) return {};
  return std::string(t);
}

std::expected<Soft4fxCalendar, std::string> parse_soft4fx_calendar(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return std::unexpected("soft4fx bin too short for header");
  const std::uint32_t start_day = read_u32(bytes, 0);
  const std::uint32_t end_day = read_u32(bytes, 4);
  // The two day fields are only checked for order; they are not kept in the result.
  if (end_day < start_day) return std::unexpected("soft4fx header end_day before start_day");
  Soft4fxCalendar out;
  out.declared = read_u32(bytes, 8);
  // The reservation is never larger than what the file can hold. For example, a header declaring
  // 1,000,000 with 130 bytes after it reserves 130 / 13 = 10.
  out.events.reserve(
      std::min({std::size_t{out.declared}, kMaxReserved, (bytes.size() - 12) / kMinRecordBytes}));
  std::unordered_set<std::uint64_t> ids;
  std::size_t pos = 12;
  auto text = [&](std::string& into) -> std::expected<void, std::string> {
    auto s = read_soft4fx_string(bytes, pos);
    if (!s) return std::unexpected(std::string(s.error()));
    into = std::move(*s);
    return {};
  };
  for (std::uint32_t r = 0; r < out.declared; ++r) {
    // pos never passes the end, so this subtraction cannot wrap.
    if (bytes.size() - pos < 4) return std::unexpected("truncated timestamp");
    const std::uint32_t time = read_u32(bytes, pos);
    pos += 4;
    std::string currency;
    if (auto t = text(currency); !t) return std::unexpected(t.error());
    // The currency is trimmed before it is upper-cased, and it is in that form before the
    // emptiness check and the id hash.
    currency = common::to_upper_unicode(common::trim(currency));
    if (bytes.size() - pos < 4) return std::unexpected("truncated impact");
    const std::uint32_t impact = read_u32(bytes, pos);
    pos += 4;
    std::string title, actual, forecast, previous;
    // All four texts are read before any record check. This keeps pos on the next record's start
    // even when this record is turned away.
    for (std::string* field : {&title, &actual, &forecast, &previous}) {
      if (auto t = text(*field); !t) return std::unexpected(t.error());
    }
    // Only impacts 1 to 3 are accepted; 0 and values above 3 are rejected.
    if (impact < 1 || impact > 3) {
      ++out.rejected;
      note(out.reason, "unknown impact value");
      continue;
    }
    title = std::string(common::trim(title));
    if (currency.empty() || title.empty()) {
      ++out.rejected;
      note(out.reason, "empty currency or title");
      continue;
    }
    CalendarEventPayload event;
    // The figures are not part of the key. Two records that differ only in actual, forecast or
    // previous get the same id, and the later one counts as a duplicate.
    event.id = fnv1a64(fmt::format("{}|{}|{}", time, currency, title));
    event.time = time;
    event.time_msc = std::int64_t{time} * 1000;
    event.currency = std::move(currency);
    // The file's 1 (high) .. 3 (low) becomes 3 .. 1, so a higher number means higher impact.
    event.impact = static_cast<std::int32_t>(4 - impact);
    event.name = std::move(title);
    event.actual = clean_soft4fx_figure(actual);
    event.forecast = clean_soft4fx_figure(forecast);
    event.previous = clean_soft4fx_figure(previous);
    // The event is validated before the duplicate check, so a rejected event never takes an id
    // from a later valid one.
    if (const auto fault = validate_calendar_event(event)) {
      ++out.rejected;
      note(out.reason, *fault);
      continue;
    }
    // The first accepted record with a given id wins, in file order rather than sorted order.
    if (!ids.insert(event.id).second) {
      ++out.duplicates;
      note(out.reason, "duplicate key");
      continue;
    }
    out.events.push_back(std::move(event));
  }
  // Reached only after every declared record has been read. Extra bytes fail the whole parse, even
  // if every record before them was good.
  if (pos != bytes.size()) {
    return std::unexpected(fmt::format("trailing bytes: off {} len {}", pos, bytes.size()));
  }
  // The sort is stable, so events at the same time keep their file order.
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](const CalendarEventPayload& a, const CalendarEventPayload& b) {
                     return a.time_msc < b.time_msc;
                   });
  return out;
}

}  // namespace velmora::calendar
