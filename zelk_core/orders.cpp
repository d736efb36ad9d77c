/*
 * Implements the broker account's order operations and the price and volume arithmetic they rely
 * on. The operations cover market opens, partial and full closes, stop changes, and placing,
 * cancelling and modifying pending orders. Levels and triggers all go through check_direction with
 * the 0.9-point tolerance, measured against the closing or entry side of the quote. Every change
 * of positions or orders ends with broker_rows_changed. Opening and partial closing also mark the
 * margin cache dirty and call broker_refresh_totals. Prices are snapped to the instrument's digits
 * by on_digits and volumes floored to the step by volume_to_step.
 */
#include "zelk_core/orders.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "common/days.hpp"

namespace zelk::core {
namespace {

using Refusal = std::unexpected<BrokerErrorKind>;

// Indexed by a digit count from 0 to 15: on_digits returns early above 15, and volume_to_step's
// search stops at the last entry.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}
bool buy(VirtualOrderType side) {
  return side == VirtualOrderType::Buy;
}

// A stop loss lies below its reference for a buy, a take profit above; a sell mirrors it.
bool level_below(VirtualOrderType side, LevelKind kind) {
  return buy(side) == (kind == LevelKind::StopLoss);
}

// The comparisons are negated so that a NaN level or reference fails as InvalidSide instead of
// passing; the side is checked before the distance, so a level on the wrong side is never reported
// as TooClose.
[[nodiscard]] std::expected<void, BrokerErrorKind> check_direction(double level, double reference,
                                                                   bool below, double tol) {
  if (below) {
    if (!(level < reference)) return Refusal(BrokerErrorKind::InvalidSide);
    if (!(reference - level >= tol)) return Refusal(BrokerErrorKind::TooClose);
  } else {
    if (!(level > reference)) return Refusal(BrokerErrorKind::InvalidSide);
    if (!(level - reference >= tol)) return Refusal(BrokerErrorKind::TooClose);
  }
  return {};
}

double closing_side(VirtualOrderType side, double bid, double ask) {
  return buy(side) ? bid : ask;
}
double entry_side(VirtualOrderType side, double bid, double ask) {
  return buy(side) ? ask : bid;
}

// Minimum stop distance in points by profit mode; other modes take the currency-pair row.
double min_stop_points(std::uint32_t profit_mode) {
  // stop_price_from_distance multiplies these counts by the effective point, so 50 points on a
  // 0.00001 point is 0.0005.
  switch (profit_mode) {
    case 1:
    case 2:
      return 300.0;
    case 3:
      return 100.0;
    default:
      return 50.0;
  }
}

// Whether two prices lie at most one point apart, measured in points. Prices one point apart
// on the grid differ by a few ulps more or less than the point (|1.09996 - 1.09995| is
// 1.0000000000065512e-05), so the comparison allows a millionth of a point.
bool within_one_point(double a, double b, double point) {
  return std::fabs(a - b) / point <= 1.0 + 1e-6;
}

// A zero, negative or non-finite level is stored as no level, which is how a request's 0 removes
// one.
std::optional<double> present_level(double level) {
  if (positive_finite(level)) return level;
  return std::nullopt;
}

// A pending order's trigger against the entry side: limits buy below and sell above the
// market, stops the other way round.
[[nodiscard]] std::expected<void, BrokerErrorKind> check_trigger(VirtualOrderType side,
                                                                 PendingKind kind, double trigger,
                                                                 double bid, double ask,
                                                                 double tol) {
  // below holds for a buy limit and a sell stop. With ask 1.10020 and a 0.00001 point, a buy limit
  // must trigger at 1.10019 or lower. A sell stop must lie under the bid.
  const bool below = (kind == PendingKind::Limit) == buy(side);
  return check_direction(trigger, entry_side(side, bid, ask), below, tol);
}

// SL and TP of a pending order against its trigger.
[[nodiscard]] std::expected<void, BrokerErrorKind> check_levels_against_trigger(
    VirtualOrderType side, double trigger, double sl, double tp, double tol) {
  // Each level is checked only when non-zero, and against the trigger rather than the market: a
  // buy stop at 1.10500 may carry any stop loss at least 0.9 point below 1.10500.
  if (sl != 0.0) {
    if (!positive_finite(sl) || !positive_finite(trigger)) {
      return Refusal(BrokerErrorKind::InvalidPrice);
    }
    if (auto r = check_direction(sl, trigger, level_below(side, LevelKind::StopLoss), tol); !r) {
      return r;
    }
  }
  if (tp != 0.0) {
    if (!positive_finite(tp) || !positive_finite(trigger)) {
      return Refusal(BrokerErrorKind::InvalidPrice);
    }
    if (auto r = check_direction(tp, trigger, level_below(side, LevelKind::TakeProfit), tol); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

double effective_point(const ConversionContext& c) {
  return c.point > 0.0 ? c.point : 0.00001;
}

double min_level_distance(const ConversionContext& c) {
  // Kept below one full point, so that a level exactly one point away passes even when its
  // difference comes out a few ulps under the point.
  return effective_point(c) - (c.point > 0.0 ? 0.1 * c.point : 0.000001);
}

double round_to_tick(const ConversionContext& c, double x) {
  double r = x;
  // std::round goes half away from zero: with tick 0.25, 1.13 is 4.52 ticks and becomes 5 × 0.25 =
  // 1.25. Without a usable tick a finite price comes back unchanged, but a non-finite price
  // becomes 0.
  if (positive_finite(c.tick_size) && std::isfinite(x)) {
    r = on_digits(c, std::round(x / c.tick_size) * c.tick_size);
  }
  return std::isfinite(r) ? r : 0.0;
}

double round_to_tick_away(const ConversionContext& c, double x, bool down) {
  if (!positive_finite(c.tick_size) || !std::isfinite(x)) return x;
  // Example: with tick 0.00005, 1.10018 is 22003.6 ticks, so down gives 1.10015 and up gives
  // 1.10020.
  const double ticks = x / c.tick_size;
  const double nearest = std::round(ticks);
  // A level on the grid divides to a whole number give or take a few ulps.
  const double whole = std::fabs(ticks - nearest) <= 1e-6 ? nearest
                       : down                             ? std::floor(ticks)
                                                          : std::ceil(ticks);
  return on_digits(c, whole * c.tick_size);
}

double on_digits(const ConversionContext& c, double price) {
  // Beyond 15 digits a double holds no more decimals; a tick finer than the digits would be
  // cut off the grid it belongs to.
  if (c.digits > 15 || !std::isfinite(price)) return price;
  const double scale = kPowersOfTen[c.digits];
  // With 2 digits and a 0.001 tick, 0.001 × 100 = 0.1 is under 1, so the price is returned
  // unrounded. The 1e-9 slack keeps a tick equal to the last digit, such as 0.01 at 2 digits, from
  // counting as finer.
  if (positive_finite(c.tick_size) && c.tick_size * scale < 1.0 - 1e-9) return price;
  const double scaled = price * scale;
  // From about 9e15 on, doubles no longer hold every whole number, so rounding the scaled value
  // would gain nothing.
  if (!(std::fabs(scaled) < 9e15)) return price;
  return std::round(scaled) / scale;
}

bool on_volume_step(const ConversionContext& c, double volume) {
  const double step = c.volume_step > 0.0 ? c.volume_step : 0.01;
  // The 1e-9 lifts a quotient a few ulps under a whole number of steps up to it. A volume short of
  // a step by more than the 1e-5 tolerance, such as 0.0299 with step 0.01, floors to 2 steps and
  // leaves 0.0099, so it is off the step.
  return std::fabs(volume - std::floor(volume / step + 1e-9) * step) <= 1e-5;
}

double volume_to_step(const ConversionContext& c, double volume) {
  const double step = c.volume_step > 0.0 ? c.volume_step : 0.01;
  if (!std::isfinite(volume) || !std::isfinite(step)) return volume;
  // Floors rather than rounding to nearest: 0.079 lots with step 0.01 is 7.9 steps, so it becomes
  // 0.07.
  const double steps = std::floor(volume / step + 1e-9);
  // The step's own decimals: 0.01 gives 2, so 6 steps are stored as 0.06, not 0.060000000000000005.
  std::size_t decimals = 0;
  // Looks for the fewest decimals d at which step × 10^d is whole within 1e-9 × 10^d, and stops at
  // 15: 0.01 stops at 2, 0.5 at 1 and 1 at 0.
  while (decimals + 1 < std::size(kPowersOfTen) &&
         std::fabs(step * kPowersOfTen[decimals] - std::round(step * kPowersOfTen[decimals])) >
             1e-9 * kPowersOfTen[decimals]) {
    ++decimals;
  }
  const double scale = kPowersOfTen[decimals];
  return std::round(steps * step * scale) / scale;
}

bool volume_acceptable(const ConversionContext& c, double volume) {
  // A NaN volume would pass both limit comparisons, which is why the finite check comes first.
  if (!std::isfinite(volume) || volume < c.volume_min || volume > c.volume_max) return false;
  return on_volume_step(c, volume);
}

std::expected<std::uint64_t, BrokerErrorKind> broker_open_order(BrokerAccount& a,
                                                                const OpenOrderRequest& request) {
  const auto [symbol, side, volume, price, sl, tp, seconds, time_msc, bid, ask] = request;
  const ConversionContext& c = a.instrument;
  const double tol = min_level_distance(c);
  if (!volume_acceptable(c, volume)) return Refusal(BrokerErrorKind::InvalidVolume);
  if (!positive_finite(price) || symbol.empty()) return Refusal(BrokerErrorKind::InvalidPrice);
  // A missing bid or ask takes the order price, so levels can still be checked without a full
  // quote; the levels are measured against the closing side.
  const double bid1 = bid > 0.0 ? bid : price;
  const double ask1 = ask > 0.0 ? ask : price;
  const double reference = closing_side(side, bid1, ask1);
  for (const auto& [level, kind] :
       {std::pair{sl, LevelKind::StopLoss}, std::pair{tp, LevelKind::TakeProfit}}) {
    if (level == 0.0) continue;
    if (std::isinf(ask1) || !positive_finite(level) || !positive_finite(bid1)) {
      return Refusal(BrokerErrorKind::InvalidPrice);
    }
    if (auto r = check_direction(level, reference, level_below(side, kind), tol); !r) {
      return Refusal(r.error());
    }
  }
  // Any MoneyError from the margin formula becomes MarginUnavailable. A margin above the free
  // margin, or any order while equity is not above 0, is InsufficientMargin.
  const auto margin = required_margin(c, volume, price, a.figures.leverage);
  if (!margin) return Refusal(BrokerErrorKind::MarginUnavailable);
  if (*margin > a.figures.free_margin || a.figures.equity <= 0.0) {
    return Refusal(BrokerErrorKind::InsufficientMargin);
  }
  // The ticket is taken only after every refusal check has passed.
  if (tickets_exhausted(a)) return Refusal(BrokerErrorKind::TicketsExhausted);

  VirtualPosition p;
  p.ticket = take_ticket(a);
  p.symbol = std::string(symbol);
  p.pos_type = record_side(side);
  p.volume = volume;
  p.open_price = price;
  p.open_time = seconds;
  p.open_time_msc = time_msc;
  p.sl = present_level(sl);
  p.tp = present_level(tp);
  p.current_profit = 0.0;
  p.swap = 0.0;
  p.last_swap_day = velmora::common::day_of_ms(time_msc);
  // The ticket is read before the position is moved into the vector.
  const std::uint64_t ticket = p.ticket;
  a.positions.push_back(std::move(p));
  // A new position changes the margin, so the cache is marked dirty before the totals are
  // refreshed.
  a.caches.margin_dirty = true;
  broker_rows_changed(a);
  broker_refresh_totals(a);
  return ticket;
}

std::expected<void, BrokerErrorKind> broker_partial_close(BrokerAccount& a,
                                                          const PartialCloseRequest& request) {
  const auto [ticket, volume, price, seconds, time_msc] = request;
  auto it = std::find_if(a.positions.begin(), a.positions.end(),
                         [&](const VirtualPosition& p) { return p.ticket == ticket; });
  if (it == a.positions.end()) return Refusal(BrokerErrorKind::NoIntent);
  if (!positive_finite(volume)) return Refusal(BrokerErrorKind::InvalidVolume);
  if (!positive_finite(price)) return Refusal(BrokerErrorKind::InvalidPrice);
  // Volumes are compared in whole steps: 0.03 - 0.02 is 0.0099999... in binary, which is
  // still the one step of 0.01 it means.
  const double rest_raw = it->volume - volume;
  // Whether the remainder is on the step is judged on the raw difference, before volume_to_step
  // floors it.
  const bool rest_on_step = on_volume_step(a.instrument, rest_raw);
  const double rest = volume_to_step(a.instrument, rest_raw);
  // A full close happens when the request reaches the position's volume, or when it leaves a
  // remainder on the step that floors to nothing: closing 0.0299999999 of 0.03 lots leaves 1e-10,
  // which floors to 0.
  if (volume >= it->volume || (rest_on_step && rest == 0.0)) {
    // The ticket and the price were checked above, so the close cannot be refused.
    (void)broker_close_position(a, {.ticket = ticket,
                                    .price = price,
                                    .seconds = seconds,
                                    .time_msc = time_msc,
                                    .reason = DealCloseReason::Manual});
    return {};
  }
  // What stays open must be a position the account could have opened: at least the minimum
  // volume and on the step (0.095 of 0.10 lots would leave 0.005).
  if (volume_to_step(a.instrument, volume) < a.instrument.volume_min ||
      rest < a.instrument.volume_min || !rest_on_step) {
    return Refusal(BrokerErrorKind::InvalidVolume);
  }
  if (tickets_exhausted_for_partial_close(a)) return Refusal(BrokerErrorKind::TicketsExhausted);
  // The closed volume is booked on the step as the rest is: 35 steps of 0.01 multiply to
  // 0.35000000000000003 in binary.
  const double closed =
      on_volume_step(a.instrument, volume) ? volume_to_step(a.instrument, volume) : volume;
  // The index is taken before the swap accrual call, and the position is fetched again by it
  // afterwards, so p refers to the element as it stands after that call.
  const auto index = static_cast<std::size_t>(it - a.positions.begin());
  const double accrued = accrue_position_swap(a, index, time_msc, price);
  VirtualPosition& p = a.positions[index];

  // Profit is valued at the close price, which also converts a USD-based pair; a MoneyError books
  // 0 profit instead of refusing the close.
  const double profit =
      position_profit(a.instrument, side_of(p.pos_type), p.open_price, price, closed, price)
          .value_or(0.0);
  const double commission = trade_commission(a.instrument, closed, price, price);
  // The closed share of the position's accumulated swap, by volume: closing 0.04 of 0.10 lots with
  // swap -4.0 moves -1.6 to the deal and leaves -2.4. A non-finite swap counts as 0 here.
  const double share =
      (p.volume > 0.0 ? closed / p.volume : 0.0) * (std::isfinite(p.swap) ? p.swap : 0.0);
  // The share only moves to the deal: the balance already holds it, except the days this
  // close charged.
  a.figures.balance += profit + accrued - commission;
  a.figures.commission_paid += commission;

  const double old_volume = p.volume;
  p.volume = rest;
  p.swap = p.swap - share;
  // The floating profit shrinks with the volume left: 0.10 lots reduced to 0.06 keeps 60 percent
  // of it.
  if (old_volume > 0.0) p.current_profit *= p.volume / old_volume;

  VirtualDeal d;
  // The deal takes a fresh ticket but keeps the position's ticket, side, open price and open
  // times, with the closed volume and this close's figures.
  d.ticket = take_ticket(a);
  d.position_ticket = p.ticket;
  d.symbol = p.symbol;
  d.deal_type = p.pos_type;
  d.volume = closed;
  d.open_price = p.open_price;
  d.close_price = price;
  d.open_time = p.open_time;
  d.close_time = seconds;
  d.open_time_msc = p.open_time_msc;
  d.close_time_msc = time_msc;
  d.profit = profit;
  d.commission = commission;
  d.swap = share;
  d.close_reason = DealCloseReason::Partial;
  a.deals.push_back(std::move(d));

  a.caches.margin_dirty = true;
  broker_rows_changed(a);
  broker_refresh_totals(a);
  return {};
}

std::size_t broker_close_all(BrokerAccount& a, const BrokerTick& tick, DealCloseReason reason) {
  const auto [bid, ask, seconds, time_msc] = tick;
  // All or nothing: an unusable price leaves every position and order for a later call.
  if (!a.positions.empty() && (!positive_finite(bid) || !positive_finite(ask))) return 0;
  // Ticket and side pairs are copied and sorted ascending first. Each close then finds its
  // position by ticket, so the loop never iterates a.positions while the closes run.
  std::vector<std::pair<std::uint64_t, VirtualOrderType>> open;
  open.reserve(a.positions.size());
  for (const auto& p : a.positions) open.emplace_back(p.ticket, side_of(p.pos_type));
  std::sort(open.begin(), open.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::size_t closed = 0;
  for (const auto& [ticket, side] : open) {
    // A refused close is not counted, and the loop goes on with the next ticket.
    if (broker_close_position(a, {.ticket = ticket,
                                  .price = closing_side(side, bid, ask),
                                  .seconds = seconds,
                                  .time_msc = time_msc,
                                  .reason = reason})) {
      ++closed;
    }
  }
  // Pending orders are dropped even when some closes were refused. With no positions open, the
  // quote is not checked at all, and only the orders go.
  a.pending_orders.clear();
  broker_rows_changed(a);
  return closed;
}

std::expected<void, BrokerErrorKind> broker_modify_stops(BrokerAccount& a,
                                                         const ModifyStopsRequest& request) {
  const auto [ticket, sl, tp, bid, ask] = request;
  auto it = std::find_if(a.positions.begin(), a.positions.end(),
                         [&](const VirtualPosition& p) { return p.ticket == ticket; });
  if (it == a.positions.end()) return Refusal(BrokerErrorKind::NoIntent);
  const ConversionContext& c = a.instrument;
  const double point = effective_point(c);
  const double tol = min_level_distance(c);
  const VirtualOrderType side = side_of(it->pos_type);
  // An absent level reads as 0; a stored level that is negative or non-finite refuses the change
  // with InvalidPrice.
  const double cur_sl = it->sl.value_or(0.0);
  const double cur_tp = it->tp.value_or(0.0);
  const auto bad = [](double v) { return v < 0.0 || !std::isfinite(v); };
  if (bad(cur_sl) || bad(cur_tp)) return Refusal(BrokerErrorKind::InvalidPrice);
  const double market = closing_side(side, bid, ask);
  // The position is frozen while the market sits within one point of a current level. A buy with
  // stop loss 1.09995 and bid 1.09996, on a 0.00001 point, cannot be modified at all, not even to
  // remove the level.
  if ((cur_sl > 0.0 && within_one_point(market, cur_sl, point)) ||
      (cur_tp > 0.0 && within_one_point(market, cur_tp, point))) {
    return Refusal(BrokerErrorKind::Frozen);
  }
  for (const auto& [level, kind] :
       {std::pair{sl, LevelKind::StopLoss}, std::pair{tp, LevelKind::TakeProfit}}) {
    // New levels are checked against the closing side, and they are not rounded to the tick here.
    // A 0 skips the check, and the level is then cleared below.
    if (level == 0.0) continue;
    if (!positive_finite(level) || !positive_finite(bid) || !positive_finite(ask)) {
      return Refusal(BrokerErrorKind::InvalidPrice);
    }
    if (auto r = check_direction(level, market, level_below(side, kind), tol); !r) return r;
  }
  // Both levels are replaced together, so a request must repeat any level it wants to keep.
  it->sl = present_level(sl);
  it->tp = present_level(tp);
  broker_rows_changed(a);
  return {};
}

std::expected<std::uint64_t, BrokerErrorKind> broker_place_pending(
    BrokerAccount& a, const PlacePendingRequest& request) {
  const auto [symbol, side, kind, volume, trigger, sl, tp, seconds, time_msc, bid, ask] = request;
  const ConversionContext& c = a.instrument;
  const double tol = min_level_distance(c);
  // The same volume rules as a market order: the position it opens must be one the account
  // could have opened directly.
  if (!volume_acceptable(c, volume)) return Refusal(BrokerErrorKind::InvalidVolume);
  if (!positive_finite(trigger)) return Refusal(BrokerErrorKind::InvalidPrice);
  if (symbol.empty()) return Refusal(BrokerErrorKind::NoIntent);
  // A pending order needs a full positive quote, because its trigger is placed against the entry
  // side.
  if (!positive_finite(bid) || !positive_finite(ask)) {
    return Refusal(BrokerErrorKind::InvalidPrice);
  }
  if (auto r = check_trigger(side, kind, trigger, bid, ask, tol); !r) return Refusal(r.error());
  if (auto r = check_levels_against_trigger(side, trigger, sl, tp, tol); !r) {
    return Refusal(r.error());
  }
  if (tickets_exhausted(a)) return Refusal(BrokerErrorKind::TicketsExhausted);
  VirtualPendingOrder o;
  o.ticket = take_ticket(a);
  o.symbol = std::string(symbol);
  o.order_type = record_side(side);
  o.kind = kind;
  o.volume = volume;
  o.trigger_price = trigger;
  o.sl = present_level(sl);
  o.tp = present_level(tp);
  o.created_time = seconds;
  o.created_time_msc = time_msc;
  const std::uint64_t ticket = o.ticket;
  a.pending_orders.push_back(std::move(o));
  broker_rows_changed(a);
  return ticket;
}

bool broker_cancel_pending(BrokerAccount& a, std::uint64_t ticket) {
  auto it = std::find_if(a.pending_orders.begin(), a.pending_orders.end(),
                         [&](const VirtualPendingOrder& o) { return o.ticket == ticket; });
  // Only the first order with the ticket is erased; an unknown ticket changes nothing and does not
  // mark rows changed.
  if (it == a.pending_orders.end()) return false;
  a.pending_orders.erase(it);
  broker_rows_changed(a);
  return true;
}

std::expected<void, BrokerErrorKind> broker_modify_pending(BrokerAccount& a,
                                                           const ModifyPendingRequest& request) {
  const auto [ticket, trigger, sl, tp, bid, ask] = request;
  auto it = std::find_if(a.pending_orders.begin(), a.pending_orders.end(),
                         [&](const VirtualPendingOrder& o) { return o.ticket == ticket; });
  if (it == a.pending_orders.end()) return Refusal(BrokerErrorKind::NoIntent);
  const double tol = min_level_distance(a.instrument);
  // Side, kind and volume come from the stored order and stay as they are; only the trigger and
  // both levels are replaced.
  const VirtualOrderType side = side_of(it->order_type);
  // A trigger of 0 would fire a stop on the next tick: every trigger must be a real price.
  if (!positive_finite(trigger) || !positive_finite(bid) || !positive_finite(ask)) {
    return Refusal(BrokerErrorKind::InvalidPrice);
  }
  if (auto r = check_trigger(side, it->kind, trigger, bid, ask, tol); !r) return r;
  if (auto r = check_levels_against_trigger(side, trigger, sl, tp, tol); !r) return r;
  it->trigger_price = trigger;
  it->sl = present_level(sl);
  it->tp = present_level(tp);
  broker_rows_changed(a);
  return {};
}

std::expected<void, BrokerErrorKind> check_stop_level(const ConversionContext& c,
                                                      const LevelRequest& request) {
  const auto [side, kind, bid, ask, level] = request;
  // A level of 0 passes before the quote is looked at, so a request without a level needs no
  // usable quote.
  if (level == 0.0) return {};
  if (!positive_finite(level) || !positive_finite(bid) || !positive_finite(ask)) {
    return Refusal(BrokerErrorKind::InvalidPrice);
  }
  return check_direction(level, closing_side(side, bid, ask), level_below(side, kind),
                         min_level_distance(c));
}

std::expected<void, BrokerErrorKind> check_order_level(const ConversionContext& c,
                                                       const LevelRequest& request) {
  const auto [side, kind, bid, ask, level] = request;
  if (level == 0.0) return {};
  if (!positive_finite(level) || !positive_finite(bid) || !positive_finite(ask)) {
    return Refusal(BrokerErrorKind::InvalidPrice);
  }
  // Same as check_stop_level except for the reference: a buy's stop loss here must be at least 0.9
  // point below the ask, not the bid.
  return check_direction(level, entry_side(side, bid, ask), level_below(side, kind),
                         min_level_distance(c));
}

double sanitize_stop_level(const ConversionContext& c, const LevelRequest& request) {
  const auto [side, kind, bid, ask, requested] = request;
  // An unusable quote gives 0 before the request is even looked at.
  if (!positive_finite(bid) || !positive_finite(ask)) return 0.0;
  if (requested == 0.0) return 0.0;
  const double entry = entry_side(side, bid, ask);
  const bool below = level_below(side, kind);
  const double tol = min_level_distance(c);
  // Where the tick is coarser than the point, rounding can cross the entry side; so the
  // level is rounded away from the market and checked again once rounded.
  const auto usable = [&](double level) {
    return positive_finite(level) && check_direction(level, entry, below, tol).has_value();
  };
  // The request is tried as given first. A level on the wrong side or too close goes straight to
  // the fallback, and so does a negative or NaN request.
  if (usable(requested)) {
    const double level = round_to_tick_away(c, requested, below);
    if (usable(level)) return level;
  }
  // The fallback lies two points from the entry side. For a buy stop loss with ask 1.10020 and
  // tick 0.00005, that is 1.10018, which floors to 1.10015.
  const double moved = 2.0 * effective_point(c);
  const double level = round_to_tick_away(c, below ? entry - moved : entry + moved, below);
  // If even the fallback fails the check, 0 means no level.
  return usable(level) ? level : 0.0;
}

std::expected<double, BrokerErrorKind> stop_price_from_distance(
    const ConversionContext& c, const StopDistanceRequest& request) {
  const auto [side, kind, bid, ask, entry, sl, k] = request;
  const bool is_take_profit = kind == LevelKind::TakeProfit;
  if (!positive_finite(bid) || !positive_finite(ask) || !positive_finite(entry) ||
      !std::isfinite(sl) || sl < 0.0) {
    return Refusal(BrokerErrorKind::InvalidPrice);
  }
  // Example for a mode-0 pair with point 0.00001, bid 1.10000 and ask 1.10002: ten spreads are
  // 0.0002 and the 50-point minimum is 0.0005, so a buy's stop loss lands at 1.09950.
  const double min_distance = min_stop_points(c.profit_mode) * effective_point(c);
  const double spread = ask - bid;
  const double d0 = positive_finite(spread) ? std::max(10.0 * spread, min_distance) : min_distance;
  double distance = d0;
  // With a stop loss, a target lies k times the stop's distance from the entry: entry 1.10002,
  // stop 1.09950 and k 2 give 0.00104, so a buy's target is 1.10106. A result that is not positive
  // finite, such as with k of 0, keeps the default distance.
  if (is_take_profit && sl > 0.0) {
    const double scaled = std::fabs(entry - sl) * k;
    if (positive_finite(scaled)) distance = scaled;
  }
  double price;
  // Targets start from the entry side of the quote and stops from the closing side: a buy's target
  // lies above the ask, its stop below the bid.
  if (buy(side)) {
    price = is_take_profit ? ask + distance : bid - distance;
  } else {
    price = is_take_profit ? bid - distance : ask + distance;
  }
  // Rounded to the nearest tick rather than away from the market. The check that follows then
  // refuses a rounded price that ends up too close or on the wrong side.
  if (std::isfinite(price) && positive_finite(c.tick_size)) {
    price = on_digits(c, std::round(price / c.tick_size) * c.tick_size);
  }
  if (!positive_finite(price)) return Refusal(BrokerErrorKind::InvalidPrice);
  if (auto r = check_direction(price, closing_side(side, bid, ask), level_below(side, kind),
                               min_level_distance(c));
      !r) {
    return Refusal(r.error());
  }
  return price;
}

}  // namespace zelk::core
