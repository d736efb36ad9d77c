/*
 * Turns a user-typed symbol into an archive file name or a refusal text. It trims first, then
 * upper-cases, then checks the length, the allowed bytes and "..", in that order.
 */
#include "archive/archive_name.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace velmora::archive {

std::expected<std::string, std::string> validate_archive_symbol(std::string_view symbol) {
  const std::string_view trimmed = common::trim(symbol);
  if (trimmed.empty()) return std::unexpected(std::string("symbol must not be empty"));
  const std::string upper = common::to_upper_unicode(trimmed);
  // The 32-byte limit is checked on the upper-cased text, not on the trimmed input.
  if (upper.size() > 32) return std::unexpected(fmt::format("symbol '{}' is too long", trimmed));
  // Every byte of a multi-byte UTF-8 character fails this test, so only ASCII symbols pass.
  for (const char c : upper) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) {
      return std::unexpected(fmt::format("symbol '{}' contains unsupported characters", trimmed));
    }
  }
  if (upper.find("..") != std::string::npos) {
    return std::unexpected(fmt::format("symbol '{}' is not a valid archive name", trimmed));
  }
  return fmt::format("sim_ticks_{}.zelk", upper);
}

}  // namespace velmora::archive
