/*
 * Upper-cases UTF-8 text one character at a time. ASCII letters are mapped inline, other valid
 * characters are looked up in kUpperRows and written out through append_utf8, and invalid bytes
 * are copied unchanged.
 */
#include "common/unicode_upper.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text.hpp"

namespace velmora::common {
namespace {

// One code point and up to three upper-case code points; unused slots hold 0 and are skipped when
// writing.
struct UpperRow {
  std::uint32_t cp;
  std::array<std::uint32_t, 3> upper;
};

constexpr UpperRow kUpperRows[] = {
#include "common/unicode_upper_table.inc"
};

}  // namespace

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {  // the common case: plain ASCII
      out += (b0 >= 'a' && b0 <= 'z') ? static_cast<char>(b0 - 'a' + 'A') : static_cast<char>(b0);
      ++i;
      continue;
    }
    const auto [code_point, len] = decode_utf8(text, i);
    const auto cp = static_cast<std::uint32_t>(code_point);
    if (len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    // Binary search, so the rows must be sorted by cp in ascending order. A code point without a
    // row is copied as it is.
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

}  // namespace velmora::common
