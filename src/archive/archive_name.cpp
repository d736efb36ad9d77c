#include "archive/archive_name.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace velmora::archive {

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::expected<std::string, std::string> validate_archive_symbol(std::string_view symbol) {
  const std::string_view trimmed = common::trim(symbol);
  if (trimmed.empty()) return std::unexpected(std::string("symbol must not be empty"));
  // Only ASCII letters survive the character rule below, so ASCII upper-casing decides every
  // accepted name; a non-ASCII symbol is refused either way.
  const std::string upper = to_upper_ascii(trimmed);
  if (upper.size() > 32) return std::unexpected(fmt::format("symbol '{}' is too long", trimmed));
  for (const char c : upper) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) {
      return std::unexpected(fmt::format("symbol '{}' contains unsupported characters", trimmed));
    }
  }
  if (upper == "..") {
    return std::unexpected(fmt::format("symbol '{}' is not a valid archive name", trimmed));
  }
  return fmt::format("sim_ticks_{}.zelk", upper);
}

}  // namespace velmora::archive
