#include "calendar/canonical.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "calendar/hashes.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace velmora::calendar {

namespace {

// A figure may be given as text, a number, a boolean or null; a number is kept as its shortest
// decimal text (1.5e3 -> "1500", 2.0 -> "2").
struct FigureCodec {
  static void write(json::Writer& w, const std::string& v) { w.string_value(v); }
  template <class Src>
  static bool read(Src& s, std::string& out) {
    switch (s.peek()) {
      case json::Kind::kString:
        return s.read_string(out);
      case json::Kind::kNull:
        out.clear();
        return s.read_null();
      case json::Kind::kBool: {
        bool b = false;
        if (!s.read_bool(b)) return false;
        out = b ? "true" : "false";
        return true;
      }
      case json::Kind::kNumber: {
        json::Number n;
        if (!s.read_number(n)) return false;
        switch (n.type) {
          case json::Number::Type::kU64:
            out = std::to_string(n.u);
            break;
          case json::Number::Type::kI64:
            out = std::to_string(n.i);
            break;
          case json::Number::Type::kF64:
            out = common::format_shortest(n.f);
            break;
        }
        return true;
      }
      default:
        return s.fail_invalid_type("a figure (string, number, boolean or null)");
    }
  }
};

struct CanonicalCalendarItem {
  std::string id;
  std::int64_t time_msc = 0;
  std::string currency;
  std::int32_t impact = 0;
  std::string name;
  std::string actual;
  std::string forecast;
  std::string previous;
  std::string revised;  // type-checked only
};

constexpr auto describe(std::type_identity<CanonicalCalendarItem>) {
  using R = CanonicalCalendarItem;
  return json::record<R>(
      "CanonicalCalendarItem", json::member("id", &R::id), json::member("time_msc", &R::time_msc),
      json::member("currency", &R::currency, json::kDefault), json::member("impact", &R::impact),
      json::member("name", &R::name, json::kDefault),
      json::member<FigureCodec>("actual", &R::actual, json::kDefault),
      json::member<FigureCodec>("forecast", &R::forecast, json::kDefault),
      json::member<FigureCodec>("previous", &R::previous, json::kDefault),
      json::member<FigureCodec>("revised", &R::revised, json::kDefault));
}

}  // namespace

std::expected<CanonicalCalendar, std::string> parse_canonical_calendar(std::string_view bytes) {
  json::TextSource src(bytes);
  const auto failed = [&src] { return std::unexpected(src.error_text()); };
  if (src.peek() != json::Kind::kArray) {
    src.fail_invalid_type("a sequence");
    return failed();
  }
  if (!src.begin_array()) return failed();
  CanonicalCalendar out;
  std::unordered_set<std::string> seen;
  for (;;) {
    const json::Step step = src.next_element();
    if (step == json::Step::kError) return failed();
    if (step == json::Step::kEnd) break;
    CanonicalCalendarItem row;
    const bool ok = src.peek() == json::Kind::kObject
                        ? json::read_record_object(src, row)
                        : src.fail_invalid_type("struct CanonicalCalendarItem");
    if (!ok) {
      src.place_in_container(']');
      return failed();
    }
    ++out.items;
    const std::string_view id = common::trim(row.id);
    if (id.empty()) continue;
    // The first row with an id claims it, even when a later test drops that row.
    if (!seen.emplace(id).second) continue;
    if (row.time_msc <= 0) continue;
    std::string currency = common::to_upper_unicode(common::trim(row.currency));
    if (currency.empty()) continue;
    if (row.impact < 1 || row.impact > 3) continue;
    const std::string_view name = common::trim(row.name);
    if (name.empty()) continue;
    CalendarEventPayload event;
    event.id = fnv1a64(id);
    event.time = row.time_msc / 1000;
    event.time_msc = row.time_msc;
    event.currency = std::move(currency);
    event.impact = row.impact;
    event.name = std::string(name);
    event.actual = std::string(common::trim(row.actual));
    event.forecast = std::string(common::trim(row.forecast));
    event.previous = std::string(common::trim(row.previous));
    out.events.push_back(std::move(event));
  }
  if (!src.end_array() || !src.finish()) return failed();
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](const CalendarEventPayload& a, const CalendarEventPayload& b) {
                     return a.time_msc < b.time_msc;
                   });
  return out;
}

}  // namespace velmora::calendar
