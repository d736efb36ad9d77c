/*
 * Reads calendar events from a JSON value, JSON lines and CSV text into an EventCollector. JSON
 * items go through event_of_item, which takes name, currency, time, impact, figures and id from
 * alternative keys with fallbacks, while CSV rows are built from fixed columns. Every reader adds
 * through upsert, so a repeated id replaces the earlier event and is not counted again. Ids the
 * data lacks come from computed_event_id, and parse_json_value refuses text nested deeper than
 * kMaxJsonDepth before parsing it.
 */
#include "calendar/layouts.hpp"

#include <fmt/format.h>

#include <limits>

#include "calendar/hashes.hpp"
#include "calendar/time_text.hpp"
#include "common/json/writer.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace velmora::calendar {

namespace {

using Json = nlohmann::json;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A product past the i64 range clamps to the bound matching its sign, so 10^16 seconds times 1000
// gives kI64Max.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return out;
}

// Nesting depth of JSON text outside strings; stops counting once past `limit`.
bool nests_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A decimal i64 with an optional sign, digits only, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A decimal u64 with an optional '+', digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// An integer or a number with a fraction as i64: truncated toward zero and saturated.
std::optional<std::int64_t> number_as_i64(const Json& v) {
  // Unsigned values above kI64Max clamp to kI64Max, and floats truncate, so 1.9 gives 1 and -1.9
  // gives -1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return common::saturating_trunc_i64(v.get<double>());
  return std::nullopt;
}

const Json* member(const Json& item, std::string_view key) {
  const auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

// The first of `keys` present in the item decides, even when its value is unusable.
const Json* first_member(const Json& item, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const Json* v = member(item, key)) return v;
  }
  return nullptr;
}

// The time rules: "time_msc", then "time" (seconds), then "date" / "dateTime". A rule that gives
// 0 hands on to the next; any other value is final. None: the item has no usable time.
std::optional<std::int64_t> item_time_msc(const Json& item) {
  // A string time_msc must be plain digits after trimming, so "1.7e12" gives none and the next
  // rule is tried.
  if (const Json* v = member(item, "time_msc")) {
    std::optional<std::int64_t> ms;
    if (v->is_string()) {
      ms = parse_i64(common::trim(v->get_ref<const std::string&>()));
    } else {
      ms = number_as_i64(*v);
    }
    // A negative value is final here as well, and event_of_item then drops the item.
    if (ms && *ms != 0) return ms;
  }
  // A numeric "time" is always read as seconds; only text may already be milliseconds.
  // "1700000000" becomes 1700000000000, while "1700000000001" is kept as it is.
  if (const Json* v = member(item, "time")) {
    std::optional<std::int64_t> ms;
    if (v->is_string()) {
      if (const auto n = parse_i64(common::trim(v->get_ref<const std::string&>()))) {
        // A text beyond 1e12 can only be milliseconds already.
        ms = *n > 1'000'000'000'000 ? *n : saturating_mul(*n, 1000);
      }
    } else if (const auto seconds = number_as_i64(*v)) {
      ms = saturating_mul(*seconds, 1000);
    }
    if (ms && *ms != 0) return ms;
  }
  // "dateTime" is consulted only when "date" is absent; a "date" that is not a string ends the
  // search with no time.
  const Json* date = member(item, "date");
  if (date == nullptr) date = member(item, "dateTime");
  if (date == nullptr || !date->is_string()) return std::nullopt;
  return parse_calendar_date_ms(common::trim(date->get_ref<const std::string&>()));
}

// Lower-cased by ASCII rules: for the words looked for ("high", "med", "low" and the digits), no
// other letter lowers to one of theirs, so this matches the Unicode lowering exactly.
std::int32_t impact_of_text(const std::string& text) {
  const std::string lower = common::to_lower_ascii(text);
  if (lower.find("high") != std::string::npos || lower == "3") return 3;
  if (lower.find("med") != std::string::npos || lower == "2") return 2;
  if (lower.find("low") != std::string::npos || lower == "1") return 1;
  return 0;
}

// A missing key, an unsupported type or an unsigned value past kI64Max gives 1, and unrecognised
// text gives 0. An integer keeps its low 32 bits as an int32.
std::int32_t item_impact(const Json& item) {
  const Json* v = member(item, "impact");
  if (v == nullptr) return 1;
  if (v->is_string()) return impact_of_text(v->get_ref<const std::string&>());
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kI64Max)) return 1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  }
  return 1;
}

// An id that is 0, negative or non-digit text counts as absent, so the event gets a computed id.
std::optional<std::uint64_t> given_id(const Json& item) {
  const Json* v = member(item, "id");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    const auto id = parse_u64(common::trim(v->get_ref<const std::string&>()));
    if (id && *id != 0) return id;
    return std::nullopt;
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > 0) return v->get<std::uint64_t>();
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<CalendarEventPayload> event_of_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  std::string name;
  // Because first_member stops at the first key present, a "name" that is not a string leaves the
  // name empty even when "title" is present, and the item is dropped.
  if (const Json* v = first_member(item, {"name", "title", "event"}); v && v->is_string()) {
    name = std::string(common::trim(v->get_ref<const std::string&>()));
  }
  std::string currency = "USD";
  // The currency stays "USD" unless the first key present holds a string, which is trimmed and
  // upper-cased, so " eur " becomes "EUR".
  if (const Json* v = first_member(item, {"currency", "country"}); v && v->is_string()) {
    currency = common::to_upper_unicode(common::trim(v->get_ref<const std::string&>()));
  }
  const std::optional<std::int64_t> time_msc = item_time_msc(item);
  // An item needs a non-empty name and a positive time; event.time is the milliseconds divided by
  // 1000, truncated.
  if (name.empty() || !time_msc || *time_msc <= 0) return std::nullopt;
  CalendarEventPayload event;
  event.time_msc = *time_msc;
  event.time = *time_msc / 1000;
  event.impact = item_impact(item);
  event.actual = read_calendar_figure(item, "actual");
  event.forecast = read_calendar_figure(item, "forecast");
  event.previous = read_calendar_figure(item, "previous");
  // The computed id reads name and currency before they are moved into the event; a usable given
  // id takes precedence over it.
  event.id = given_id(item).value_or(computed_event_id(name, currency, event.time));
  event.name = std::move(name);
  event.currency = std::move(currency);
  return event;
}

