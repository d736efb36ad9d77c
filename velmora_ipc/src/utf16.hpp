#pragma once
// Text the Expert Advisor passes: zero-terminated UTF-16, taken as UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace velmora::ipc {

// At most this many units of a caller's string are looked at: a string without a zero among
// them is taken as exactly these units, so an unterminated buffer is never read without end.
inline constexpr std::size_t kMaxTextUnits = 4097;

// UTF-16 units as UTF-8: a valid surrogate pair becomes one 4-byte character, an unpaired
// surrogate U+FFFD. Never fails.
std::string utf16_to_utf8(std::span<const std::uint16_t> units);

// The caller's text (null reads as empty), up to its zero or kMaxTextUnits units, as UTF-8.
template <class Unit>
std::string caller_text(const Unit* text) {
  static_assert(sizeof(Unit) == 2, "UTF-16 units");
  if (text == nullptr) return {};
  std::uint16_t units[kMaxTextUnits];
  std::size_t n = 0;
  for (; n < kMaxTextUnits; ++n) {
    std::memcpy(&units[n], text + n, 2);
    if (units[n] == 0) break;
  }
  return utf16_to_utf8(std::span<const std::uint16_t>(units, n));
}

}  // namespace velmora::ipc
