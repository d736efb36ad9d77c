#pragma once
// Fuzz tree only. clang 16 with libstdc++ 12 cannot constant-initialise the std::string members
// of zelk_core/costs.cpp's built-in cost table, which g++ 12 accepts. This header is forced in
// front of that one file: it includes everything the file includes (so none of it is read
// again), then makes the file's own constexpr tables plain constants.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/costs.hpp"
#include "zelk_core/instruments.hpp"

#define constexpr const
