#include "calendar/canonical.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>

#include "calendar/hashes.hpp"
#include "calendar/quick_scan.hpp"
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

// Turns the rows into events, dropping what cannot be one (see parse_canonical_calendar).
class RowConverter {
 public:
  // `text`: the document read, so that ids inside it are kept as views rather than copies;
  // room is made for `rows` rows at most.
  RowConverter(CanonicalCalendar& out, std::string_view text, std::size_t rows)
      : out_(out), text_(text) {
    out_.events.reserve(rows);
    seen_.reserve(rows);
  }

  void add(std::string_view raw_id, std::int64_t time_msc, std::string_view raw_currency,
           std::int32_t impact, std::string_view raw_name, std::string_view actual,
           std::string_view forecast, std::string_view previous) {
    ++out_.items;
    std::string_view id = common::trim(raw_id);
    if (id.empty()) return;
    // The first row with an id claims it, even when a later test drops that row.
    if (seen_.contains(id)) return;
    seen_.insert(lasting(id));
    if (time_msc <= 0) return;
    std::string currency = common::to_upper_unicode(common::trim(raw_currency));
    if (currency.empty()) return;
    if (impact < 1 || impact > 3) return;
    const std::string_view name = common::trim(raw_name);
    if (name.empty()) return;
    CalendarEventPayload& event = out_.events.emplace_back();
    event.id = fnv1a64(id);
    event.time = time_msc / 1000;
    event.time_msc = time_msc;
    event.currency = std::move(currency);
    event.impact = impact;
    event.name = std::string(name);
    event.actual = std::string(common::trim(actual));
    event.forecast = std::string(common::trim(forecast));
    event.previous = std::string(common::trim(previous));
  }

 private:
  // A view that outlives the row: the document's own bytes, else a copy kept here.
  std::string_view lasting(std::string_view id) {
    if (id.data() >= text_.data() && id.data() + id.size() <= text_.data() + text_.size()) {
      return id;
    }
    return copies_.emplace_back(id);
  }

  CanonicalCalendar& out_;
  std::string_view text_;
  std::unordered_set<std::string_view> seen_;
  std::deque<std::string> copies_;
};

// Room to make before reading: at most one row per "{" and per 34 bytes (the shortest row
// that parses), and no more than a large master holds, so that a document of braces alone
// never makes the reader claim memory it will not use.
std::size_t row_bound(std::string_view text) {
  constexpr std::size_t kShortestRow = 34;
  constexpr std::size_t kMostReserved = std::size_t{1} << 18;
  const auto braces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
  return std::min({braces, text.size() / kShortestRow, kMostReserved});
}

}  // namespace

std::expected<CanonicalCalendar, std::string> parse_canonical_calendar(std::string_view bytes) {
  {
    CanonicalCalendar out;
    RowConverter rows(out, bytes, row_bound(bytes));
    if (quick::scan_master(bytes, [&rows](const quick::MasterRow& r) {
          rows.add(r.id, r.time_msc, r.currency, r.impact, r.name, r.actual, r.forecast,
                   r.previous);
        })) {
      sort_by_time(out.events);
      return out;
    }
  }
  return parse_canonical_calendar_fully(bytes);
}

std::expected<CanonicalCalendar, std::string> parse_canonical_calendar_fully(
    std::string_view bytes) {
  json::TextSource src(bytes);
  const auto failed = [&src] { return std::unexpected(src.error_text()); };
  if (src.peek() != json::Kind::kArray) {
    src.fail_invalid_type("a sequence");
    return failed();
  }
  if (!src.begin_array()) return failed();
  CanonicalCalendar out;
  RowConverter rows(out, {}, 0);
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
    rows.add(row.id, row.time_msc, row.currency, row.impact, row.name, row.actual, row.forecast,
             row.previous);
  }
  if (!src.end_array() || !src.finish()) return failed();
  sort_by_time(out.events);
  return out;
}

}  // namespace velmora::calendar
