/*
 * Implements the UTF-8 helpers on top of one strict decoder, decode_at, which every scanning
 * function calls at each byte position. The decoder refuses truncated, overlong, surrogate and
 * out-of-range sequences by reporting length 0, and each caller chooses its own response: trim
 * stops, cut_scalars and count_scalars step one byte, to_utf8_lossy substitutes U+FFFD, and
 * decode_utf8 passes the zero length on. The ASCII helpers work byte by byte and leave every byte
 * outside 'A'..'Z' unchanged.
 */
#include "common/text.hpp"

#include <cstdint>

namespace velmora::common {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;  // 0 when the bytes at the position are not valid UTF-8
};

// Reads one character starting at byte i; i must be below s.size(). The lead byte fixes both the
// length and the smallest code point that may use it. That lets an overlong form be refused: C0 80
// decodes to 0, which is below the two-byte minimum 0x80.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid rather than read past the end.
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Every continuation byte must have the form 10xxxxxx, and each adds six more bits to the code
    // point.
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above U+10FFFF are not scalar values, so they fail even when their bytes
  // are well formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start of the last character before `end` (for trimming from the right).
std::size_t char_start_before(std::string_view s, std::size_t end) {
  // end must be at least 1. The scan steps back over at most three continuation bytes, since a
  // character is at most four bytes, and it stops at index 0. With invalid bytes the index found
  // may not start a character that ends at end, which trim checks.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  // The left scan stops at the first invalid byte, so invalid bytes are never trimmed away.
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = char_start_before(text, end);
    const Decoded d = decode_at(text, start);
    // A decoded character that ends before end means the last bytes are stray continuation bytes,
    // and these stop trimming too. Example: for "a\xC2\xA0", start is 1 and the length 2 reaches
    // end 3, so the no-break space U+00A0 is cut and "a" remains.
    if (d.len == 0 || start + d.len != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Only 'A'..'Z' are folded, so the byte lengths must match first and multibyte characters
  // compare byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view cut_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0;
  // An invalid byte counts as one scalar and is kept whole. The cut therefore never splits a valid
  // character. With max_scalars 0 the result is empty.
  for (std::size_t n = 0; i < text.size() && n < max_scalars; ++n) {
    const Decoded d = decode_at(text, i);
    i += d.len == 0 ? 1 : d.len;
  }
  return text.substr(0, i);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  // Uses the same stepping as cut_scalars, so both agree on what one scalar is.
  for (std::size_t i = 0; i < text.size(); ++n) {
    const Decoded d = decode_at(text, i);
    i += d.len == 0 ? 1 : d.len;
  }
  return n;
}

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  // Passes on the decoder's result, including length 0 for invalid bytes; pos must be inside the
  // text.
  const Decoded d = decode_at(text, pos);
  return {d.cp, d.len};
}

// The caller keeps code_point at most U+10FFFF, as the header requires. Example: U+00E9 is below
// 0x800, so it becomes 0xC0|(0xE9>>6)=0xC3 followed by 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    // Each invalid byte is replaced on its own, so two stray bytes give two replacement
    // characters.
    if (d.len == 0) {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      // Valid characters are copied byte for byte, never re-encoded.
      out.append(bytes.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

}  // namespace velmora::common
