#pragma once
// Pull readers over JSON for the domain records. `TextSource` reads text and reports every
// failure with " at line L column C"; `ValueSource` walks an already parsed value (command
// arguments) and reports failures without a position. Both offer the same calls, so one
// record description serves both.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::domain::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kOther };
enum class Step : std::uint8_t { kItem, kEnd, kError };

struct Number {
  enum class Type : std::uint8_t { kU64, kI64, kF64 };
  Type type = Type::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  double as_f64() const;
};

// Message forms shared by all readers.
std::string found_number(const Number& n);        // "integer `5`" / "floating point `1.5`"
std::string found_string(std::string_view text);  // "string \"abc\""
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

struct ReadOptions {
  // Decision: a record that held a NaN or an infinity was written with null there; reading
  // null back into an f64 as NaN keeps every written record loadable (refusing it would leave
  // such a checkpoint unreadable for good). The reading is lossy: null keeps neither the kind
  // nor the sign, so +inf and -inf come back as NaN too.
  bool null_f64_as_nan = true;
  // Maximum nesting of arrays and objects, the outermost value counting as the first.
  int max_depth = 127;
};

class TextSource {
 public:
  static constexpr bool kFromText = true;

  explicit TextSource(std::string_view text, ReadOptions options = {});

  bool null_f64_as_nan() const { return options_.null_f64_as_nan; }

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

// A value built in code should hold its non-negative integers as unsigned, as the parser does:
// a signed zero is taken for the text "-0", which reads as the float -0.0.
class ValueSource {
 public:
  static constexpr bool kFromText = false;

  explicit ValueSource(const nlohmann::json& root) : current_(&root) {}

  bool null_f64_as_nan() const { return false; }

  Kind peek() const;
  bool read_null() { return true; }
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);
  bool skip_value() { return true; }
  std::size_t object_size() const { return current_->size(); }

  bool begin_object();
  Step next_key(std::string& key);
  bool member_value();
  bool end_object();
  bool begin_array();
  Step next_element();
  bool end_array();  // elements left over fail with "fewer elements in array"

  bool fail(std::string message);
  bool fail_invalid_type(std::string_view expected);
  bool fail_invalid_type_any(std::string_view expected) { return fail_invalid_type(expected); }
  bool fail_in_container(std::string message, char) { return fail(std::move(message)); }
  bool fail_unplaced(std::string message) { return fail(std::move(message)); }
  void place_in_container(char) {}

  bool finish() { return true; }
  std::string error_text() const { return message_; }

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
    const nlohmann::json* pending = nullptr;
  };

  const nlohmann::json* current_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  std::string message_;
};

}  // namespace velmora::domain::json
