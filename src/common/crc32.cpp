/*
 * Feeds zlib's crc32 in slices of at most 2^30 bytes, so spans longer than its 32-bit length
 * parameter still chain into one CRC; crc32 simply starts that chain from 0.
 */
#include "common/crc32.hpp"

#include <zlib.h>

#include <algorithm>

namespace velmora::common {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  uLong c = crc;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {  // zlib takes a 32-bit length per call
    const auto n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return crc32_update(0, bytes);
}

}  // namespace velmora::common
