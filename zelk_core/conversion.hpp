#pragma once
// The instrument record of a running session: the catalogue values that trading needs, the
// two USD conversion rates and the cost terms; and the once-a-day refresh of those rates
// from the FX table.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zelk_core/error_codes.hpp"
#include "zelk_core/fx_loader.hpp"
#include "zelk_core/instruments.hpp"

namespace zelk::core {

struct ConversionContext {
  bool base_rate_set = false;
  std::int64_t base_rate_time_msc = 0;
  std::string symbol;
  std::string base_currency;
  std::string quote_currency;
  std::string account_currency;
  double point = 0.0;
  double tick_size = 0.0;
  double contract_size = 0.0;
  double tick_value = 0.0;  // USD value of one tick_size move of one lot
  double volume_min = 0.0;
  double volume_step = 0.0;
  double volume_max = 0.0;
  double class_points_1 = 0.0;
  double class_points_2 = 0.0;
  double base_usd_rate = 0.0;     // USD per unit of the base currency
  double quote_usd_factor = 0.0;  // USD per unit of the quote currency
  double commission_per_lot = 0.0;
  double swap_long_per_lot_per_day = 0.0;
  double swap_short_per_lot_per_day = 0.0;
  std::uint32_t commission_mode = 0;
  std::uint32_t profit_mode = 0;
  std::uint32_t margin_mode = 0;
  std::uint32_t digits = 0;

  friend bool operator==(const ConversionContext&, const ConversionContext&) = default;
};

// A finite rate or price above zero (positive subnormals included).
bool is_usable_rate(double v);

// Exactly the three bytes "USD".
inline bool is_usd(std::string_view currency) {
  return currency == "USD";
}

// Builds the context from the catalogue row, the optional dated rates and the built-in costs.
// `quote` is USD per quote unit, except for a USD-based pair, where it is the pair's price
// (quote units per USD). `base` is USD per base unit. Never fails.
ConversionContext conversion_context_new(const InstrumentSpec& spec, std::optional<double> quote,
                                         std::optional<double> base);

// As conversion_context_new, after checking the passed rates (0 -> RATE_ZERO_CLAMPED, otherwise
// unusable -> INVALID_ANCHOR_RATE) and settling the base rate of a forex-margin cross, from the
// passed rate or, when allowed, the year-anchored rate.
[[nodiscard]] std::expected<ConversionContext, EngineErrorCode> resolve_usd_factor(
    const InstrumentSpec& spec, std::optional<double> quote, std::optional<double> base,
    bool allow_anchored, std::int64_t time_msc);

// Replaces the rates of a cross (neither leg USD) where usable rates are given; true when a
// rate changed.
bool conversion_context_refresh(ConversionContext& ctx, std::optional<double> quote,
                                std::optional<double> base, std::int64_t time_msc);

struct FxDailyRefresher {
  std::string quote_code;
  std::optional<std::string> base_code;
  std::optional<std::uint32_t> refreshed_day;
  SharedFxRateTable table;
};

// A refresher for a pair without a USD leg whose quote currency is in the table; else none.
std::optional<FxDailyRefresher> fx_daily_refresher_new(SharedFxRateTable table,
                                                       const ConversionContext& ctx);

// Once per UTC day: the previous day's table rates into the context; true when a rate changed.
bool fx_daily_refresh(FxDailyRefresher& refresher, ConversionContext& ctx, std::int64_t time_msc);

}  // namespace zelk::core
