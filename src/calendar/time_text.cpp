/*
 * Turns the calendar's date-time texts into milliseconds since 1970 UTC with a forward-only
 * cursor. read_civil reads the date and time part that all forms share, civil_ms checks the fields
 * and converts them, and each public parser adds its own separator, fraction, offset or 'Z' rules.
 * A parser answers nothing on a missing field, an out-of-range value or any leftover character.
 */
#include "calendar/time_text.hpp"

#include "common/days.hpp"

namespace velmora::calendar {

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly `min`..`max` digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    // Reads up to `max` digits and fails only when fewer than `min` were found. Further digits
    // stay unread, so for "20245-01-01" the year is 2024 and the next take('-') fails on the '5'.
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < max && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const {
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
  }
  void skip() { ++pos_; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Civil {
  std::int64_t year;
  std::int64_t month, day, hour, minute, second;
};

// Milliseconds of a checked civil time; a leap second (:60) counts as the next second.
std::optional<std::int64_t> civil_ms(const Civil& c) {
  // Hour, minute and second need only upper bounds because digits never yields a negative value.
  // The day is checked against its month's length in that year, and day 0 fails.
  if (c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > common::days_in_month(c.year, static_cast<unsigned>(c.month)) || c.hour > 23 ||
      c.minute > 59 || c.second > 60) {
    return std::nullopt;
  }
  const std::int64_t days =
      common::days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  return days * common::kMsPerDay + ((c.hour * 60 + c.minute) * 60 + c.second) * 1000;
}

// "YYYY-M(M)-D(D){sep}H(H):M(M):S(S)", or with exact two-digit fields.
std::optional<Civil> read_civil(Cursor& c, bool strict, bool any_separator, char separator) {
  Civil t{};
  // Strict reading wants two digits in every field after the year; loose reading also takes one,
  // as in "2024-3-5 7:05:09".
  const std::size_t min = strict ? 2 : 1;
  const auto year = c.digits(4, 4);
  if (!year || !c.take('-')) return std::nullopt;
  const auto month = c.digits(min, 2);
  if (!month || !c.take('-')) return std::nullopt;
  const auto day = c.digits(min, 2);
  if (!day) return std::nullopt;
  // In RFC 3339 mode 'T', 't' and a blank all separate date and time; otherwise only `separator`
  // does.
  if (any_separator) {
    const auto sep = c.peek();
    if (!sep || (*sep != 'T' && *sep != 't' && *sep != ' ')) return std::nullopt;
    c.skip();
  } else if (!c.take(separator)) {
    return std::nullopt;
  }
  const auto hour = c.digits(min, 2);
  if (!hour || !c.take(':')) return std::nullopt;
  const auto minute = c.digits(min, 2);
  if (!minute || !c.take(':')) return std::nullopt;
  const auto second = c.digits(min, 2);
  if (!second) return std::nullopt;
  t.year = *year;
  t.month = *month;
  t.day = *day;
  t.hour = *hour;
  t.minute = *minute;
  t.second = *second;
  return t;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  Cursor c(text);
  const auto t = read_civil(c, true, true, 'T');
  if (!t) return std::nullopt;
  std::int64_t fraction_ms = 0;
  if (c.take('.')) {
    // At least one digit; the first three give milliseconds, the rest are cut off.
    std::size_t n = 0;
    while (c.peek() && *c.peek() >= '0' && *c.peek() <= '9') {
      if (n < 3) fraction_ms = fraction_ms * 10 + (*c.peek() - '0');
      c.skip();
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Pads short fractions: ".5" reads 5 from one digit and becomes 500, while ".123456" keeps
    // 123.
    for (; n < 3; ++n) fraction_ms *= 10;
  }
  std::int64_t offset_ms = 0;
  // The offset is subtracted to reach UTC: "+02:00" is 7,200,000 ms, so 12:00:00+02:00 becomes
  // 10:00:00 UTC.
  if (!c.take('Z') && !c.take('z')) {
    const auto sign = c.peek();
    if (!sign || (*sign != '+' && *sign != '-')) return std::nullopt;
    c.skip();
    const auto oh = c.digits(2, 2);
    if (!oh || !c.take(':')) return std::nullopt;
    const auto om = c.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_ms = (*oh * 60 + *om) * 60'000 * (*sign == '-' ? -1 : 1);
  }
  if (!c.done()) return std::nullopt;
  const auto ms = civil_ms(*t);
  if (!ms) return std::nullopt;
  return *ms + fraction_ms - offset_ms;
}

std::optional<std::int64_t> parse_naive_utc_ms(std::string_view text, char separator) {
  Cursor c(text);
  const auto t = read_civil(c, false, false, separator);
  if (!t || !c.done()) return std::nullopt;
  return civil_ms(*t);
}

std::optional<std::int64_t> parse_calendar_date_ms(std::string_view text) {
  // Texts with a 'Z', an offset or a fraction can pass only this first reading, and texts with
  // one-digit fields only the later two.
  if (auto ms = parse_rfc3339_ms(text)) return ms;
  if (auto ms = parse_naive_utc_ms(text, ' ')) return ms;
  return parse_naive_utc_ms(text, 'T');
}

std::optional<std::int64_t> parse_utc_stamp_ms(std::string_view text) {
  Cursor c(text);
  const auto t = read_civil(c, true, false, 'T');
  // Only an upper-case 'Z' ends the stamp, and every field after the year needs two digits.
  if (!t || !c.take('Z') || !c.done()) return std::nullopt;
  return civil_ms(*t);
}

}  // namespace velmora::calendar
