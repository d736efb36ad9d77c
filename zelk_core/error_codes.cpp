/*
 * Maps engine error numbers to the names every layer prints.
 */
#include "zelk_core/error_codes.hpp"

namespace zelk::core {

std::string_view engine_error_code_name(std::int32_t code) {
  // The number is cast to the enum, so any value reaches the switch; a number without a case, such
  // as 4, falls through to "UNKNOWN".
  switch (static_cast<EngineErrorCode>(code)) {
    case EngineErrorCode::OK:
      return "OK";
    case EngineErrorCode::UNKNOWN_SYMBOL:
      return "UNKNOWN_SYMBOL";
    case EngineErrorCode::INVALID_ANCHOR_RATE:
      return "INVALID_ANCHOR_RATE";
    case EngineErrorCode::RATE_ZERO_CLAMPED:
      return "RATE_ZERO_CLAMPED";
    case EngineErrorCode::ILLEGAL_STATE_TRANSITION:
      return "ILLEGAL_STATE_TRANSITION";
    case EngineErrorCode::TIMELINE_MISMATCH:
      return "TIMELINE_MISMATCH";
    case EngineErrorCode::SINGLE_WRITER_VIOLATION:
      return "SINGLE_WRITER_VIOLATION";
    case EngineErrorCode::FRAME_NOT_IN_RING:
      return "FRAME_NOT_IN_RING";
    case EngineErrorCode::CONTRACT_VIOLATION:
      return "CONTRACT_VIOLATION";
    case EngineErrorCode::INVALID_PARAMETER:
      return "INVALID_PARAMETER";
  }
  return "UNKNOWN";
}

}  // namespace zelk::core
