/*
 * Turns values into JSON text. A number is written from its shortest round-trip digits, in plain
 * or exponent notation. A string is escaped, and text that is not valid UTF-8 is first replaced by
 * a lossy conversion. Writer appends to one buffer and tracks depth_, first_ and after_key_, so
 * each value call adds the comma, newline and indent due before it; key must come before each
 * member value, and begin and end calls must pair up. write_value walks a parsed nlohmann::json
 * onto a Writer.
 */
#include "common/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace velmora::json {

namespace {

// Shortest digits that read back to a finite value, and where the decimal point goes relative
// to the first digit (1 for "1.5", 0 for "0.15", 21 for 1e21).
struct ShortestDigits {
  // Twenty places hold the at most 17 significant digits of a shortest double.
  std::array<char, 20> digits;
  int count = 0;
  int point = 0;
  bool negative = false;
};

ShortestDigits shortest_digits(double value) {
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  std::array<char, 32> sci;
  // Scientific format without a precision gives the shortest digits that read back to the same
  // value; callers pass only finite values.
  const auto res =
      std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = sci.data();
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  int exp = 0;
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exp);
  // 1234.5 gives "1.2345e+03": digits 12345, exponent 3, point 4. Zero gives "0e+00": one digit,
  // point 1.
  d.point = exp + 1;
  return d;
}

// The digits in plain notation, always with a decimal point: "1.0", "12.5", "0.0015".
void append_plain(std::string& out, const ShortestDigits& d) {
  if (d.negative) out += '-';
  // When every digit lies left of the point, zeros fill up to it: 1000 has digits "1" and point 4,
  // giving "1" + "000" + ".0".
  if (d.point >= d.count) {
    out.append(d.digits.data(), d.count);
    out.append(d.point - d.count, '0');
    out += ".0";
  } else if (d.point > 0) {
    out.append(d.digits.data(), d.point);
    out += '.';
    out.append(d.digits.data() + d.point, d.count - d.point);
  } else {
    // When the point lies before the first digit, zeros fill the gap: 0.0015 has digits "15" and
    // point -2, giving "0." + "00" + "15".
    out += "0.";
    out.append(-d.point, '0');
    out.append(d.digits.data(), d.count);
  }
}

}  // namespace

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  // Plain notation is used for points -4 through 16: 1e15 (point 16) prints as
  // "1000000000000000.0" and 1.5e-5 as "0.000015", while 1e16 and 1.5e-6 take the exponent form.
  if (d.point > -5 && d.point <= 16) {
    append_plain(out, d);
    return;
  }
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits.data() + 1, d.count - 1);
  }
  out += 'e';
  std::array<char, 8> e;
  // The exponent is point - 1, written without a '+' or padding, so 1e21 gives "1e21".
  const auto er = std::to_chars(e.data(), e.data() + e.size(), d.point - 1);
  out.append(e.data(), er.ptr);
}

std::string f64_decimal_text(double value) {
  // Always uses plain notation however large the exponent, and names NaN and the infinities in
  // words instead of writing null.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_plain(out, shortest_digits(value));
  return out;
}

std::string f64_text(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5 to FF are refused. The narrowed range of the second byte refuses
    // overlong forms after E0 and F0, surrogates after ED (ED A0 80 fails) and code points above
    // U+10FFFF after F4.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // n - i < len checks that the whole sequence lies inside the text before any continuation byte
    // is read.
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Appends `text` with JSON escapes; tells whether every byte was ASCII.
bool append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char high = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ORs every byte together, so high below 0x80 at the end means the text was all ASCII and
    // needs no UTF-8 check.
    high |= c;
    // Only control bytes, the quote and the backslash are escaped; all other bytes, including
    // those of multi-byte sequences, are copied in runs.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  return high < 0x80;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const std::size_t start = out.size();
  // Only text with non-ASCII bytes is validated; for invalid text the escaped output is cut back
  // to just after the opening quote, and the lossy conversion is escaped instead.
  if (!append_escaped(out, text) && !is_valid_utf8(text)) {
    out.resize(start);
    append_escaped(out, common::to_utf8_lossy(text));
  }
  out += '"';
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) {
  out_.reserve(reserve);
}

void Writer::new_line() {
  out_ += '\n';
  out_.append(2 * static_cast<std::size_t>(depth_), ' ');
}

void Writer::before_value() {
  // A value right after a key follows its colon, with no comma or newline.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  if (style_ == Style::kPretty) new_line();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::end_object() {
  // depth_ drops first so that the closing bracket is indented at the level of its opener; if
  // first_ is still true the container is empty and is written as "{}" with nothing between.
  --depth_;
  if (!first_ && style_ == Style::kPretty) new_line();
  out_ += '}';
  // The finished container counts as an item of its parent, so a sibling after it gets a comma.
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  --depth_;
  if (!first_ && style_ == Style::kPretty) new_line();
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
}

void Writer::plain_key(std::string_view name) {
  before_value();
  // The name is written as given, with no escaping or UTF-8 check, so it must be text that needs
  // neither.
  out_ += '"';
  out_ += name;
  out_ += style_ == Style::kPretty ? "\": " : "\":";
  after_key_ = true;
}

void Writer::null_value() {
  before_value();
  out_ += "null";
}

void Writer::bool_value(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::u64_value(std::uint64_t value) {
  before_value();
  // Twenty-four bytes hold the 20 digits of the u64 maximum, and also the sign and 19 digits of
  // the i64 minimum.
  std::array<char, 24> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out_.append(buf.data(), res.ptr);
}

void Writer::i64_value(std::int64_t value) {
  before_value();
  std::array<char, 24> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out_.append(buf.data(), res.ptr);
}

void Writer::f64_value(double value) {
  before_value();
  append_f64(out_, value);
}

void Writer::string_value(std::string_view value) {
  before_value();
  append_string(out_, value);
}

void write_value(Writer& writer, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      writer.bool_value(value.get<bool>());
      break;
    case Type::number_integer:
      writer.i64_value(value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      writer.u64_value(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      writer.f64_value(value.get<double>());
      break;
    case Type::string:
      writer.string_value(value.get_ref<const std::string&>());
      break;
    case Type::array:
      writer.begin_array();
      for (const auto& item : value) write_value(writer, item);
      writer.end_array();
      break;
    case Type::object:
      writer.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        writer.key(it.key());
        write_value(writer, it.value());
      }
      writer.end_object();
      break;
    // Null is written as null, and so are types outside JSON's kinds, such as binary values.
    default:
      writer.null_value();
      break;
  }
}

std::string to_compact_text(const nlohmann::json& value) {
  Writer writer(Style::kCompact);
  write_value(writer, value);
  return writer.take();
}

}  // namespace velmora::json
