#pragma once
// Checks shared by the JSON harnesses: where a reader says it stopped, and how deep a valid
// JSON text nests.
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

namespace velmora::fuzz {

// A message ending in " at line L column C" must name a place inside `text`: line L exists and
// column C (bytes from the line's start) does not pass the line's end.
inline void check_error_position(std::string_view text, const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  check(at != std::string::npos, "error without a position", message);
  std::string_view rest = std::string_view(message).substr(at + 9);
  std::size_t line = 0;
  std::size_t column = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  check(r.ec == std::errc() &&
            std::string_view(r.ptr, rest.data() + rest.size() - r.ptr).starts_with(" column "),
        "malformed position", message);
  rest = std::string_view(r.ptr + 8, rest.data() + rest.size() - (r.ptr + 8));
  r = std::from_chars(rest.data(), rest.data() + rest.size(), column);
  check(r.ec == std::errc() && r.ptr == rest.data() + rest.size(), "malformed column", message);
  check(line >= 1, "line 0", message);
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', start);
    check(nl != std::string_view::npos, "error line past the end of the text", message);
    start = nl + 1;
  }
  const std::size_t end = std::min(text.find('\n', start), text.size());
  // The column may point at the line's break, or at the text's end.
  check(column <= end - start, "error column past the end of its line", message);
}

// Nesting depth of a JSON text: brackets outside strings, never below zero. For valid JSON it is
// the depth of the value; for any text it is the count the bridge applies before parsing.
inline std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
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
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace velmora::fuzz
