#pragma once
// One input record of the terminal (frame kind 33): a pointer price, a pointer gone, or a key.
#include <cstddef>
#include <cstdint>

namespace velmora::protocol {

enum class TerminalInputKind : std::int32_t { PointerPrice = 1, PointerGone = 2, Key = 3 };

struct TerminalInput {
  std::int64_t time = 0;   // for a pointer price: the pointer key of the dragged line
  double value = 0;        // the pointer price, or the size or step of a key
  std::int32_t kind = 0;   // TerminalInputKind; other values are ignored
  std::int32_t flag = 0;   // for a pointer price, 1 means the stop-loss line
  std::uint32_t code = 0;  // virtual-key code of a key
  std::uint8_t reserved[4] = {};

  bool operator==(const TerminalInput&) const = default;
};

static_assert(sizeof(TerminalInput) == 32);
static_assert(offsetof(TerminalInput, value) == 8);
static_assert(offsetof(TerminalInput, kind) == 16);
static_assert(offsetof(TerminalInput, code) == 24);

}  // namespace velmora::protocol
