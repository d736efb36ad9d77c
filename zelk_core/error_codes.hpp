#pragma once
// The engine's numeric error codes (the `error_code` of a failed intent). The trading core
// itself produces INVALID_ANCHOR_RATE and RATE_ZERO_CLAMPED; the rest belong to the engine
// but share one table so that every layer prints the same names.
#include <cstdint>
#include <string_view>

namespace zelk::core {

enum class EngineErrorCode : std::int32_t {
  OK = 0,
  UNKNOWN_SYMBOL = 1,
  INVALID_ANCHOR_RATE = 2,
  RATE_ZERO_CLAMPED = 3,
  ILLEGAL_STATE_TRANSITION = 6,
  TIMELINE_MISMATCH = 7,
  SINGLE_WRITER_VIOLATION = 8,
  FRAME_NOT_IN_RING = 9,
  CONTRACT_VIOLATION = 10,
  INVALID_PARAMETER = 11,
};

constexpr std::int32_t error_code_value(EngineErrorCode code) {
  return static_cast<std::int32_t>(code);
}

// The code's name ("INVALID_ANCHOR_RATE"); "UNKNOWN" for a number outside the table.
std::string_view engine_error_code_name(std::int32_t code);
inline std::string_view engine_error_code_name(EngineErrorCode code) {
  return engine_error_code_name(error_code_value(code));
}

}  // namespace zelk::core
