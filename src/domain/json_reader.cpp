/*
 * Reads JSON into domain records through two interchangeable sources that share one call protocol.
 * TextSource parses raw text byte by byte and reports errors with a line and column, while
 * ValueSource walks an already parsed nlohmann::json tree. Callers peek a Kind, then either read a
 * scalar or open a container, step through it with next_key plus member_value or with
 * next_element, and close it. Both sources keep only the first failure message. The free functions
 * build the message fragments both sources share, so a value gets the same wording whichever
 * source meets it.
 */
#include "domain/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.hpp"
#include "domain/json_writer.hpp"

namespace velmora::domain::json {

// Integer forms convert to the nearest double, so a u64 above 2^53 may lose its low digits.
double Number::as_f64() const {
  switch (type) {
    case Type::kU64:
      return static_cast<double>(u);
    case Type::kI64:
      return static_cast<double>(i);
    case Type::kF64:
      break;
  }
  return f;
}

// Names a number in messages the way it was read: integer forms print exactly, while floats go
// through f64_decimal_text.
std::string found_number(const Number& n) {
  switch (n.type) {
    case Number::Type::kU64:
      return fmt::format("integer `{}`", n.u);
    case Number::Type::kI64:
      return fmt::format("integer `{}`", n.i);
    case Number::Type::kF64:
      break;
  }
  return fmt::format("floating point `{}`", f64_decimal_text(n.f));
}

std::string found_string(std::string_view text) {
  std::string out = "string \"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// The expected list depends on its size: one name gives `A`, two give `A` or `B`, and more give
// one of `A`, `B`, `C`. An empty span falls to the last branch and lists nothing after "one of ".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

// ---------------------------------------------------------------------------------------------
// TextSource

namespace {
// Takes an int so that peek_byte's -1 end marker is simply not a digit.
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
  // Counts integer digits from the first nonzero one, so leading zeros do not raise the order;
  // "123.4" gives order 2.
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
    for (; i < token.size() && is_digit(token[i]); ++i) {
      // With no nonzero integer digit, the order comes from the leading fraction zeros; "0.005"
      // has two, giving order -3.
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
    // The exponent is capped at 1e9 so that very long exponents cannot overflow; "1e400" gives
    // order 400 and "1e-400" gives -400.
    for (; i < token.size(); ++i) e = std::min<long long>(e * 10 + (token[i] - '0'), 1'000'000'000);
    order += neg ? -e : e;
  }
  return order;
}
}  // namespace

// remaining_depth_ starts one above max_depth because enter decrements before testing for zero, so
// with max_depth 2 the third nested container fails. first_ holds the per-level flag that next_key
// and next_element use to tell the first member from later ones.
TextSource::TextSource(std::string_view text, ReadOptions options)
    : text_(text),
      options_(options),
      remaining_depth_(options.max_depth + 1),
      first_(static_cast<std::size_t>(options.max_depth) + 2, 0) {}

// Bytes are widened as unsigned char, so only the end of input is -1, never a byte above 0x7F.
int TextSource::peek_byte() const {
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

// Skips only the four JSON whitespace bytes and returns the next byte without consuming it, or -1
// at the end.
int TextSource::skip_ws() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// The first failure wins: later errors still return false but keep the first message and position,
// so a caller unwinding through several levels cannot overwrite the real cause.
bool TextSource::error_here(std::string message) {
  if (!failed_) {
    failed_ = true;
    placed_ = true;
    error_index_ = index_;
    message_ = std::move(message);
  }
  return false;
}

// Records the position one past index_, so the column names the peeked byte itself; for "[1,]" the
// trailing comma error at the ] reports column 4.
bool TextSource::error_at_peek(std::string message) {
  if (!failed_) {
    failed_ = true;
    placed_ = true;
    error_index_ = std::min(text_.size(), index_ + 1);
    message_ = std::move(message);
  }
  return false;
}

bool TextSource::fail(std::string message) {
  return error_here(std::move(message));
}

// Keeps a message without a position; place_in_container supplies one later, and until then
// error_text uses the current index.
bool TextSource::fail_unplaced(std::string message) {
  if (!failed_) {
    failed_ = true;
    placed_ = false;
    message_ = std::move(message);
  }
  return false;
}

bool TextSource::fail_in_container(std::string message, char closer) {
  fail_unplaced(std::move(message));
  place_in_container(closer);
  return false;
}

// Does nothing unless an unplaced failure is pending. Otherwise the error lands after the
// container's closer if that comes next, and for an array also after a following comma and
// whitespace.
void TextSource::place_in_container(char closer) {
  if (!failed_ || placed_) return;
  // Step over what closes the container, as the reader does when it leaves it.
  const int c = skip_ws();
  if (c == closer) {
    ++index_;
  } else if (closer == ']' && c == ',') {
    ++index_;
    skip_ws();
  }
  placed_ = true;
  error_index_ = index_;
}

std::string TextSource::error_text() const {
  const std::size_t i = std::min(placed_ ? error_index_ : index_, text_.size());
  const std::size_t nl = text_.substr(0, i).rfind('\n');
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start; ++k) line += text_[k] == '\n';
  return fmt::format("{} at line {} column {}", message_, line, i - start);
}

// Decrements before testing, so the limit counts this container too; the error points at its
// opening bracket.
bool TextSource::enter() {
  if (--remaining_depth_ == 0) return error_at_peek("recursion limit exceeded");
  return true;
}

// Classifies by the first non-whitespace byte only and consumes nothing, so "nope" still reports
// kNull and fails later in read_null.
Kind TextSource::peek() {
  switch (skip_ws()) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      return Kind::kOther;
  }
}

// Matches the remaining letters of a literal: "nul" at the end reports EOF, while "nulx" reports
// expected ident.
bool TextSource::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return error_here("EOF while parsing a value");
    if (text_[index_++] != expected) return error_here("expected ident");
  }
  return true;
}

