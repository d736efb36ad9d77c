#pragma once
// The bytes the crash writer puts into its staging file: each offset's byte is known, so a
// check can tell written bytes from holes and from bytes of another offset.
#include <cstdint>

namespace velmora::download::testing {

inline std::uint8_t crash_pattern(std::uint64_t offset) {
  return static_cast<std::uint8_t>(((offset * 2654435761u) >> 13) | 1);  // never 0, as holes are
}

}  // namespace velmora::download::testing
