#pragma once
// Side of a position, order or deal.
#include <cstdint>

namespace zelk::core {

enum class VirtualOrderType : std::uint8_t { Buy = 0, Sell = 1 };

}  // namespace zelk::core
