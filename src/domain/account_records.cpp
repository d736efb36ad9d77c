/*
 * Writes a stop or target level as a number or null, and builds the refusal text that the header's
 * reader reports for a bad level.
 */
#include "domain/account_records.hpp"

#include <cmath>

#include "common/numbers.hpp"

namespace velmora::domain {

void ProtectionLevel::write(json::Writer& w, const std::optional<double>& level) {
  // Zero, negative, NaN and infinite levels all write as null.
  if (level && *level > 0 && std::isfinite(*level)) {
    w.f64_value(*level);
  } else {
    w.null_value();
  }
}

std::string ProtectionLevel::protection_level_error(double value) {
  return "a protection level must be a positive finite price or null, got " +
         common::format_shortest(value);
}

}  // namespace velmora::domain
