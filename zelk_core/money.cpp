/*
 * Computes an instrument's money figures in USD from a ConversionContext: position profit, tick
 * value, margin, commission and daily swap. Each formula first branches on the profit or margin
 * mode. Modes 1 and 2 scale by the quote factor, and mode 3 takes amounts as they are. Only other
 * modes run the currency-pair path, which looks at whether the quote or the base currency is USD.
 * Commission and swap share one conversion helper, while profit and margin report unusable input
 * as a MoneyError instead of a number.
 */
#include "zelk_core/money.hpp"

#include <cmath>

namespace zelk::core {
namespace {

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}

// The price step of the profit formula.
double price_step(const ConversionContext& ctx) {
  // A tick size that is zero or negative falls back to the point; callers still check the result,
  // since both can be unset.
  return ctx.tick_size > 0.0 ? ctx.tick_size : ctx.point;
}

// The quote factor, or 1 when it is not a positive finite number.
double sanitized_factor(const ConversionContext& ctx) {
  return positive_finite(ctx.quote_usd_factor) ? ctx.quote_usd_factor : 1.0;
}

// Converts an amount in the quote currency to USD the way commission and swap are converted.
// Modes outside 1..3 take the forex path.
double to_usd(const ConversionContext& ctx, double amount, std::optional<double> p1,
              std::optional<double> p2) {
  switch (ctx.profit_mode) {
    case kModeIndicesCommodities:
    case kModeMetals:
      return amount * sanitized_factor(ctx);
    case kModeCrypto:
      return amount;
    default:
      break;
  }
  // Currency-pair path: a USD quote needs no conversion, and a USD base divides by the first
  // usable price, so 1000 quote units at 150 give about 6.67 USD.
  if (is_usd(ctx.quote_currency)) return amount;
  if (is_usd(ctx.base_currency)) {
    if (p1 && positive_finite(*p1)) return amount * (1.0 / *p1);
    if (p2 && positive_finite(*p2)) return amount * (1.0 / *p2);
  }
  // A USD-based pair with neither price usable ends here on the quote factor, as every cross does.
  return amount * sanitized_factor(ctx);
}

}  // namespace

std::expected<double, MoneyError> position_profit(const ConversionContext& ctx,
                                                  VirtualOrderType side, double open, double close,
                                                  double volume,
                                                  std::optional<double> conversion_price) {
  // All three must be positive finite in every mode; the price step is only checked later, on the
  // currency-pair path.
  if (!positive_finite(close) || !positive_finite(open) || !positive_finite(volume)) {
    return std::unexpected(MoneyError::InvalidInput);
  }
  // diff is the move in the position's favour, so a loss comes back negative.
  const double diff = side == VirtualOrderType::Buy ? close - open : open - close;
  switch (ctx.profit_mode) {
    case kModeIndicesCommodities:
      // The stored factor as it is, even when it is not usable.
      return volume * (diff * ctx.contract_size) * ctx.quote_usd_factor;
    case kModeMetals:
      return volume * (diff * ctx.contract_size) * sanitized_factor(ctx);
    case kModeCrypto:
      return volume * (diff * ctx.contract_size);
    default:
      break;
  }
  const double ts = price_step(ctx);
  if (!positive_finite(ts)) return std::unexpected(MoneyError::InvalidInput);
  double m;
  if (is_usd(ctx.quote_currency)) {
    m = 1.0;
  } else if (is_usd(ctx.base_currency)) {
    // The quote amount of a USD-based pair becomes USD by dividing by a price; the close stands in
    // when no usable conversion price is given.
    m = conversion_price && positive_finite(*conversion_price) ? 1.0 / *conversion_price
                                                               : 1.0 / close;
  } else {
    m = sanitized_factor(ctx);
  }
  // Counted as steps moved times the value of one step of one lot, which equals diff × contract ×
  // m: a buy of 0.5 lots of a USD-quoted pair from 1.10000 to 1.10100, contract 100000, step
  // 0.00001, gives 0.5 × 100 × 1 = 50.
  return volume * ((diff / ts) * (ts * ctx.contract_size * m));
}

