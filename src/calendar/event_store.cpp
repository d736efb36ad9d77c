#include "calendar/event_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "calendar/quick_scan.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace velmora::calendar {

namespace {

// A code point from U+0000 to U+001F or from U+007F to U+009F. Bytes that are not UTF-8 are no
// control characters; they cannot reach a stored figure anyway (every reader decodes first).
bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const common::Utf8Char c = common::decode_utf8(text, i);
    if (c.length == 0) {
      ++i;
      continue;
    }
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) return true;
    i += c.length;
  }
  return false;
}

std::optional<std::string_view> check_figure(std::string_view figure) {
  if (has_control_character(figure)) return "control character in figure";
  if (figure.size() > kMaxFigureBytes) return "implausible figure length";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> validate_calendar_event(const CalendarEventPayload& event) {
  if (event.time < kEarliestEventSecond || event.time > kLatestEventSecond) {
    return "implausible timestamp";
  }
  if (common::is_blank(event.currency)) return "empty currency";
  if (common::is_blank(event.name)) return "empty event name";
  if (event.impact < 1 || event.impact > 3) return "impact outside 1..3";
  for (const std::string* figure : {&event.actual, &event.forecast, &event.previous}) {
    if (auto fault = check_figure(*figure)) return fault;
  }
  return std::nullopt;
}

CalendarValidationReport validate_and_dedupe(std::vector<CalendarEventPayload> events) {
  CalendarValidationReport report;
  report.events.reserve(events.size());
  std::unordered_set<std::uint64_t> ids;
  ids.reserve(events.size());
  for (CalendarEventPayload& event : events) {
    if (const auto fault = validate_calendar_event(event)) {
      ++report.rejected;
      if (report.first_rejection.empty()) report.first_rejection = std::string(*fault);
      continue;
    }
    if (!ids.insert(event.id).second) continue;
    report.events.push_back(std::move(event));
  }
  sort_by_time(report.events);
  report.accepted = report.events.size();
  return report;
}

// The store is the largest document the program writes: its fixed layout is written directly,
// byte for byte what the record table's pretty writer makes of it (a test holds the two equal).
std::string encode_calendar_store(std::span<const CalendarEventPayload> events) {
  if (events.empty()) return "[]";
  std::string out;
  out.reserve(64 + events.size() * 256);
  const auto number = [&out](std::string_view key, auto value) {
    out += key;
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  };
  const auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    json::append_string(out, value);
  };
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    const CalendarEventPayload& e = events[i];
    out += i == 0 ? "\n  {" : ",\n  {";
    number("\n    \"id\": ", e.id);
    number(",\n    \"time\": ", e.time);
    number(",\n    \"time_msc\": ", e.time_msc);
    text(",\n    \"currency\": ", e.currency);
    number(",\n    \"impact\": ", e.impact);
    text(",\n    \"name\": ", e.name);
    text(",\n    \"actual\": ", e.actual);
    text(",\n    \"forecast\": ", e.forecast);
    text(",\n    \"previous\": ", e.previous);
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

void sort_by_time(std::vector<CalendarEventPayload>& events) {
  const auto earlier = [](const CalendarEventPayload& a, const CalendarEventPayload& b) {
    return a.time_msc < b.time_msc;
  };
  if (std::is_sorted(events.begin(), events.end(), earlier)) return;
  std::vector<std::uint32_t> order(events.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&events](std::uint32_t a, std::uint32_t b) {
    return events[a].time_msc < events[b].time_msc;
  });
  std::vector<CalendarEventPayload> sorted;
  sorted.reserve(events.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(events[i]));
  events = std::move(sorted);
}

namespace {

CalendarEventPayload build_event(const quick::StoreRow& r) {
  return CalendarEventPayload{.id = r.id,
                              .time = r.time,
                              .time_msc = r.time_msc,
                              .currency = std::string(r.currency),
                              .impact = r.impact,
                              .name = std::string(r.name),
                              .actual = std::string(r.actual),
                              .forecast = std::string(r.forecast),
                              .previous = std::string(r.previous)};
}

// Room for the events of a store of `bytes` bytes as the store is written (no event takes less
// than 160 bytes there), so that the list never grows while it is read.
std::size_t expected_events(std::size_t bytes) {
  return bytes / 160;
}

}  // namespace

std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text) {
  std::vector<CalendarEventPayload> events;
  events.reserve(expected_events(text.size()));
  if (quick::scan_store(
          text, [&events](const quick::StoreRow& r) { events.push_back(build_event(r)); })) {
    return events;
  }
  return read_calendar_store_fully(text);
}

std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text, StoreFilter keep, const void* ctx) {
  std::vector<CalendarEventPayload> events;
  if (quick::scan_store(text, [&](const quick::StoreRow& r) {
        if (keep(ctx, r.time_msc, r.currency)) events.push_back(build_event(r));
      })) {
    return events;
  }
  auto all = read_calendar_store_fully(text);
  if (!all) return all;
  std::erase_if(*all,
                [&](const CalendarEventPayload& e) { return !keep(ctx, e.time_msc, e.currency); });
  return all;
}

std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store_fully(
    std::string_view text) {
  json::TextSource src(text);
  std::vector<CalendarEventPayload> events;
  const auto failed = [&src] { return std::unexpected(src.error_text()); };
  if (src.peek() != json::Kind::kArray) {
    src.fail_invalid_type("a sequence");
    return failed();
  }
  if (!src.begin_array()) return failed();
  for (;;) {
    const json::Step step = src.next_element();
    if (step == json::Step::kError) return failed();
    if (step == json::Step::kEnd) break;
    // Only the object form is a stored event (the record tables would also take an array).
    CalendarEventPayload event;
    const bool ok = src.peek() == json::Kind::kObject
                        ? json::read_record_object(src, event)
                        : src.fail_invalid_type("struct CalendarEventPayload");
    if (!ok) {
      src.place_in_container(']');
      return failed();
    }
    events.push_back(std::move(event));
  }
  if (!src.end_array() || !src.finish()) return failed();
  return events;
}

std::expected<void, std::string> replace_calendar_file(const std::filesystem::path& folder,
                                                       std::string_view name,
                                                       std::string_view temp_name,
                                                       std::string_view bytes) {
  auto done = common::replace_via_temp(
      folder / name, folder / temp_name,
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      common::TempOpen::kTruncate);
  if (!done) {
    const common::ReplaceError& e = done.error();
    return std::unexpected(
        fmt::format("{} {}: {}", e.step, common::path_text(e.path), common::os_error_text(e.err)));
  }
  return {};
}

std::expected<std::string, std::string> install_calendar_events(
    const std::filesystem::path& workspace, std::span<const CalendarEventPayload> events) {
  std::string bytes = encode_calendar_store(events);
  if (auto done = replace_calendar_file(workspace, kStoreFileName, kStoreTempName, bytes); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return bytes;
}

}  // namespace velmora::calendar