// Callers must have peeked kNull, because the first byte is skipped unchecked.
bool TextSource::read_null() {
  ++index_;
  return parse_ident("ull");
}

// Same precondition as read_null: the first byte, already known to be t or f, picks which letters
// must follow.
bool TextSource::read_bool(bool& out) {
  out = text_[index_++] == 't';
  return parse_ident(out ? "rue" : "alse");
}

bool TextSource::read_number(Number& out) {
  return scan_number(out);
}

// Consumes the opening quote that peek only looked at, and clears out so it holds just this
// string.
bool TextSource::read_string(std::string& out) {
  ++index_;
  out.clear();
  return scan_string(&out);
}

// Builds the 16-bit unit from four hex digits in either case; "00e9" gives 0xE9.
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
    unit = unit * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// Reads the rest of a string whose opening quote was consumed; `out` may be null (skipping).
bool TextSource::scan_string(std::string* out) {
  // Plain bytes are taken as one run up to a quote, backslash or control byte. The run is checked
  // as UTF-8 once and appended whole; escapes are then handled one at a time.
  for (;;) {
    const std::size_t run = index_;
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
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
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
        // continue skips the single-byte append below, since append_utf8 has already written the
        // code point.
        continue;
      }
      default:
        return error_here("invalid escape");
    }
    if (out != nullptr) *out += plain;
  }
}

// Checks the JSON number grammar while reading: a lone 0 may not be followed by a digit, and a
// fraction or exponent needs at least one digit. Integers without a fraction or exponent are kept
// exact in u64 or i64; anything else goes through from_chars on the whole token.
bool TextSource::scan_number(Number& out) {
  const std::size_t start = index_;
  bool negative = false;
  // Callers must have peeked kNumber, so index_ is in range here.
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return error_here("EOF while parsing a value");
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    if (is_digit(peek_byte())) return error_at_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_byte())) {
      const auto d = static_cast<std::uint64_t>(text_[index_] - '0');
      // Integers beyond u64 are read as f64, like any number with a fraction.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        is_float = true;
      }
      if (!is_float) significand = significand * 10 + d;
      ++index_;
    }
  } else {
    return error_here("invalid number");
  }
  // Fraction and exponent need a digit next: "1." at the end reports EOF, while "1.x" reports
  // invalid number.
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
      out.type = Number::Type::kF64;  // "-0" has no integer form
      out.f = -0.0;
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
  // from_chars accepts the leading minus of the already checked token, and on a range error it
  // leaves value untouched.
  const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec == std::errc::result_out_of_range || std::isinf(value)) {
    // When a range error is reported, decimal_order tells overflow from underflow: "1e400" fails
    // with number out of range, while "-1e-400" reads as -0.0.
    if (decimal_order(token) >= 0) return error_here("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  out.type = Number::Type::kF64;
  out.f = value;
  return true;
}

// Consumes one value of any kind with full syntax checking, recursing through containers under the
// same depth limit; object keys go into scratch_ and are discarded.
bool TextSource::skip_value() {
  switch (peek()) {
    case Kind::kNull:
      return read_null();
    case Kind::kBool: {
      bool b;
      return read_bool(b);
    }
    case Kind::kNumber: {
      Number n;
      return scan_number(n);
    }
    case Kind::kString:
      ++index_;
      return scan_string(nullptr);
    case Kind::kArray: {
      if (!begin_array()) return false;
      for (;;) {
        const Step step = next_element();
        if (step == Step::kError) return false;
        if (step == Step::kEnd) break;
        if (!skip_value()) return false;
      }
      return end_array();
    }
    case Kind::kObject: {
      if (!begin_object()) return false;
      for (;;) {
        const Step step = next_key(scratch_);
        if (step == Step::kError) return false;
        if (step == Step::kEnd) break;
        if (!member_value() || !skip_value()) return false;
      }
      return end_object();
    }
    case Kind::kOther:
      break;
  }
  return error_at_peek(index_ >= text_.size() ? "EOF while parsing a value" : "expected value");
}

// Enters before consuming the brace so a depth error points at it; the level's first flag marks
// that no member has been read yet.
bool TextSource::begin_object() {
  if (!enter()) return false;
  ++index_;
  first_[level()] = 1;
  return true;
}

// Takes the separator and the key but not the colon, so the caller must call member_value and then
// read or skip the value before asking for the next key. The first member must not start with a
// comma, and every later one must.
Step TextSource::next_key(std::string& key) {
  int c = skip_ws();
  if (c == '}') return Step::kEnd;
  char& first = first_[level()];
  if (c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) {
      error_at_peek("expected `,` or `}`");
      return Step::kError;
    }
    first = 0;
  } else {
    error_at_peek("EOF while parsing an object");
    return Step::kError;
  }
  if (c == '"') {
    ++index_;
    key.clear();
    return scan_string(&key) ? Step::kItem : Step::kError;
  }
  // Reached after a comma or as the first member: {"a":1,} reports trailing comma, while {1}
  // reports key must be a string.
  if (c == '}') {
    error_at_peek("trailing comma");
  } else if (c < 0) {
    error_at_peek("EOF while parsing a value");
  } else {
    error_at_peek("key must be a string");
  }
  return Step::kError;
}

