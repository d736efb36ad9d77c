/*
 * Builds and prints byte vectors for hand-written frame images. hex parses spaced or piped text,
 * zeros and cat pad and join pieces, and to_hex turns bytes back into text so two images compare
 * as readable dumps.
 */
#pragma once
// Byte images written by hand in tests: hex text (spaces ignored), runs of zeros, joined.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::link::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    // Separators only split groups: "0A|ff" reads as {0x0A, 0xFF}. A digit left without a partner
    // throws.
    if (c == ' ' || c == '\n' || c == '|') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) throw std::invalid_argument("not a hex digit in " + std::string(text));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digits in " + std::string(text));
  return out;
}

inline Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Bytes go out space-separated with a newline every 16, so a failed comparison points to the
    // row that differs.
    if (i > 0) out += (i % 16 == 0) ? '\n' : ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0xF];
  }
  return out;
}

}  // namespace velmora::link::testing
