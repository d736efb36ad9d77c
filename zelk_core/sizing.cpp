/*
 * Turns a sizing request into lots. position_size derives the money one lot risks between entry
 * and stop, converts the mode's value into a risk and a raw volume, rounds that down to the step
 * within the limits, caps it by the free margin and reports the risk the final volume carries.
 * partial_close_volume applies the same step rounding to a share of an open position.
 */
#include "zelk_core/sizing.hpp"

#include <algorithm>
#include <cmath>

#include "zelk_core/money.hpp"

namespace zelk::core {
namespace {

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}

double floor_to_step(double x, double step) {
  // The 1e-9 nudge keeps binary rounding from losing a whole step: 0.3 / 0.1 evaluates to
  // 2.9999999999999996, which floors to 2 without the nudge and to 3 with it.
  return std::floor(x / step + 1e-9) * step;
}

}  // namespace

PositionSizing position_size(const ConversionContext& c, const SizingRequest& request) {
  const auto& [balance, free_margin, margin_per_lot, mode, value, entry, stop, conversion_price] =
      request;
  PositionSizing out;
  if (!std::isfinite(value) || !std::isfinite(balance) || !std::isfinite(free_margin) ||
      !std::isfinite(entry) || !std::isfinite(stop)) {
    return out;
  }
  // Non-positive or NaN instrument fields fall back to fixed defaults, so the step is never 0
  // here.
  const double step = c.volume_step > 0.0 ? c.volume_step : 0.01;
  const double min_volume = c.volume_min > 0.0 ? c.volume_min : 0.01;
  const double max_volume = c.volume_max > 0.0 ? c.volume_max : 100.0;

  // Money risked per lot between the entry and the stop.
  const double diff = entry - stop;
  const double distance = std::fabs(diff);
  double per_lot = 0.0;
  if (distance != 0.0 && std::isfinite(distance)) {
    const double ts = c.tick_size > 0.0 ? c.tick_size : c.point;
    if (positive_finite(ts)) {
      if (positive_finite(c.contract_size)) {
        const double f = tick_value(c, conversion_price, entry);
        // The risk per lot is the ticks in the distance times the tick value. An unusable tick
        // value falls back to the distance times the contract size.
        per_lot = positive_finite(f) ? distance / ts * f : distance * c.contract_size;
      }
    } else if (positive_finite(c.contract_size)) {
      per_lot = distance * c.contract_size;
    }
  }
  // The minimum lot's risk is set before the mode's value is checked, so it is reported even when
  // no volume results.
  out.min_lot_risk_cash = per_lot > 0.0 ? min_volume * per_lot : 0.0;
  out.min_lot_risk_pct = balance > 0.0 ? out.min_lot_risk_cash / balance * 100.0 : 0.0;
  if (diff == 0.0 || !(per_lot > 0.0)) return out;

  double risk = 0.0;
  double lots = 0.0;
  switch (mode) {
    case SizingMode::Lots:
      if (!(value > 0.0)) return out;
      risk = value * per_lot;
      lots = value;
      break;
    case SizingMode::Percent:
      if (!(balance > 0.0) || !(value > 0.0)) return out;
      risk = value / 100.0 * balance;
      lots = risk / per_lot;
      break;
    default:
      if (!(value > 0.0)) return out;
      risk = value;
      lots = risk / per_lot;
      break;
  }

  if (!std::isinf(step) && positive_finite(lots)) {
    const double s = floor_to_step(lots, step);
    out.calculated_lots = s < min_volume ? 0.0 : std::min(s, max_volume);
  }
  // Flags a violation when the minimum lot alone risks more than intended, or when a positive raw
  // volume ends at 0 lots after rounding.
  out.is_min_lot_violation =
      out.min_lot_risk_cash > risk + 1e-9 || (out.calculated_lots <= 0.0 && lots > 0.0);

  out.final_lots = out.calculated_lots;
  if (margin_per_lot > 0.0) {
    const double affordable =
        free_margin > 0.0 ? floor_to_step(free_margin / margin_per_lot, step) : 0.0;
    if (out.calculated_lots > affordable + 1e-9) {
      out.is_margin_capped = true;
      out.final_lots = affordable < min_volume ? 0.0 : std::min(affordable, out.calculated_lots);
    }
  }
  out.intended_risk_cash = risk;
  out.actual_risk_cash = per_lot * out.final_lots;
  out.actual_risk_pct = balance > 0.0 ? out.actual_risk_cash / balance * 100.0 : 0.0;
  return out;
}

double partial_close_volume(const PartialCloseVolumeRequest& request) {
  const auto [v, p, step, min, max] = request;
  if (p >= 100.0 || p <= 0.0 || !std::isfinite(p) || !positive_finite(v)) return 0.0;
  const double x = p / 100.0 * v;
  if (x == 0.0 || std::isinf(x)) return 0.0;
  if (!positive_finite(step)) return 0.0;
  const double rounded = floor_to_step(x, step);
  // 0.01 lots at 50% is 0.005, which floors to 0 on a 0.01 step and falls below the minimum, so
  // the result is 0.
  if (rounded < (min > 0.0 ? min : 0.01)) return 0.0;
  const double y = std::min(rounded, max > 0.0 ? max : 100.0);
  return (y <= 0.0 || y >= v) ? 0.0 : y;
}

}  // namespace zelk::core