bool TextSource::member_value() {
  const int c = skip_ws();
  if (c == ':') {
    ++index_;
    return true;
  }
  return error_at_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// Expects the closing brace next, so it is called after next_key returned kEnd; calling it with
// members left gives trailing comma or trailing characters instead of skipping them.
bool TextSource::end_object() {
  const int c = skip_ws();
  if (c == '}') {
    ++index_;
    leave();
    return true;
  }
  if (c < 0) return error_at_peek("EOF while parsing an object");
  return error_at_peek(c == ',' ? "trailing comma" : "trailing characters");
}

bool TextSource::begin_array() {
  if (!enter()) return false;
  ++index_;
  first_[level()] = 1;
  return true;
}

// Same comma rules as next_key, but the element itself is left for the caller to read or skip.
Step TextSource::next_element() {
  int c = skip_ws();
  if (c == ']') return Step::kEnd;
  char& first = first_[level()];
  if (c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) {
      error_at_peek("expected `,` or `]`");
      return Step::kError;
    }
    first = 0;
  } else {
    error_at_peek("EOF while parsing a list");
    return Step::kError;
  }
  if (c == ']') {
    error_at_peek("trailing comma");
    return Step::kError;
  }
  if (c < 0) {
    error_at_peek("EOF while parsing a value");
    return Step::kError;
  }
  return Step::kItem;
}

// Elements left unread are an error here. For [1,2] read as one element, the comma is consumed and
// the 2 is reported as trailing characters; a comma right before ] reports trailing comma.
bool TextSource::end_array() {
  const int c = skip_ws();
  if (c == ']') {
    ++index_;
    leave();
    return true;
  }
  if (c < 0) return error_at_peek("EOF while parsing a list");
  if (c == ',') {
    ++index_;
    if (skip_ws() == ']') return error_at_peek("trailing comma");
  }
  return error_at_peek("trailing characters");
}

