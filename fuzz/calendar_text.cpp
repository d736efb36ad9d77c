// Calendar files of other tools as the import reads them: decoded (UTF-16 or UTF-8, with or
// without a byte-order mark), then read as one JSON value, as JSON lines and as CSV. Whatever
// the readers make passes the store's validation or is dropped, and the session rows built from
// it never show a figure of an event after their clock.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "calendar/event_store.hpp"
#include "calendar/import.hpp"
#include "calendar/layouts.hpp"
#include "common/json/writer.hpp"
#include "domain/calendar_rows.hpp"
#include "fuzz_support.hpp"

namespace {

using velmora::fuzz::check;
namespace cal = velmora::calendar;
namespace dom = velmora::domain;

void check_collected(const cal::EventCollector& list) {
  std::unordered_set<std::uint64_t> ids;
  for (const cal::CalendarEventPayload& e : list.events()) {
    check(ids.insert(e.id).second, "two events with one id in the list");
    check(e.time == e.time_msc / 1000, "time is not time_msc / 1000");
  }
}

// The rows of the accepted events at a clock taken from the data itself.
void check_rows(const std::vector<cal::CalendarEventPayload>& events) {
  if (events.empty()) return;
  std::vector<dom::SessionCalendarEvent> session;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // A marker of its own in place of each actual figure, to look for in the text.
    session.push_back({e.currency, e.name, "A#" + std::to_string(i) + "#", e.forecast, e.previous,
                       e.time_msc, e.impact});
  }
  const std::int64_t clock = events[events.size() / 2].time_msc;
  const auto rows = dom::format_released_event_label(session, clock);
  const std::string text = dom::chart_calendar_events_json(rows);
  for (const dom::ChartCalendarEvent& r : rows) {
    check(r.released == (r.time_msc <= clock), "released flag");
    if (r.time_msc > clock) {
      check(r.actual == "--" && r.label.starts_with("[UPCOMING] "),
            "an upcoming row shows a figure");
    }
  }
  for (const auto& e : session) {
    if (e.time_msc > clock) {
      check(text.find(e.actual) == std::string::npos, "a future figure reached the rows' text",
            e.actual);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = cal::decode_calendar_text(std::span(data, size));
  check(velmora::json::is_valid_utf8(text), "decoded text is not UTF-8");
  std::vector<cal::CalendarEventPayload> all;
  if (const auto value = cal::parse_json_value(text)) {
    cal::EventCollector list;
    const std::size_t n = cal::parse_calendar_json_events(*value, list);
    check(n == list.events().size(), "count differs from the list");
    check_collected(list);
    all = list.take();
  }
  {
    cal::EventCollector list;
    cal::read_calendar_json_lines(text, list);
    check_collected(list);
    const auto taken = list.take();
    all.insert(all.end(), taken.begin(), taken.end());
  }
  {
    cal::EventCollector list;
    cal::read_calendar_csv(text, list);
    check_collected(list);
    const auto taken = list.take();
    all.insert(all.end(), taken.begin(), taken.end());
  }
  const cal::CalendarValidationReport report = cal::validate_and_dedupe(all);
  check(report.accepted == report.events.size(), "accepted count");
  check(report.accepted + report.rejected <= all.size(), "more kept and refused than read");
  std::unordered_set<std::uint64_t> ids;
  for (std::size_t i = 0; i < report.events.size(); ++i) {
    const auto& e = report.events[i];
    check(!cal::validate_calendar_event(e).has_value(), "an invalid event was kept");
    check(ids.insert(e.id).second, "an id was kept twice");
    check(i == 0 || report.events[i - 1].time_msc <= e.time_msc, "events out of order");
  }
  const auto back = cal::read_calendar_store(cal::encode_calendar_store(report.events));
  check(back.has_value() && *back == report.events, "the store of the events reads back different");
  check_rows(report.events);
  return 0;
}
