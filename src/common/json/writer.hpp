#pragma once
// JSON text output of records: one growing buffer, compact or indented, with the
// number and string forms every record shares.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velmora::json {

enum class Style : std::uint8_t { kCompact, kPretty };

// Shortest decimal text that reads back to exactly `value`. Integral values keep ".0"; a
// decimal exponent is used from 1e16 upward and below 1e-5 ("1e16", "1.5e-6", "5e-324").
// NaN and the infinities become "null", the only JSON form that exists for them.
void append_f64(std::string& out, double value);
std::string f64_text(double value);

// The same shortest digits in plain notation, never with an exponent and always with a decimal
// point ("2.0", "0.0000001", "1000000000000000000000.0", "-0.0"): the form in which the readers'
// messages name a found float. NaN and the infinities are "NaN", "inf" and "-inf".
std::string f64_decimal_text(double value);

// Quoted JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else as is.
// Invalid UTF-8 is replaced by U+FFFD so that the text always parses again.
void append_string(std::string& out, std::string_view text);

bool is_valid_utf8(std::string_view text);

// Token writer. Separators, line breaks and indentation (two spaces per level in the pretty
// style) are placed by the writer, so callers only name members and values.
class Writer {
 public:
  explicit Writer(Style style = Style::kCompact, std::size_t reserve = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  // A member name known to need no escaping (the snake_case names of the record tables).
  void plain_key(std::string_view name);

  void null_value();
  void bool_value(bool value);
  void u64_value(std::uint64_t value);
  void i64_value(std::int64_t value);
  void f64_value(double value);
  void string_value(std::string_view value);

  Style style() const { return style_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void new_line();

  std::string out_;
  Style style_;
  std::uint32_t depth_ = 0;
  bool first_ = true;       // nothing written yet in the innermost open container
  bool after_key_ = false;  // a member name was written and waits for its value
};

// Writes an in-memory JSON value with the same number and string forms; object members come
// out in the value's own order (sorted by name for nlohmann::json).
void write_value(Writer& writer, const nlohmann::json& value);
std::string to_compact_text(const nlohmann::json& value);

}  // namespace velmora::json