// Consumes a scalar to name it in a message; brackets are named without being consumed.
bool TextSource::name_found_value(std::string& found) {
  // Reading the scalar first means a malformed one reports its own syntax error, and a well-formed
  // one leaves the position just after it.
  switch (peek()) {
    case Kind::kNull:
      found = "null";
      return read_null();
    case Kind::kBool: {
      bool b;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case Kind::kNumber: {
      Number n;
      if (!scan_number(n)) return false;
      found = found_number(n);
      return true;
    }
    case Kind::kString: {
      std::string s;
      if (!read_string(s)) return false;
      found = found_string(s);
      return true;
    }
    case Kind::kArray:
      found = "sequence";
      return true;
    case Kind::kObject:
      found = "map";
      return true;
    case Kind::kOther:
      break;
  }
  return error_at_peek(index_ >= text_.size() ? "EOF while parsing a value" : "expected value");
}

bool TextSource::fail_invalid_type(std::string_view expected) {
  std::string found;
  if (!name_found_value(found)) return false;
  return error_here(invalid_type(found, expected));
}

// Containers are entered and their opening bracket consumed, then the position is settled by
// place_in_container; for an empty [] it lands after the ], at column 2.
bool TextSource::fail_invalid_type_any(std::string_view expected) {
  const Kind kind = peek();
  if (kind != Kind::kArray && kind != Kind::kObject) return fail_invalid_type(expected);
  if (!enter()) return false;
  ++index_;
  const bool array = kind == Kind::kArray;
  return fail_in_container(invalid_type(array ? "sequence" : "map", expected), array ? ']' : '}');
}

// Reports any earlier failure, then allows only whitespace after the top-level value; "1 2" fails
// with trailing characters.
bool TextSource::finish() {
  if (failed_) return false;
  if (skip_ws() >= 0) return error_at_peek("trailing characters");
  return true;
}

// ---------------------------------------------------------------------------------------------
// ValueSource

Kind ValueSource::peek() const {
  using Type = nlohmann::json::value_t;
  // Maps the tree's types onto Kind: both integer types and floats are kNumber, and the remaining
  // types (binary and discarded) become kOther.
  switch (current_->type()) {
    case Type::null:
      return Kind::kNull;
    case Type::boolean:
      return Kind::kBool;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return Kind::kNumber;
    case Type::string:
      return Kind::kString;
    case Type::array:
      return Kind::kArray;
    case Type::object:
      return Kind::kObject;
    default:
      return Kind::kOther;
  }
}

// Callers must have peeked kBool, since nlohmann's get<bool> throws for other types.
bool ValueSource::read_bool(bool& out) {
  out = current_->get<bool>();
  return true;
}

bool ValueSource::read_number(Number& out) {
  using Type = nlohmann::json::value_t;
  if (current_->type() == Type::number_float) {
    out.type = Number::Type::kF64;
    out.f = current_->get<double>();
  } else if (current_->type() == Type::number_unsigned) {
    out.type = Number::Type::kU64;
    out.u = current_->get<std::uint64_t>();
  } else {
    // A positive signed integer is read as u64, so the same number text gives the same Number type
    // from either source.
    const auto v = current_->get<std::int64_t>();
    if (v == 0) {
      // The parser keeps every integer written without a minus as unsigned, so a signed zero
      // is the text "-0". It has no integer form: read it as the text reader does, as -0.0.
      out.type = Number::Type::kF64;
      out.f = -0.0;
    } else if (v > 0) {
      out.type = Number::Type::kU64;
      out.u = static_cast<std::uint64_t>(v);
    } else {
      out.type = Number::Type::kI64;
      out.i = v;
    }
  }
  return true;
}

// Copies the string; callers must have peeked kString.
bool ValueSource::read_string(std::string& out) {
  out = current_->get_ref<const std::string&>();
  return true;
}

bool ValueSource::begin_object() {
  // Each container gets a frame holding it and an iterator. nlohmann::json objects iterate in key
  // order, so members arrive sorted by key rather than as written.
  frames_.push_back({current_, current_->begin()});
  return true;
}

// Stores the member's value as pending and advances, so member_value must follow before the value
// is read; current_ is not moved here.
Step ValueSource::next_key(std::string& key) {
  Frame& f = frames_.back();
  if (f.it == f.container->end()) return Step::kEnd;
  key = f.it.key();
  f.pending = &f.it.value();
  ++f.it;
  return Step::kItem;
}

bool ValueSource::member_value() {
  current_ = frames_.back().pending;
  return true;
}

// Returns to the object and pops its frame. Members never visited are ignored here, whereas
// TextSource reports them.
bool ValueSource::end_object() {
  current_ = frames_.back().container;
  frames_.pop_back();
  return true;
}

bool ValueSource::begin_array() {
  frames_.push_back({current_, current_->begin()});
  return true;
}

// Unlike next_key, moves current_ onto the element at once, since arrays have no member_value
// step.
Step ValueSource::next_element() {
  Frame& f = frames_.back();
  if (f.it == f.container->end()) return Step::kEnd;
  current_ = &*f.it;
  ++f.it;
  return Step::kItem;
}

// Leftover elements fail: a three-element array read as two gives "invalid length 3, expected
// fewer elements in array".
bool ValueSource::end_array() {
  const Frame& f = frames_.back();
  if (f.it != f.container->end()) {
    return fail(invalid_length(f.container->size(), "fewer elements in array"));
  }
  current_ = f.container;
  frames_.pop_back();
  return true;
}

// The first message wins, as in TextSource, but no position is kept.
bool ValueSource::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

// Names the current value without moving, using the same wording as TextSource; kOther values are
// named byte array.
bool ValueSource::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Kind::kNull:
      found = "null";
      break;
    case Kind::kBool:
      found = current_->get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Kind::kNumber: {
      Number n;
      read_number(n);
      found = found_number(n);
      break;
    }
    case Kind::kString:
      found = found_string(current_->get_ref<const std::string&>());
      break;
    case Kind::kArray:
      found = "sequence";
      break;
    case Kind::kObject:
      found = "map";
      break;
    case Kind::kOther:
      found = "byte array";
      break;
  }
  return fail(invalid_type(found, expected));
}

}  // namespace velmora::domain::json
