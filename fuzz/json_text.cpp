// The domain records' JSON text reader on any text. Read value by value through its pull
// calls, it must accept exactly the JSON texts nlohmann accepts (within its nesting limit) and
// produce the same values; a refusal names a place inside the text, and a valid text nested
// deeper than the limit is refused for its depth.
#include <nlohmann/json.hpp>
#include <string>

#include "common/json/text_reader.hpp"
#include "fuzz_support.hpp"
#include "json_support.hpp"

namespace {

using velmora::fuzz::check;
namespace json = velmora::json;

// Builds the value the reader sees, with the same calls the record readers make.
bool pull(json::TextSource& s, nlohmann::json& out) {
  switch (s.peek()) {
    case json::Kind::kNull:
      out = nullptr;
      return s.read_null();
    case json::Kind::kBool: {
      bool b = false;
      if (!s.read_bool(b)) return false;
      out = b;
      return true;
    }
    case json::Kind::kNumber: {
      json::Number n;
      if (!s.read_number(n)) return false;
      switch (n.type) {
        case json::Number::Type::kU64:
          out = n.u;
          break;
        case json::Number::Type::kI64:
          check(n.i < 0, "a non-negative integer read as signed");
          out = n.i;
          break;
        case json::Number::Type::kF64:
          out = n.f;
          break;
      }
      return true;
    }
    case json::Kind::kString: {
      std::string text;
      if (!s.read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case json::Kind::kArray: {
      out = nlohmann::json::array();
      if (!s.begin_array()) return false;
      for (;;) {
        const json::Step step = s.next_element();
        if (step == json::Step::kError) return false;
        if (step == json::Step::kEnd) return s.end_array();
        nlohmann::json item;
        if (!pull(s, item)) return false;
        out.push_back(std::move(item));
      }
    }
    case json::Kind::kObject: {
      out = nlohmann::json::object();
      if (!s.begin_object()) return false;
      std::string key;
      for (;;) {
        const json::Step step = s.next_key(key);
        if (step == json::Step::kError) return false;
        if (step == json::Step::kEnd) return s.end_object();
        if (!s.member_value()) return false;
        nlohmann::json item;
        if (!pull(s, item)) return false;
        out[key] = std::move(item);  // a repeated key keeps its last value, as in nlohmann
      }
    }
    case json::Kind::kOther:
      break;
  }
  // Whatever starts no value: let the reader name it.
  return s.skip_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::fuzz::as_text(data, size);
  // nlohmann ends its input at a NUL byte, so only texts without one can be judged by it.
  const bool valid = text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
  // nlohmann skips a leading byte-order mark; JSON text does not have one.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const std::size_t depth = valid ? velmora::fuzz::json_depth(text) : 0;

  for (const int limit : {127, 4}) {
    json::TextSource src(text, json::ReadOptions{.null_f64_as_nan = true, .max_depth = limit});
    nlohmann::json value;
    const bool ok = pull(src, value) && src.finish();
    if (!ok) {
      const std::string error = src.error_text();
      velmora::fuzz::check_error_position(text, error);
      if (valid && !bom) {
        check(depth > static_cast<std::size_t>(limit), "a valid JSON text was refused", error);
        check(error.starts_with("recursion limit exceeded"), "deep text refused for another reason",
              error);
      }
      continue;
    }
    check(valid && !bom, "a text that is not JSON was read");
    check(depth <= static_cast<std::size_t>(limit), "a text nested past the limit was read");
    check(value == nlohmann::json::parse(text), "the reader's value differs from nlohmann's");

    // Skipping reads exactly as far as reading.
    json::TextSource skipper(text, json::ReadOptions{.null_f64_as_nan = true, .max_depth = limit});
    check(skipper.skip_value() && skipper.finish(), "skip_value refused a text that reads");
  }
  return 0;
}
