#include "calendar/canonical.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "calendar/grow_only_set.hpp"
#include "calendar/hashes.hpp"
#include "calendar/parallel.hpp"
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

// A row's id (trimmed, not blank) with its FNV-1a, which is also its event's id: hashed where the
// row is read, so that the ids are compared with few reads of the text.
struct HashedId {
  std::uint64_t hash = 0;
  std::string_view text;
  friend bool operator==(const HashedId& a, const HashedId& b) {
    return a.hash == b.hash && a.text == b.text;
  }
};

struct HashedIdHash {
  std::uint64_t operator()(const HashedId& id) const { return MixedIdHash{}(id.hash); }
};

// The rows of one part of the master, each converted on its own: the id it claims and the event
// it makes when it passes the row tests. Whether an id was claimed by an earlier row is decided
// afterwards over all parts in order (`claim_ids`), so the parts can be read side by side.
class PartRows {
 public:
  // `text`: the document read, so that ids inside it are kept as views rather than copies.
  explicit PartRows(std::string_view text) : text_(text) {}

  void reserve(std::size_t rows) {
    claims_.reserve(rows);
    events_.reserve(rows);
  }

  void add(std::string_view raw_id, std::int64_t time_msc, std::string_view raw_currency,
           std::int32_t impact, std::string_view raw_name, std::string_view actual,
           std::string_view forecast, std::string_view previous) {
    ++items_;
    std::string_view id = common::trim(raw_id);
    if (id.empty()) return;
    // The row claims its id even when a later test drops it. An id outside the document (it
    // held an escape, or the full reader made it) is copied to outlive the row.
    if (!in_text(id)) id = copies_.emplace_back(id);
    claims_.push_back(Claim{{fnv1a64(id), id}, kNoEvent});
    if (time_msc <= 0) return;
    std::string currency = common::to_upper_unicode(common::trim(raw_currency));
    if (currency.empty()) return;
    if (impact < 1 || impact > 3) return;
    const std::string_view name = common::trim(raw_name);
    if (name.empty()) return;
    claims_.back().event = events_.size();
    CalendarEventPayload& event = events_.emplace_back();
    event.id = claims_.back().id.hash;
    event.time = time_msc / 1000;
    event.time_msc = time_msc;
    event.currency = std::move(currency);
    event.impact = impact;
    event.name = std::string(name);
    event.actual = std::string(common::trim(actual));
    event.forecast = std::string(common::trim(forecast));
    event.previous = std::string(common::trim(previous));
  }

  friend CanonicalCalendar claim_ids(std::span<PartRows> parts);

 private:
  static constexpr std::size_t kNoEvent = SIZE_MAX;
  struct Claim {
    HashedId id;
    std::size_t event;  // index into events_, kNoEvent when a row test dropped the row
  };

  bool in_text(std::string_view id) const {
    return !text_.empty() && id.data() >= text_.data() &&
           id.data() + id.size() <= text_.data() + text_.size();
  }

  std::string_view text_;
  std::size_t items_ = 0;
  std::vector<Claim> claims_;
  std::vector<CalendarEventPayload> events_;
  std::deque<std::string> copies_;
};

// The parts' rows in order as one master: the first row with an id claims it, the events of
// later rows with that id are dropped, and the kept events are sorted by time.
CanonicalCalendar claim_ids(std::span<PartRows> parts) {
  std::size_t claims = 0, events = 0;
  for (const PartRows& part : parts) {
    claims += part.claims_.size();
    events += part.events_.size();
  }
  CanonicalCalendar out;
  out.events.reserve(events);
  GrowOnlySet<HashedId, HashedIdHash> seen(claims);
  for (PartRows& part : parts) {
    out.items += part.items_;
    for (const PartRows::Claim& claim : part.claims_) {
      if (!seen.insert(claim.id) || claim.event == PartRows::kNoEvent) continue;
      out.events.push_back(std::move(part.events_[claim.event]));
    }
  }
  sort_by_time(out.events);
  return out;
}

// Room to make before reading a part: at most one row per "{" and per 34 bytes (the shortest
// row that parses), and no more than a large master holds, so that a document of braces alone
// never makes the reader claim memory it will not use.
std::size_t row_bound(std::string_view text) {
  constexpr std::size_t kShortestRow = 34;
  constexpr std::size_t kMostReserved = std::size_t{1} << 18;
  const auto braces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
  return std::min({braces, text.size() / kShortestRow, kMostReserved});
}

// The quick read of [starts[i], starts[i + 1]) for every part, side by side; none when a part
// does not read (a fault, a form the quick reader leaves out, or a start inside a row).
std::optional<CanonicalCalendar> quick_read(std::string_view bytes,
                                            std::span<const std::size_t> starts) {
  const std::size_t count = starts.size() - 1;
  std::vector<PartRows> parts;
  parts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) parts.emplace_back(bytes);
  std::vector<std::uint8_t> read(count, 0);
  run_parts(count, [&](std::size_t i) {
    const std::size_t from = starts[i], to = starts[i + 1];
    PartRows& rows = parts[i];
    rows.reserve(row_bound(bytes.substr(from, to - from)));
    read[i] = quick::scan_master_part(bytes, from, to, [&rows](const quick::MasterRow& r) {
      rows.add(r.id, r.time_msc, r.currency, r.impact, r.name, r.actual, r.forecast, r.previous);
    });
  });
  if (std::ranges::find(read, 0) != read.end()) return std::nullopt;
  return claim_ids(parts);
}

}  // namespace

std::expected<CanonicalCalendar, std::string> parse_canonical_calendar(std::string_view bytes) {
  return parse_canonical_calendar(bytes, quick::default_cuts(bytes.size()));
}

std::expected<CanonicalCalendar, std::string> parse_canonical_calendar(
    std::string_view bytes, std::span<const std::size_t> cuts) {
  const std::vector<std::size_t> starts = quick::part_starts(bytes, cuts);
  if (auto read = quick_read(bytes, starts)) return std::move(*read);
  // A cut that fell inside a row costs one more quick read of the whole; a fault, the full read.
  if (starts.size() > 2) {
    const std::size_t whole[] = {0, bytes.size()};
    if (auto read = quick_read(bytes, whole)) return std::move(*read);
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
  PartRows rows({});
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
  return claim_ids(std::span(&rows, 1));
}

}  // namespace velmora::calendar
