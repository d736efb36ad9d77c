/*
 * Builds the per-session conversion context from a catalogue row and optional dated rates, and
 * keeps its USD rates current. conversion_context_new copies the instrument fields, derives the
 * quote factor and tick value, picks a base rate and overlays the built-in costs.
 * resolve_usd_factor checks the passed rates first, then settles the base rate that a forex-margin
 * cross needs, from the passed rate or the year-anchored one. For a pair without a USD leg,
 * fx_daily_refresher_new binds a refresher to a shared FX table, and fx_daily_refresh feeds the
 * previous day's table rates through conversion_context_refresh at most once per UTC day, keeping
 * the last refreshed day as its only state.
 */
#include "zelk_core/conversion.hpp"

#include <algorithm>
#include <cmath>

#include "zelk_core/costs.hpp"

namespace zelk::core {

bool is_usable_rate(double v) {
  return std::isfinite(v) && v > 0.0;
}

ConversionContext conversion_context_new(const InstrumentSpec& spec, std::optional<double> quote,
                                         std::optional<double> base) {
  ConversionContext ctx;
  ctx.symbol = spec.symbol;
  ctx.base_currency = spec.base_currency;
  ctx.quote_currency = spec.quote_currency;
  ctx.account_currency = spec.account_currency;
  ctx.point = spec.point;
  ctx.tick_size = spec.tick_size;
  ctx.contract_size = spec.contract_size;
  ctx.volume_min = spec.volume_min;
  ctx.volume_step = spec.volume_step;
  ctx.volume_max = spec.volume_max;
  ctx.class_points_1 = spec.class_points_1;
  ctx.class_points_2 = spec.class_points_2;
  ctx.profit_mode = spec.profit_mode;
  ctx.margin_mode = spec.margin_mode;
  ctx.digits = spec.digits;

  // An absent, zero, negative or non-finite quote falls back to the catalogue anchor, and an
  // unusable anchor falls back to 1.0, so the factor below is always a usable rate.
  const bool quote_given = quote && is_usable_rate(*quote);
  const double anchor = is_usable_rate(spec.quote_anchor) ? spec.quote_anchor : 1.0;
  // A USD-quoted pair needs no conversion: with tick_size 0.00001 and contract_size 100000, one
  // tick of one lot is worth 1.0 USD.
  if (is_usd(spec.quote_currency)) {
    ctx.quote_usd_factor = 1.0;
    ctx.tick_value = spec.tick_size * spec.contract_size;
  } else if (is_usd(spec.base_currency)) {
    // Here the passed value and the anchor are prices: quote units per USD.
    const double price = quote_given ? *quote : anchor;
    // The price is inverted into USD per quote unit: a price of 150 gives a factor of 1/150, and
    // with tick_size 0.001 and contract_size 100000 the tick value is 100 / 150, about 0.667 USD.
    ctx.quote_usd_factor = 1.0 / price;
    ctx.tick_value = spec.tick_size * spec.contract_size * ctx.quote_usd_factor;
  } else {
    // For a cross the passed value is already USD per quote unit, so it is used as it stands.
    ctx.quote_usd_factor = quote_given ? *quote : anchor;
    ctx.tick_value = spec.tick_size * spec.contract_size * ctx.quote_usd_factor;
  }

  if (is_usd(spec.base_currency)) {
    ctx.base_usd_rate = 1.0;
  } else if (base && is_usable_rate(*base)) {
    ctx.base_usd_rate = *base;
  } else {
    // An unusable base rate is ignored here, leaving the catalogue anchor.
    ctx.base_usd_rate = spec.base_usd_anchor;  // 0 where margin never uses it
  }

  // Symbols without a built-in row keep zero commission and swaps and commission mode 0.
  if (const std::optional<CostRow> costs = builtin_costs(spec.symbol)) {
    ctx.commission_per_lot = costs->commission_per_lot;
    ctx.swap_long_per_lot_per_day = costs->swap_long_per_lot_per_day;
    ctx.swap_short_per_lot_per_day = costs->swap_short_per_lot_per_day;
    ctx.commission_mode = costs->commission_mode;
  }
  return ctx;
}

std::expected<ConversionContext, EngineErrorCode> resolve_usd_factor(const InstrumentSpec& spec,
                                                                     std::optional<double> quote,
                                                                     std::optional<double> base,
                                                                     bool allow_anchored,
                                                                     std::int64_t time_msc) {
  // Both rates are checked before anything is built. Since -0.0 compares equal to 0.0, either zero
  // gives RATE_ZERO_CLAMPED, while negative, NaN or infinite rates give INVALID_ANCHOR_RATE.
  for (const std::optional<double>& rate : {quote, base}) {
    if (!rate) continue;
    if (*rate == 0.0) return std::unexpected(EngineErrorCode::RATE_ZERO_CLAMPED);
    if (!is_usable_rate(*rate)) return std::unexpected(EngineErrorCode::INVALID_ANCHOR_RATE);
  }
  ConversionContext ctx = conversion_context_new(spec, quote, base);
  // Without forex margin, or with a USD leg, the base rate built above is kept, and base_rate_set
  // simply mirrors allow_anchored.
  if (spec.margin_mode != kModeForex || is_usd(spec.base_currency) || is_usd(spec.quote_currency)) {
    ctx.base_rate_set = allow_anchored;
    ctx.base_rate_time_msc = time_msc;
    return ctx;
  }
  // A forex-margin cross: its margin needs the base currency's USD value.
  if (base) {
    // A passed base rate wins over the anchor. Its time is recorded only when anchoring is
    // allowed, otherwise it is stamped 0.
    ctx.base_usd_rate = *base;
    ctx.base_rate_set = true;
    ctx.base_rate_time_msc = allow_anchored ? time_msc : 0;
    return ctx;
  }
  // A forex-margin cross with no base rate cannot price its margin unless anchoring is allowed.
  if (!allow_anchored) return std::unexpected(EngineErrorCode::INVALID_ANCHOR_RATE);
  const std::expected<double, EngineErrorCode> anchored =
      anchored_usd_rate(spec.base_currency, time_msc);
  if (!anchored) return std::unexpected(anchored.error());
  ctx.base_usd_rate = *anchored;
  ctx.base_rate_set = true;
  ctx.base_rate_time_msc = time_msc;
  return ctx;
}

bool conversion_context_refresh(ConversionContext& ctx, std::optional<double> quote,
                                std::optional<double> base, std::int64_t time_msc) {
  bool changed = false;
  // Only crosses are refreshed; a pair with a USD leg keeps the fixed factors set at creation.
  const bool cross = !is_usd(ctx.quote_currency) && !is_usd(ctx.base_currency);
  if (cross && quote && is_usable_rate(*quote)) {
    const double q = *quote;
    // The tick value is recomputed from the new factor, so the two never disagree after a refresh.
    const double t = ctx.tick_size * ctx.contract_size * q;
    // `!=` also treats a NaN on either side as a change.
    if (q != ctx.quote_usd_factor || t != ctx.tick_value) {
      ctx.quote_usd_factor = q;
      ctx.tick_value = t;
      changed = true;
    }
  }
  if (cross && ctx.margin_mode == kModeForex && base && is_usable_rate(*base)) {
    const double b = *base;
    // A rate equal to the stored one still counts as a change when the time differs, so every
    // refresh re-stamps base_rate_time_msc.
    const bool same =
        b == ctx.base_usd_rate && ctx.base_rate_set && time_msc == ctx.base_rate_time_msc;
    if (!same) {
      ctx.base_usd_rate = b;
      ctx.base_rate_set = true;
      ctx.base_rate_time_msc = time_msc;
      changed = true;
    }
  }
  return changed;
}

std::optional<FxDailyRefresher> fx_daily_refresher_new(SharedFxRateTable table,
                                                       const ConversionContext& ctx) {
  // A refresher is only worth creating when the quote currency has a table series; otherwise the
  // context keeps its creation rates.
  if (!table || is_usd(ctx.quote_currency) || is_usd(ctx.base_currency)) return std::nullopt;
  auto listed = [&table](const std::string& code) {
    return std::any_of(table->series.begin(), table->series.end(),
                       [&code](const FxSeries& s) { return s.code == code; });
  };
  if (!listed(ctx.quote_currency)) return std::nullopt;
  FxDailyRefresher r;
  r.quote_code = ctx.quote_currency;
  // The base currency is tracked only where margin uses it and the table lists it.
  if (ctx.margin_mode == kModeForex && listed(ctx.base_currency)) r.base_code = ctx.base_currency;
  r.table = std::move(table);
  return r;
}

bool fx_daily_refresh(FxDailyRefresher& refresher, ConversionContext& ctx, std::int64_t time_msc) {
  const std::uint32_t day = clamped_day_of_ms(time_msc);
  // A second call on the same UTC day returns false without reading the table.
  if (refresher.refreshed_day == day) return false;
  // The previous UTC day's rate is the one in force during a day.
  const std::uint32_t lookup = day == 0 ? 0 : day - 1;
  auto usd_per_unit = [&](const std::string& code) -> std::optional<double> {
    if (!refresher.table) return std::nullopt;
    const std::optional<double> v = fx_rate_on_day(*refresher.table, code, lookup);
    if (!v || !is_usable_rate(*v)) return std::nullopt;
    // The table value is inverted into USD per unit: 0.8 gives 1.25. The inverse of a tiny
    // positive value can overflow to infinity, hence the second check.
    const double inverse = 1.0 / *v;
    if (!is_usable_rate(inverse)) return std::nullopt;
    return inverse;
  };
  const std::optional<double> quote = usd_per_unit(refresher.quote_code);
  const std::optional<double> base =
      refresher.base_code ? usd_per_unit(*refresher.base_code) : std::nullopt;
  const bool changed = conversion_context_refresh(ctx, quote, base, time_msc);
  // The day is marked even when the table had no usable rate, so a missing day is not retried
  // within that day.
  refresher.refreshed_day = day;
  return changed;
}

}  // namespace zelk::core
