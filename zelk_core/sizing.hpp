#pragma once
// Position sizing: turns the trader's sizing choice (lots, a percentage of the balance to
// risk, or an amount of money to risk) and a stop price into a volume on the instrument's
// step and limits, capped by the free margin, with the risk the rounded volume really carries.
#include <optional>

#include "zelk_core/conversion.hpp"
#include "zelk_core/records.hpp"

namespace zelk::core {

struct PositionSizing {
  double calculated_lots = 0.0;  // on the step, within the limits; 0 when unmet
  double final_lots = 0.0;       // after the margin cap
  double intended_risk_cash = 0.0;
  double actual_risk_cash = 0.0;
  double actual_risk_pct = 0.0;
  double min_lot_risk_cash = 0.0;
  double min_lot_risk_pct = 0.0;
  bool is_margin_capped = false;
  bool is_min_lot_violation = false;
  friend bool operator==(const PositionSizing&, const PositionSizing&) = default;
};

struct SizingRequest {
  double balance = 0.0;
  double free_margin = 0.0;
  // The margin of one lot at the entry; 0 when unknown: no cap applies.
  double margin_per_lot = 0.0;
  SizingMode mode = SizingMode::Lots;
  double value = 0.0;  // lots, a percentage of the balance or an amount, by the mode
  double entry = 0.0;
  double stop = 0.0;
  // Converts the risk of a USD-based pair.
  std::optional<double> conversion_price;
};

PositionSizing position_size(const ConversionContext& instrument, const SizingRequest& request);

struct PartialCloseVolumeRequest {
  double position_volume = 0.0;
  double percent = 0.0;
  double volume_step = 0.0;
  double volume_min = 0.0;
  double volume_max = 0.0;
};

// The volume that closes `percent` of a position, on the step and within the limits; 0 when
// none. It never takes the whole position.
double partial_close_volume(const PartialCloseVolumeRequest& request);

}  // namespace zelk::core
