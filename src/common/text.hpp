#pragma once
// Text helpers shared by every module: Unicode-aware trimming and cutting of UTF-8 text,
// ASCII case-insensitive comparison and lossy UTF-8 repair.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::common {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// Compares ignoring ASCII letter case only (other bytes must be equal).
bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);

// Keeps at most `max_scalars` Unicode scalar values, never splitting a character.
std::string_view cut_scalars(std::string_view text, std::size_t max_scalars);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t count_scalars(std::string_view text);

// The character starting at byte `pos`: its code point and byte length; length 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
Utf8Char decode_utf8(std::string_view text, std::size_t pos);
// Appends a code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace velmora::common
