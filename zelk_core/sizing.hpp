#pragma once
// Position sizing: turns the trader's sizing choice (lots, a percentage of the balance to
// risk, or an amount of money to risk) and a stop price into a volume on the instrument's
// step and limits, capped by the free margin, with the risk the rounded volume really carries.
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

// `margin_per_lot` is the margin of one lot at the entry (0 when unknown: no cap applies);
// `conversion_price` converts the risk of a USD-based pair.
PositionSizing position_size(double balance, double free_margin, double margin_per_lot,
                             SizingMode mode, double value, double entry, double stop,
                             const ConversionContext& instrument,
                             std::optional<double> conversion_price);

// The volume that closes `percent` of a position, on the step and within the limits; 0 when
// none. It never takes the whole position.
double partial_close_volume(double position_volume, double percent, double volume_step,
                            double volume_min, double volume_max);

}  // namespace zelk::core
