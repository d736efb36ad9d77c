#pragma once
// Pull reader over JSON text. Every failure is reported with " at line L column C", the place
// where reading stopped. The structure (containers, failures, positions) is in text_reader.cpp,
// the tokens (literals, strings, numbers) in text_scanner.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/errors.hpp"
#include "common/json/source.hpp"

namespace velmora::json {

class TextSource {
 public:
  static constexpr bool kFromText = true;

  explicit TextSource(std::string_view text, ReadOptions options = {});

  bool null_f64_as_nan() const { return options_.null_f64_as_nan; }
  bool deny_unknown_members() const { return options_.deny_unknown_members; }

  // Kind of the next value (white space skipped); kOther at the end of the text or before a
  // byte that starts no value.
  Kind peek();
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);
  bool skip_value();

  bool begin_object();
  Step next_key(std::string& key);
  bool member_value();  // the ':' between a key and its value
  bool end_object();
  bool begin_array();
  Step next_element();
  bool end_array();  // elements left over fail with "trailing characters"

  // Failures; each returns false so that callers can `return src.fail(...)`.
  bool fail(std::string message);  // at the current position
  // Reads the offending value to name it: "invalid type: <found>, expected <expected>".
  bool fail_invalid_type(std::string_view expected);
  // The same for a reader that takes any kind of value: it enters an array or object first.
  bool fail_invalid_type_any(std::string_view expected);
  // A failure of the enclosing record, placed after the reader steps to its closing bracket.
  bool fail_in_container(std::string message, char closer);
  // A failure that the enclosing record places (it knows whether it is an object or array).
  bool fail_unplaced(std::string message);
  void place_in_container(char closer);

  bool finish();  // only white space may follow the value
  std::string error_text() const;

 protected:
  // For a reader of a format that places a few failures its own way: the text, the place where
  // reading stands, and moving that place.
  std::string_view text() const { return text_; }
  std::size_t position() const { return index_; }
  void set_position(std::size_t index) { index_ = index; }

 private:
  int skip_ws();
  int peek_byte() const;
  int level() const { return options_.max_depth + 1 - remaining_depth_; }
  bool error_here(std::string message);
  bool error_at_peek(std::string message);
  bool enter();
  void leave() { ++remaining_depth_; }
  bool parse_ident(std::string_view rest);
  bool scan_string(std::string* out);
  bool scan_hex4(std::uint32_t& unit);
  bool scan_number(Number& out);
  bool name_found_value(std::string& found);

  std::string_view text_;
  std::size_t index_ = 0;
  ReadOptions options_;
  int remaining_depth_;
  std::vector<char> first_;  // per open container: no member or element read yet
  std::string scratch_;
  bool failed_ = false;
  bool placed_ = false;
  std::size_t error_index_ = 0;
  std::string message_;
};

}  // namespace velmora::json
