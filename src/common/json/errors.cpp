/*
 * Builds the failure messages of the JSON readers: names for found values, one sentence per kind
 * of failure, and a suffix that locates an error in the source text. Each function only formats
 * its inputs.
 */
#include "common/json/errors.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"

namespace velmora::json {

std::string found_number(const Number& n) {
  switch (n.type) {
    case Number::Type::kU64:
      return fmt::format("integer `{}`", n.u);
    case Number::Type::kI64:
      return fmt::format("integer `{}`", n.i);
    case Number::Type::kF64:
      // A float leaves the switch and is formatted below through f64_decimal_text.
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

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return list;
}

}  // namespace

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // An empty list gets its own wording instead of an empty name list.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, name_list(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(expected));
}

std::string struct_with_elements(std::string_view record, std::size_t count) {
  // A count of 1 gives "element"; any other count, 0 included, gives "elements".
  return fmt::format("struct {} with {} element{}", record, count, count == 1 ? "" : "s");
}

std::string at_position(std::string_view message, std::string_view text, std::size_t index) {
  // An index past the end is clamped to the text's length.
  const std::size_t i = std::min(index, text.size());
  const std::size_t nl = text.substr(0, i).rfind('\n');
  // The line starts after the last newline before i, or at 0 when there is none.
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start; ++k) line += text[k] == '\n';
  return fmt::format("{} at line {} column {}", message, line, i - start);
}

}  // namespace velmora::json
