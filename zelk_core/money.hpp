#pragma once
// The money formulas of an instrument: profit, tick value, margin, commission and swap, all
// in the account currency (USD), computed from a session's conversion context.
#include <cstdint>
#include <expected>
#include <optional>

#include "zelk_core/conversion.hpp"
#include "zelk_core/costs.hpp"
#include "zelk_core/order_side.hpp"

namespace zelk::core {

enum class MoneyError {
  NoBaseRate,    // a cross's margin needs a base-currency rate that was never set
  ZeroBaseRate,  // the base-currency rate is zero
  InvalidInput,  // a price, volume or price step that is not a positive finite number
};

// Profit of `volume` lots opened at `open` and valued at `close`. `conversion_price` (else
// `close`) converts the amount of a USD-based pair.
[[nodiscard]] std::expected<double, MoneyError> position_profit(
    const ConversionContext& ctx, VirtualOrderType side, double open, double close, double volume,
    std::optional<double> conversion_price);

// USD value of one tick of one lot; 0 when unknown. The prices convert a USD-based pair.
double tick_value(const ConversionContext& ctx, std::optional<double> price,
                  std::optional<double> second_price);

// Margin of `volume` lots at `price`; leverage 0 counts as 100.
[[nodiscard]] std::expected<double, MoneyError> required_margin(const ConversionContext& ctx,
                                                                double volume, double price,
                                                                std::uint32_t leverage);

// Commission of closing `volume` lots; 0 when the instrument charges none.
double trade_commission(const ConversionContext& ctx, double volume, std::optional<double> price,
                        std::optional<double> second_price);

// One day's swap of `volume` lots at `rate` per lot; weekday 0 = Sunday ... 6 = Saturday
// (weekends free, Wednesday counts three days).
double daily_swap(const ConversionContext& ctx, double rate, double volume, int weekday,
                  std::optional<double> price, std::optional<double> second_price);

}  // namespace zelk::core
