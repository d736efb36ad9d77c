/*
 * Uppercases UTF-8 text. ASCII bytes are mapped inline, while other characters are decoded, looked
 * up by binary search in kUpperRows and re-encoded. A table row can expand one character into as
 * many as three. Invalid bytes and characters without a row are copied through unchanged.
 */
#include "zelk_core/unicode_upper.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zelk::core {
namespace {

// Maps one code point to up to three uppercase code points; unused slots hold 0 and are skipped on
// output.
struct UpperRow {
  std::uint32_t cp;
  std::array<std::uint32_t, 3> upper;
};

constexpr UpperRow kUpperRows[] = {
#include "zelk_core/unicode_upper_table.inc"
};

// Writes cp as 1 to 4 UTF-8 bytes chosen by range; for example 0xE9 is below 0x800, giving 0xC3
// then 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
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

// Length of the valid UTF-8 character at `i` and its code point; length 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms (C0 80 decodes to 0, below 0x80); surrogates and values above
  // 0x10FFFF are also invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  // The reservation is only a starting size, since rows can make the output longer than the input.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {  // the common case: plain ASCII
      out += (b0 >= 'a' && b0 <= 'z') ? static_cast<char>(b0 - 'a' + 'A') : static_cast<char>(b0);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    // An invalid lead byte is copied alone, and decoding resumes at the next byte.
    if (len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    // lower_bound needs kUpperRows sorted ascending by cp.
    const auto* row = std::lower_bound(std::begin(kUpperRows), std::end(kUpperRows), cp,
                                       [](const UpperRow& r, std::uint32_t c) { return r.cp < c; });
    if (row != std::end(kUpperRows) && row->cp == cp) {
      for (std::uint32_t u : row->upper) {
        if (u != 0) append_utf8(out, u);
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace zelk::core
