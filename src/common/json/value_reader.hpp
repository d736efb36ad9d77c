#pragma once
// Pull reader over an already parsed JSON value (command arguments as the bridge hands them
// over). It offers the calls of TextSource, so one record table serves both; its failures carry
// no position.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/errors.hpp"
#include "common/json/source.hpp"

namespace velmora::json {

class ValueSource {
 public:
  static constexpr bool kFromText = false;

  explicit ValueSource(const nlohmann::json& root) : current_(&root) {}

  bool null_f64_as_nan() const { return false; }
  bool deny_unknown_members() const { return false; }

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

// Reads one value from an already parsed JSON value (command arguments). The codecs of `T`
// (record.hpp and the record's own header) must be in scope; `C` names another codec.
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, std::string> from_value(const nlohmann::json& json_value) {
  ValueSource src(json_value);
  T value{};
  if (!C::read(src, value)) return std::unexpected(src.error_text());
  return value;
}

}  // namespace velmora::json