// A CSV line's fields: double quotes switch quoting on and off and are dropped; a comma outside
// quotes ends a field; every field is trimmed.
std::vector<std::string> csv_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  // Quotes only toggle comma handling, so x,usd,"a, b",c yields the fields x, usd, "a, b" and c.
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back(common::trim(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fields.emplace_back(common::trim(field));
  return fields;
}

// Only exact words match after trimming, in any ASCII case: "Medium" gives 2, while "3" or
// "critical" gives 0.
std::int32_t impact_of_word(std::string_view word) {
  const std::string lower = common::to_lower_ascii(common::trim(word));
  if (lower == "low") return 1;
  if (lower == "med" || lower == "medium") return 2;
  if (lower == "high") return 3;
  return 0;
}

}  // namespace

// The index maps an id to its position in events_, so a duplicate overwrites the stored event at
// the first one's position. The list keeps the order ids were first seen, with the content seen
// last.
bool EventCollector::upsert(CalendarEventPayload event) {
  const auto [it, fresh] = index_.try_emplace(event.id, events_.size());
  if (!fresh) {
    events_[it->second] = std::move(event);
    return false;
  }
  events_.push_back(std::move(event));
  return true;
}

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  // The depth check runs on the raw text before the recursive parser sees it. A parse error comes
  // back as a discarded value rather than an exception.
  if (!nests_within(text, kMaxJsonDepth)) return std::nullopt;
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string read_calendar_figure(const nlohmann::json& item, std::string_view key) {
  const Json* v = member(item, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Numbers go through double with two decimals, so 3 becomes "3.00" and 1.5 becomes "1.50".
  if (v->is_number()) return fmt::format("{:.2f}", v->get<double>());
  return json::to_compact_text(*v);
}

std::uint64_t computed_event_id(std::string_view name, std::string_view currency,
                                std::int64_t time_seconds) {
  // The 0xFF separators keep fields apart because 0xFF never occurs in well-formed UTF-8: name
  // "AB" with currency "C" hashes differently from "A" with "BC". Negative seconds enter as their
  // two's-complement bits.
  SipHash13 h;
  h.write(name);
  h.write_u8(0xFF);
  h.write(currency);
  h.write_u8(0xFF);
  h.write_u64_le(static_cast<std::uint64_t>(time_seconds));
  return h.finish();
}

std::size_t parse_calendar_json_events(const nlohmann::json& value, EventCollector& list) {
  std::size_t added = 0;
  // Only objects become events; a single object counts as a one-item list, and scalars add
  // nothing. Only fresh appends are counted.
  const auto one = [&](const Json& item) {
    if (auto event = event_of_item(item)) added += list.upsert(std::move(*event)) ? 1 : 0;
  };
  if (value.is_object()) {
    one(value);
  } else if (value.is_array()) {
    for (const Json& item : value) one(item);
  }
  return added;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The loop ends once start reaches the end, so text ending in "\n" yields no final empty line.
  // Empty lines in between are kept as empty views.
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::size_t read_calendar_json_lines(std::string_view text, EventCollector& list) {
  std::size_t added = 0;
  for (std::string_view line : split_lines(text)) {
    line = common::trim(line);
    while (line.ends_with(',')) line.remove_suffix(1);
    if (!line.starts_with('{') || !line.ends_with('}')) continue;
    if (const auto value = parse_json_value(line))
      added += parse_calendar_json_events(*value, list);
  }
  return added;
}

std::size_t read_calendar_csv(std::string_view text, EventCollector& list) {
  std::size_t added = 0;
  const std::vector<std::string_view> lines = split_lines(text);
  // Starting at 1 skips the first line as a header, whatever it holds.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = common::trim(lines[i]);
    if (line.empty()) continue;
    std::vector<std::string> f = csv_fields(line);
    // A row needs a time, a currency and a name. Fewer than four fields, an empty time or name, or
    // a time parse_calendar_date_ms refuses skips the row, and missing figure columns stay empty.
    if (f.size() < 4 || f[0].empty() || f[3].empty()) continue;
    std::string currency = common::to_upper_unicode(f[1]);
    if (currency.empty()) continue;
    const auto time_msc = parse_calendar_date_ms(f[0]);
    if (!time_msc) continue;
    CalendarEventPayload event;
    event.time_msc = *time_msc;
    event.time = *time_msc / 1000;
    event.impact = impact_of_word(f[2]);
    event.name = std::move(f[3]);
    if (f.size() > 4) event.actual = std::move(f[4]);
    if (f.size() > 5) event.forecast = std::move(f[5]);
    if (f.size() > 6) event.previous = std::move(f[6]);
    event.currency = std::move(currency);
    // Every CSV row is hashed for its id, so two rows with the same name, currency and second
    // collapse into the later one.
    event.id = computed_event_id(event.name, event.currency, event.time);
    added += list.upsert(std::move(event)) ? 1 : 0;
  }
  return added;
}

}  // namespace velmora::calendar
