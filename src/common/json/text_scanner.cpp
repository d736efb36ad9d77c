// The tokens of JSON text: literals, strings and numbers.
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json/escapes.hpp"
#include "common/json/text_reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace velmora::json {

namespace {
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Decimal order of magnitude of a validated number token (0 for a value in [1, 10)); tells an
// underflow (negative order) from an overflow when the conversion reports a range error.
long long decimal_order(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  long long order = 0;
  bool found = false;
  long long int_digits = 0;
  // Leading zeros of the integer part are not counted, so "123.4" has three integer digits and
  // order 2.
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (found || token[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) order = int_digits - 1;
  if (i < token.size() && token[i] == '.') {
    ++i;
    long long zeros = 0;
    // With no integer digit, the first nonzero fraction digit sets the order: "0.0012" has two
    // zeros before the 1, so its order is -3.
    for (; i < token.size() && is_digit(token[i]); ++i) {
      if (!found) {
        if (token[i] == '0') {
          ++zeros;
        } else {
          found = true;
          order = -(zeros + 1);
        }
      }
    }
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool neg = false;
    if (token[i] == '+' || token[i] == '-') neg = token[i++] == '-';
    long long e = 0;
    // The exponent is capped at 1e9 so that a long run of exponent digits cannot overflow;
    // "1.2e-400" gives 0 - 400 = -400.
    for (; i < token.size(); ++i) e = std::min<long long>(e * 10 + (token[i] - '0'), 1'000'000'000);
    order += neg ? -e : e;
  }
  return order;
}
}  // namespace
// Compares byte by byte, consuming each byte; a mismatch is placed just after the wrong byte, and
// text that ends early fails as EOF.
bool TextSource::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return error_here("EOF while parsing a value");
    if (text_[index_++] != expected) return error_here("expected ident");
  }
  return true;
}

bool TextSource::read_null() {
  // peek has already seen the 'n', so only the remaining letters are checked.
  ++index_;
  return parse_ident("ull");
}

bool TextSource::read_bool(bool& out) {
  // The first byte is 't' or 'f', as peek found.
  out = text_[index_++] == 't';
  return parse_ident(out ? "rue" : "alse");
}

bool TextSource::read_number(Number& out) {
  return scan_number(out);
}

bool TextSource::read_string(std::string& out) {
  ++index_;
  out.clear();
  return scan_string(&out);
}

bool TextSource::scan_hex4(std::uint32_t& unit) {
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    if (index_ >= text_.size()) return error_here("EOF while parsing a string");
    const char c = text_[index_++];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return error_here("invalid escape");
    }
    // Each hex digit adds four bits: "00e9" gives 0xE9.
    unit = unit * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// Reads the rest of a string whose opening quote was consumed; `out` may be null (skipping).
bool TextSource::scan_string(std::string* out) {
  for (;;) {
    const std::size_t run = index_;
    // A run ends at a quote, a backslash or a control byte, all of them ASCII, so a multi-byte
    // UTF-8 sequence is never cut and the run can be checked and appended whole.
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    const std::string_view raw = text_.substr(run, index_ - run);
    if (!is_valid_utf8(raw)) return error_here("invalid unicode code point");
    if (out != nullptr) out->append(raw);
    if (index_ >= text_.size()) return error_here("EOF while parsing a string");
    const char c = text_[index_++];
    if (c == '"') return true;
    if (c != '\\')
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (index_ >= text_.size()) return error_here("EOF while parsing a string");
    const char e = text_[index_++];
    // A nonzero result is the byte that a one-letter escape stands for; zero leaves 'u' and
    // unknown escapes to the switch.
    if (const char plain = plain_escape(e); plain != 0) {
      if (out != nullptr) *out += plain;
      continue;
    }
    switch (e) {
      case 'u': {
        std::uint32_t unit;
        if (!scan_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return error_here("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
            if (index_ + 1 >= text_.size()) return error_here("EOF while parsing a string");
            return error_here("unexpected end of hex escape");
          }
          index_ += 2;
          std::uint32_t low;
          if (!scan_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF)
            return error_here("lone leading surrogate in hex escape");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) common::append_utf8(*out, unit);
        continue;
      }
      default:
        return error_here("invalid escape");
    }
  }
}

bool TextSource::scan_number(Number& out) {
  const std::size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return error_here("EOF while parsing a value");
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero may not be followed by more integer digits, so "01" fails.
    if (is_digit(peek_byte())) return error_at_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_byte())) {
      const auto d = static_cast<std::uint64_t>(text_[index_] - '0');
      // Integers beyond u64 are read as f64, like any number with a fraction.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        is_float = true;
      }
      // Once the token is a float the significand stops growing; the value then comes from
      // from_chars over the whole token.
      if (!is_float) significand = significand * 10 + d;
      ++index_;
    }
  } else {
    return error_here("invalid number");
  }
  // At least one digit must follow "." or the exponent letter and its sign, so "1." and "1e+"
  // fail.
  auto digits_follow = [this]() {
    if (is_digit(peek_byte())) return true;
    return peek_byte() < 0 ? error_at_peek("EOF while parsing a value")
                           : error_at_peek("invalid number");
  };
  if (peek_byte() == '.') {
    ++index_;
    if (!digits_follow()) return false;
    while (is_digit(peek_byte())) ++index_;
    is_float = true;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++index_;
    if (peek_byte() == '+' || peek_byte() == '-') ++index_;
    if (!digits_follow()) return false;
    while (is_digit(peek_byte())) ++index_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.type = Number::Type::kU64;
      out.u = significand;
    } else if (significand == 0) {
      // "-0" is the integer zero: the value reader reads the parsed "-0" so, and the parsed
      // value writes itself back as "0".
      out.type = Number::Type::kU64;
      out.u = 0;
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out.type = Number::Type::kI64;
      out.i = static_cast<std::int64_t>(~significand + 1);
    } else {
      out.type = Number::Type::kF64;
      out.f = -static_cast<double>(significand);
    }
    return true;
  }
  const std::string_view token = text_.substr(start, index_ - start);
  double value = 0;
  // The token keeps its minus sign, so from_chars yields the signed value.
  const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  // The token's order tells the two range cases apart: an order of zero or more is an overflow and
  // fails, while a negative order underflows to zero with its sign kept, so "-1e-400" reads as
  // -0.0.
  if (res.ec == std::errc::result_out_of_range || std::isinf(value)) {
    if (decimal_order(token) >= 0) return error_here("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  out.type = Number::Type::kF64;
  out.f = value;
  return true;
}

}  // namespace velmora::json