double tick_value(const ConversionContext& ctx, std::optional<double> price,
                  std::optional<double> second_price) {
  const double ts = price_step(ctx);
  // 0 is the unknown answer in every mode, when the step or the contract size is missing.
  if (!positive_finite(ts) || !positive_finite(ctx.contract_size)) return 0.0;
  const double v = ts * ctx.contract_size;
  switch (ctx.profit_mode) {
    case kModeIndicesCommodities:
    case kModeMetals:
      return v * sanitized_factor(ctx);
    case kModeCrypto:
      return v;
    default:
      break;
  }
  if (is_usd(ctx.quote_currency)) return v;
  if (is_usd(ctx.base_currency)) {
    if (price && positive_finite(*price)) return v / *price;
    if (second_price && positive_finite(*second_price)) return v / *second_price;
  }
  return v * sanitized_factor(ctx);
}

std::expected<double, MoneyError> required_margin(const ConversionContext& ctx, double volume,
                                                  double price, std::uint32_t leverage) {
  if (!positive_finite(volume) || !positive_finite(price)) {
    return std::unexpected(MoneyError::InvalidInput);
  }
  // Example: 1 lot of a USD-quoted pair at 1.1 with contract 100000 and leverage 0, taken as 100,
  // needs 1.1 × 100000 / 100 = 1100.
  const double l = leverage == 0 ? 100.0 : static_cast<double>(leverage);
  switch (ctx.margin_mode) {
    case kModeIndicesCommodities:
    case kModeMetals:
      return price * (volume * ctx.contract_size) * sanitized_factor(ctx) / l;
    case kModeCrypto:
      return price * (volume * ctx.contract_size) / l;
    default:
      break;
  }
  // A USD base needs no price, because the lots are already worth volume × contract dollars.
  if (is_usd(ctx.base_currency)) return volume * ctx.contract_size / l;
  if (is_usd(ctx.quote_currency)) return price * (volume * ctx.contract_size / l);
  // The order of checks decides the error: an unset rate is NoBaseRate, exactly 0 is ZeroBaseRate,
  // and a set rate that is negative or non-finite is NoBaseRate again.
  if (!ctx.base_rate_set) return std::unexpected(MoneyError::NoBaseRate);
  if (ctx.base_usd_rate == 0.0) return std::unexpected(MoneyError::ZeroBaseRate);
  if (!positive_finite(ctx.base_usd_rate)) return std::unexpected(MoneyError::NoBaseRate);
  return ctx.base_usd_rate * (volume * ctx.contract_size) / l;
}

double trade_commission(const ConversionContext& ctx, double volume, std::optional<double> price,
                        std::optional<double> second_price) {
  if (!positive_finite(volume) || !positive_finite(ctx.commission_per_lot) ||
      ctx.commission_mode == kCommissionNone) {
    return 0.0;
  }
  double c = volume * ctx.commission_per_lot;
  // A per-side rate is doubled; any other mode besides none charges the rate once.
  if (ctx.commission_mode == kCommissionPerSide) c *= 2.0;
  // The product of two positive numbers can still underflow to 0, and that returns before
  // conversion.
  if (c == 0.0) return 0.0;
  return to_usd(ctx, c, price, second_price);
}

double daily_swap(const ConversionContext& ctx, double rate, double volume, int weekday,
                  std::optional<double> price, std::optional<double> second_price) {
  if (!positive_finite(volume) || !std::isfinite(rate) || rate == 0.0) return 0.0;
  // A negative rate is allowed and charges the account. Saturday and Sunday cost nothing, and
  // Wednesday counts three days: rate -2.5 on 0.2 lots gives -1.5 in the quote currency before
  // conversion.
  if (weekday == 0 || weekday == 6) return 0.0;
  const double multiplier = weekday == 3 ? 3.0 : 1.0;
  return to_usd(ctx, rate * volume * multiplier, price, second_price);
}

}  // namespace zelk::core
