// The calendar's strict JSON files: the event store "calendar_events.json", the server master,
// "calendar_provenance.json" and the server's calendar manifest. A refusal names a place inside
// the text; what loads keeps the reader's rules and reads back the same once written.
#include <algorithm>
#include <string>

#include "calendar/canonical.hpp"
#include "calendar/event_store.hpp"
#include "calendar/manifest.hpp"
#include "calendar/provenance.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "json_support.hpp"

namespace {

using velmora::fuzz::check;
using velmora::fuzz::check_error_position;
namespace cal = velmora::calendar;

// The quick pass and the full reader give the same events or the same error.
template <class T>
bool same(const std::expected<T, std::string>& a, const std::expected<T, std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

void store(std::string_view text) {
  const auto events = cal::read_calendar_store(text);
  check(same(events, cal::read_calendar_store_fully(text)),
        "the quick and full store reads differ");
  // Read in three parts, cut near a third and two thirds (each cut moves on to a row's start).
  const std::size_t cuts[] = {text.size() / 3, text.size() * 2 / 3};
  check(same(cal::read_calendar_store(text, cuts, nullptr, nullptr), events),
        "the store read in parts and the whole read differ");
  if (!events) {
    check_error_position(text, events.error());
    return;
  }
  const std::string again = cal::encode_calendar_store(*events);
  const auto back = cal::read_calendar_store(again);
  check(back.has_value() && *back == *events, "a written store reads back different", again);
}

void master(std::string_view text) {
  const auto m = cal::parse_canonical_calendar(text);
  const auto full = cal::parse_canonical_calendar_fully(text);
  const auto same_master = [&full](const std::expected<cal::CanonicalCalendar, std::string>& r) {
    return r.has_value() == full.has_value() &&
           (r ? r->events == full->events && r->items == full->items : r.error() == full.error());
  };
  check(same_master(m), "the quick and full master reads differ");
  // Read in three parts, cut near a third and two thirds (each cut moves on to a row's start).
  const std::size_t cuts[] = {text.size() / 3, text.size() * 2 / 3};
  check(same_master(cal::parse_canonical_calendar(text, cuts)),
        "the master read in parts and the full read differ");
  if (!m) {
    check_error_position(text, m.error());
    return;
  }
  check(m->events.size() <= m->items, "more events than rows");
  for (std::size_t i = 0; i < m->events.size(); ++i) {
    const cal::CalendarEventPayload& e = m->events[i];
    check(e.time_msc > 0 && e.time == e.time_msc / 1000, "event time");
    check(e.impact >= 1 && e.impact <= 3, "event impact");
    check(!velmora::common::is_blank(e.currency) && !velmora::common::is_blank(e.name),
          "blank currency or name kept");
    check(i == 0 || m->events[i - 1].time_msc <= e.time_msc, "events out of order");
  }
}

void provenance(std::string_view text) {
  const auto p = cal::parse_calendar_provenance(text);
  if (!p) {
    check_error_position(text, p.error());
    return;
  }
  const std::string again = velmora::json::to_pretty(*p);
  const auto back = cal::parse_calendar_provenance(again);
  check(back.has_value() && *back == *p, "a written record reads back different", again);
}

void manifest(std::string_view text) {
  const auto m = cal::parse_calendar_manifest(text);
  if (!m) {
    check_error_position(text, m.error());
    return;
  }
  const auto valid = cal::validate_calendar_manifest(*m);
  if (valid) {
    check(valid->bytes >= 1 && valid->bytes <= cal::kMaxMasterBytes, "bytes out of range");
    check(valid->rows >= 1 && valid->rows <= cal::kMaxManifestRows, "rows out of range");
    check(valid->last_actual_time_msc <= valid->last_time_msc, "times out of order");
  } else {
    check(valid.error().text().starts_with("integrity|"), "manifest refusal kind",
          valid.error().text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::fuzz::as_text(data, size);
  store(text);
  master(text);
  provenance(text);
  manifest(text);
  return 0;
}
