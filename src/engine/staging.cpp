/*
 * Handles the trader's order staging. An arm action records a CommittedStagingSnapshot in
 * state.staged_order, with computed lots, risk and levels. Later actions move its stop-loss,
 * take-profit or pending trigger and recompute those figures. A confirmation hands the snapshot to
 * the trading core's broker functions, while a cancellation drops it. Draggable levels live as
 * pointer legs in state.pointer_legs, keyed by ticket and by stop or take side, and they override
 * the snapshot's own prices when present. A new order's legs use ticket 0; a modified pending
 * order's legs use its own ticket. Each of the three arm actions refuses while a staging is armed,
 * and end_staging clears the snapshot, its legs and the pointer together.
 */
#include "engine/staging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk_core/money.hpp"
#include "zelk_core/orders.hpp"
#include "zelk_core/sizing.hpp"

namespace velmora::engine {

namespace core = zelk::core;
namespace act = domain::actions;
using domain::CommittedStagingSnapshot;
using domain::PendingKind;
using domain::SizingMode;
using domain::VirtualOrderType;

namespace {

constexpr std::string_view kStopLossRequired =
    "StopLossRequired: Protective Stop Loss is mandatory for risk-based sizing.";

// Rejects zero, negatives, NaN and infinities alike, so one test covers a missing quote or an
// unset price.
bool usable(double v) {
  return std::isfinite(v) && v > 0;
}

bool is_buy(VirtualOrderType side) {
  return side == VirtualOrderType::Buy;
}

// Where a market order fills: the ask for a buy, the bid for a sell.
double market_entry(const EngineState& state, VirtualOrderType side) {
  return is_buy(side) ? state.ask : state.bid;
}

// A pending order's trigger is measured against the entry side like a protective level: a limit
// lies where a stop-loss would (below the ask for a buy, above the bid for a sell), a stop where
// a take-profit would.
core::LevelKind trigger_level_kind(PendingKind kind) {
  return kind == PendingKind::Limit ? core::LevelKind::StopLoss : core::LevelKind::TakeProfit;
}

core::LevelKind leg_kind(bool is_sl) {
  return is_sl ? core::LevelKind::StopLoss : core::LevelKind::TakeProfit;
}

ActionRejected refused(std::string_view reason) {
  return ActionRejected{std::string(reason)};
}

// "<prefix><kind name><suffix>", the form of every refusal that names a trading-core kind.
ActionRejected refused_with(std::string_view prefix, core::BrokerErrorKind kind,
                            std::string_view suffix = "") {
  // Example: refused_with("[BrokerRejected: ", kind, "]") yields "[BrokerRejected: " followed by
  // the core's name for the kind and "]".
  return ActionRejected{fmt::format("{}{}{}", prefix, core::broker_error_name(kind), suffix)};
}

ActionRejected protection_refused(core::BrokerErrorKind kind) {
  return refused_with("ProtectionPolicyRejected: ", kind);
}

// Whole seconds of the simulated clock, truncated toward zero, for the broker requests' seconds
// field next to the millisecond time.
std::uint32_t seconds_of(std::int64_t sim_time_msc) {
  return static_cast<std::uint32_t>(sim_time_msc / 1000);
}

// Pointer legs, keyed by (ticket, is_sl).
std::optional<double> leg(const EngineState& state, std::uint64_t ticket, bool is_sl) {
  // An absent leg gives nullopt, so callers fall back to the snapshot's price through value_or.
  const auto it = state.pointer_legs.find({ticket, is_sl});
  if (it == state.pointer_legs.end()) return std::nullopt;
  return it->second;
}
void set_leg(EngineState& state, std::uint64_t ticket, bool is_sl, double price) {
  state.pointer_legs[{ticket, is_sl}] = price;
}
void remove_leg(EngineState& state, std::uint64_t ticket, bool is_sl) {
  state.pointer_legs.erase({ticket, is_sl});
}
void remove_legs(EngineState& state, std::uint64_t ticket) {
  remove_leg(state, ticket, true);
  remove_leg(state, ticket, false);
}

double rounded(const EngineState& state, double price) {
  return core::round_to_tick(instrument_of(state), price);
}

// The entry of the staged order: its trigger when pending, else the market's entry side.
double staged_entry(const EngineState& state, const CommittedStagingSnapshot& s) {
  // A market staging re-reads the live quote each time its figures are recomputed, while a pending
  // staging keeps its fixed trigger.
  return s.pending_kind ? s.trigger_price : market_entry(state, s.order_type);
}

// Sizes at entry `entry` with stop `stop`; the margin of one lot caps the lots (0, no cap, when
// it cannot be computed).
core::PositionSizing size_at(const EngineState& state, SizingMode mode, double value, double entry,
                             double stop) {
  const core::ConversionContext& instrument = instrument_of(state);
  const domain::VirtualAccount& figures = state.account.figures;
  // A margin of 0 is passed to position_size as no cap. It is used when the entry is not positive
  // or the core cannot compute the margin of one lot.
  double margin_per_lot = 0;
  if (entry > 0) {
    const auto margin = core::required_margin(instrument, 1.0, entry, figures.leverage);
    if (margin) margin_per_lot = *margin;
  }
  return core::position_size(instrument, {.balance = figures.balance,
                                          .free_margin = figures.free_margin,
                                          .margin_per_lot = margin_per_lot,
                                          .mode = mode,
                                          .value = value,
                                          .entry = entry,
                                          .stop = stop,
                                          .conversion_price = entry});
}

// Copies only the lots and the risk figures; the margin-cap and min-lot flags are copied by the
// arm paths alone.
void take_sizing(CommittedStagingSnapshot& s, const core::PositionSizing& sizing) {
  s.calculated_lots = sizing.final_lots;
  s.actual_risk_cash = sizing.actual_risk_cash;
  s.actual_risk_pct = sizing.actual_risk_pct;
}

struct Reward {
  double cash = 0;
  double rr = 0;
};

// Profit at take-profit `tp` and the reward-to-risk ratio of the distances; a missing stop
// counts as 0 in the ratio.
Reward reward_of(const EngineState& state, VirtualOrderType side, double entry, double stop,
                 double tp, double lots) {
  Reward r;
  const auto profit = core::position_profit(instrument_of(state), core::side_of(side), entry, tp,
                                            lots, std::nullopt);
  r.cash = profit ? *profit : 0;
  // Example: a buy at entry 1.1000 with stop 1.0950 and take-profit 1.1100 gives |0.0100 / 0.0050|
  // = 2. An entry equal to the stop would divide by zero, so the ratio stays 0.
  if (std::isfinite(entry) && std::isfinite(stop) && std::isfinite(tp) && entry != stop) {
    r.rr = std::fabs((tp - entry) / (entry - stop));
  }
  return r;
}

// The refusal of an action whose target ticket does not name the staged order, if any.
std::optional<ActionRejected> match_refusal(const EngineState& state, std::uint64_t ticket) {
  if (!state.staged_order) return refused("StagedOrderRejected: NotArmed");
  if (!staged_order_matches(state, ticket)) return refused("StagedOrderRejected: TicketMismatch");
  return std::nullopt;
}

// Ends the staging after a confirmation or a cancellation. The legs go under both keys: the
// action's ticket and the staged order's own, so that no leg of a finished staging survives to
// be read by the next one (a new order's legs live under ticket 0) or to be shown on a pending
// order nobody edits any more.
void end_staging(EngineState& state, std::uint64_t action_ticket) {
  remove_legs(state, action_ticket);
  if (state.staged_order) remove_legs(state, state.staged_order->target_ticket);
  state.staged_order.reset();
  // The pointer is cleared together with the staging, so it never refers to a leg that was just
  // removed.
  state.active_pointer = ActivePointer{};
}

// The stop-loss and take-profit of the staged order: the legs of `ticket` where present.
struct Levels {
  double sl = 0;
  double tp = 0;
};
// Precondition: a staged order exists; every caller checks through match_refusal first.
Levels staged_levels(const EngineState& state, std::uint64_t ticket) {
  const CommittedStagingSnapshot& s = *state.staged_order;
  return {leg(state, ticket, true).value_or(s.sl_price),
          leg(state, ticket, false).value_or(s.tp_price)};
}

// Both levels against one reference quote; the first failing kind.
std::optional<core::BrokerErrorKind> level_refusal(const core::ConversionContext& instrument,
                                                   VirtualOrderType side, double bid, double ask,
                                                   Levels levels) {
  const core::VirtualOrderType s = core::side_of(side);
  // A level of 0 or less means no level and is not checked.
  if (levels.sl > 0) {
    if (auto r =
            core::check_stop_level(instrument, {s, core::LevelKind::StopLoss, bid, ask, levels.sl});
        !r) {
      return r.error();
    }
  }
  if (levels.tp > 0) {
    if (auto r = core::check_stop_level(instrument,
                                        {s, core::LevelKind::TakeProfit, bid, ask, levels.tp});
        !r) {
      return r.error();
    }
  }
  return std::nullopt;
}

ActionResult arm_order_staging(EngineState& state, const act::ArmOrderStaging& a,
                               std::int64_t sim_time_msc) {
  if (state.staged_order) return refused("OrderStagingAlreadyArmed");
  // With an automatic stop or target distance, or with fixed lots, nothing is staged:
  // validate_staged_order opens the market order at once, and its result is returned here.
  if (a.auto_sl_points > 0 || a.mode == SizingMode::Lots || a.auto_tp_points > 0) {
    return validate_staged_order(state, a.order_type, a.mode, a.sizing_value, a.auto_sl_points,
                                 a.auto_tp_points, sim_time_msc);
  }
  double entry = market_entry(state, a.order_type);
  // A buy without a usable ask falls back to the bid; for a sell, the fallback is the same bid.
  if (!usable(entry)) entry = state.bid;
  // Without any quote there is nothing to size against; an invented price would stage lots and
  // risk that mean nothing.
  if (!usable(entry)) return refused("ZeroQuotePrice");
  // The stop comes from core::stop_price_from_distance with no stop given; a failure kind is
  // refused as ProtectionPolicyRejected.
  const auto sl = core::stop_price_from_distance(
      instrument_of(state), {.side = core::side_of(a.order_type),
                             .kind = core::LevelKind::StopLoss,
                             .bid = state.bid,
                             .ask = state.ask,
                             .entry = entry,
                             .stop_loss = 0,
                             .take_profit_multiple = state.default_reward_multiple});
  if (!sl) return protection_refused(sl.error());
  // The order is sized at the market entry against that derived stop.
  const core::PositionSizing sizing = size_at(state, a.mode, a.sizing_value, entry, *sl);

  CommittedStagingSnapshot s;
  // The intent id is the engine's current intent sequence; it is not advanced here.
  s.intent_id = state.engine_intent_seq;
  s.order_type = a.order_type;
  s.sizing_mode = a.mode;
  s.sizing_val = a.sizing_value;
  s.sl_price = *sl;
  take_sizing(s, sizing);
  s.is_margin_capped = sizing.is_margin_capped;
  s.is_min_lot_violation = sizing.is_min_lot_violation;
  state.staged_order = s;

  // A stop of 0 leaves no leg and no active pointer.
  if (*sl > 0) {
    // Ticket 0 is the key of a new order's legs.
    set_leg(state, 0, true, *sl);
    state.active_pointer = {.key = 0, .price = *sl, .leg = PointerLegKind::StopLoss};
  } else {
    state.active_pointer = ActivePointer{};
  }
  return ActionStaged{s.intent_id, *sl, s.calculated_lots};
}

ActionResult arm_pending_order_staging(EngineState& state, const act::ArmPendingOrderStaging& a) {
  if (state.staged_order) return refused("OrderStagingAlreadyArmed");
  const core::ConversionContext& instrument = instrument_of(state);
  const bool buy = is_buy(a.order_type);
  const double bid = state.bid;
  const double ask = state.ask;
  // The side a pending order is measured from: the ask for a buy, the bid for a sell.
  const double ref = buy ? ask : bid;

  // A pip is ten points on fractional (3 and 5 digit) quotes.
  double pip =
      instrument.digits == 3 || instrument.digits == 5 ? 10.0 * instrument.point : instrument.point;
  // A point that is zero, subnormal, NaN or infinite falls back to a pip of 0.0001.
  if (!(std::isnormal(pip) && pip > 0)) pip = 0.0001;
  // The trigger sits the largest of three distances from the market: the configured pending offset
  // in pips, one effective point, and 0.15% of the reference price. Example: 5 digits and point
  // 0.00001 give a pip of 0.0001, and an offset of 10 pips gives 0.0010. With an ask of 1.2000,
  // 0.15% is 0.0018, so a buy limit is proposed at 1.1982.
  const double distance =
      std::max({state.default_pending_offset_pips * pip, core::effective_point(instrument),
                usable(ref) ? 0.0015 * ref : 0.0});
  const bool limit = a.kind == PendingKind::Limit;
  const double proposed =
      buy ? (limit ? ask - distance : ask + distance) : (limit ? bid + distance : bid - distance);
  // The proposal passes through the core's sanitize_stop_level with the trigger's level kind, and
  // its result is the stored trigger.
  const double trigger = core::sanitize_stop_level(
      instrument, {core::side_of(a.order_type), trigger_level_kind(a.kind), bid, ask, proposed});

  CommittedStagingSnapshot s;
  s.intent_id = state.engine_intent_seq;
  s.order_type = a.order_type;
  s.sizing_mode = a.mode;
  s.sizing_val = a.sizing_value;
  s.pending_kind = a.kind;
  s.trigger_price = trigger;
  // Fixed lots are taken as given. Other modes size from a stop derived at the trigger, with the
  // trigger standing for bid, ask and entry alike.
  if (a.mode == SizingMode::Lots) {
    // A volume that can never be placed is refused now, not at the confirmation.
    if (!usable(a.sizing_value)) return refused("MinLotViolation");
    s.calculated_lots = a.sizing_value;
  } else {
    const auto sl = core::stop_price_from_distance(
        instrument, {.side = core::side_of(a.order_type),
                     .kind = core::LevelKind::StopLoss,
                     .bid = trigger,
                     .ask = trigger,
                     .entry = trigger,
                     .stop_loss = 0,
                     .take_profit_multiple = state.default_reward_multiple});
    if (!sl) return protection_refused(sl.error());
    const core::PositionSizing sizing = size_at(state, a.mode, a.sizing_value, trigger, *sl);
    s.sl_price = *sl;
    take_sizing(s, sizing);
    s.is_margin_capped = sizing.is_margin_capped;
    s.is_min_lot_violation = sizing.is_min_lot_violation;
  }
  state.staged_order = s;

  // The stop leg is kept under ticket 0, while the pointer starts on the trigger price itself.
  if (s.sl_price > 0) set_leg(state, 0, true, s.sl_price);
  state.active_pointer = {.key = 0, .price = trigger, .leg = PointerLegKind::TakeProfit};
  return ActionStaged{s.intent_id, trigger, s.calculated_lots};
}

ActionResult arm_pending_order_modification(EngineState& state,
                                            const act::ArmPendingOrderModification& a) {
  if (state.staged_order) return refused("OrderStagingAlreadyArmed");
  const auto& orders = state.account.pending_orders;
  const auto it = std::find_if(orders.begin(), orders.end(),
                               [&](const auto& o) { return o.ticket == a.ticket; });
  if (it == orders.end()) return refused("PendingOrderNotFound");
  const domain::VirtualPendingOrder& order = *it;

  CommittedStagingSnapshot s;
  s.intent_id = state.engine_intent_seq;
  s.order_type = order.order_type;
  // An existing pending order is staged in lot mode, with its own volume as the sizing value.
  s.sizing_mode = SizingMode::Lots;
  s.sizing_val = order.volume;
  s.sl_price = order.sl.value_or(0);
  s.calculated_lots = order.volume;
  // A non-zero target ticket marks a modification: confirm_pending modifies this order instead of
  // placing a new one.
  s.target_ticket = a.ticket;
  s.tp_price = order.tp.value_or(0);
  s.pending_kind = order.kind;
  s.trigger_price = order.trigger_price;
  // The reward is measured from the trigger; without a take-profit it is not set here.
  if (order.tp) {
    const auto profit =
        core::position_profit(instrument_of(state), core::side_of(order.order_type),
                              order.trigger_price, *order.tp, order.volume, std::nullopt);
    s.reward_cash = profit ? *profit : 0;
  }
  if (order.sl && order.tp && std::isfinite(*order.sl) && std::isfinite(*order.tp) &&
      std::isfinite(order.trigger_price) && order.trigger_price != *order.sl) {
    s.rr_ratio = std::fabs((*order.tp - order.trigger_price) / (order.trigger_price - *order.sl));
  }
  state.staged_order = s;

  // The order's levels become legs under its own ticket, where staged_levels reads them.
  if (order.sl) set_leg(state, a.ticket, true, *order.sl);
  if (order.tp) set_leg(state, a.ticket, false, *order.tp);
  state.active_pointer_ticket = a.ticket;
  state.active_pointer = ActivePointer{};
  return ActionStaged{s.intent_id, s.trigger_price, s.calculated_lots};
}

// A typed or committed level: NaN, infinities and negative prices are refused, 0 clears the
// level, anything else is rounded to the tick.
std::optional<double> staged_level(const EngineState& state, double price) {
  // Example: a price with more decimals than the symbol quotes becomes a tick multiple, 0 clears
  // the level, and -1 or NaN is refused.
  if (!std::isfinite(price) || price < 0) return std::nullopt;
  return price != 0 ? rounded(state, price) : 0.0;
}

void put_level_leg(EngineState& state, std::uint64_t ticket, bool is_sl, double level) {
  // A cleared level removes the leg, so staged_levels falls back to the snapshot price, which the
  // callers also set to 0.
  if (level > 0) {
    set_leg(state, ticket, is_sl, level);
  } else {
    remove_leg(state, ticket, is_sl);
  }
}

ActionResult update_staged_price(EngineState& state, const act::UpdateStagedPrice& a) {
  // One text for both cases: a stop moved for something that is not staged.
  if (!staged_order_matches(state, a.target_ticket)) {
    return refused("StagedOrderRejected: NotArmed");
  }
  const auto price = staged_level(state, a.price);
  if (!price) return refused("InvalidPrice");
  // The leg is stored before refresh_staged_figures runs, because that call reads the legs; it
  // also re-sizes from the new stop.
  put_level_leg(state, a.target_ticket, true, *price);
  refresh_staged_figures(state, a.target_ticket, true, *price);
  if (state.active_pointer.present()) state.active_pointer.price = *price;
  return ActionAccepted{a.target_ticket, *price};
}

ActionResult update_staged_take_profit(EngineState& state, const act::UpdateStagedTakeProfit& a) {
  if (auto refusal = match_refusal(state, a.target_ticket)) return *refusal;
  CommittedStagingSnapshot& s = *state.staged_order;
  const double entry = staged_entry(state, s);
  const auto price = staged_level(state, a.price);
  if (!price) return refused("InvalidPrice");
  put_level_leg(state, a.target_ticket, false, *price);
  // A stop leg takes precedence over the snapshot's stop.
  const double sl = leg(state, a.target_ticket, true).value_or(s.sl_price);
  // A cleared take-profit zeroes both the reward and the ratio.
  const Reward reward =
      *price > 0 ? reward_of(state, s.order_type, entry, sl, *price, s.calculated_lots) : Reward{};
  s.tp_price = *price;
  s.reward_cash = reward.cash;
  s.rr_ratio = reward.rr;
  return ActionAccepted{a.target_ticket, *price};
}

ActionResult update_staged_pending_price(EngineState& state,
                                         const act::UpdateStagedPendingPrice& a) {
  if (auto refusal = match_refusal(state, a.target_ticket)) return *refusal;
  CommittedStagingSnapshot& s = *state.staged_order;
  if (!s.pending_kind) return refused("NotPendingStaging");
  // The price is checked twice, once as given and once after rounding, because rounding a tiny
  // positive price to the tick can reach 0.
  if (!usable(a.price)) return refused("InvalidTriggerPrice");
  // A dragged trigger lands between points: it is taken on the tick, as the legs are, and the
  // rounded price is the one checked against the market.
  const double price = rounded(state, a.price);
  if (!usable(price)) return refused("InvalidTriggerPrice");
  // Checked against the live quote with the trigger's level kind, so a limit is measured like a
  // stop-loss and a stop like a take-profit.
  if (auto r = core::check_order_level(
          instrument_of(state), {core::side_of(s.order_type), trigger_level_kind(*s.pending_kind),
                                 state.bid, state.ask, price});
      !r) {
    return refused_with("InvalidTriggerPrice: ", r.error());
  }
  const Levels levels = staged_levels(state, a.target_ticket);
  // Moving the trigger moves the entry, so lots and risk are recomputed with the current legs, and
  // the new lots feed the reward.
  const core::PositionSizing sizing = size_at(state, s.sizing_mode, s.sizing_val, price, levels.sl);
  const Reward reward =
      levels.tp > 0 ? reward_of(state, s.order_type, price, levels.sl, levels.tp, sizing.final_lots)
                    : Reward{};
  s.trigger_price = price;
  take_sizing(s, sizing);
  s.reward_cash = reward.cash;
  s.rr_ratio = reward.rr;
  if (state.active_pointer.present()) state.active_pointer.price = price;
  return ActionAccepted{a.target_ticket, price};
}

ActionResult seed_staged_order_leg(EngineState& state, const act::SeedStagedOrderLeg& a) {
  if (auto refusal = match_refusal(state, a.target_ticket)) return *refusal;
  CommittedStagingSnapshot& s = *state.staged_order;
  // A pending order's levels are measured from its trigger alone.
  const bool pending = s.pending_kind.has_value();
  const double bid = pending ? s.trigger_price : state.bid;
  const double ask = pending ? s.trigger_price : state.ask;
  const double entry = staged_entry(state, s);
  // The core turns the current staged stop (0 when none) and the default reward multiple into a
  // price for the requested leg on this side.
  const auto level = core::stop_price_from_distance(
      instrument_of(state), {.side = core::side_of(s.order_type),
                             .kind = leg_kind(a.is_sl),
                             .bid = bid,
                             .ask = ask,
                             .entry = entry,
                             .stop_loss = s.sl_price,
                             .take_profit_multiple = state.default_reward_multiple});
  if (!level) return protection_refused(level.error());
  // The leg is set before the figures are recomputed, and the pointer then moves onto it.
  set_leg(state, a.target_ticket, a.is_sl, *level);
  if (a.is_sl) {
    // Seeding the stop re-sizes the order. Seeding the take-profit keeps the lots and recomputes
    // only the reward from the existing snapshot stop.
    const core::PositionSizing sizing = size_at(state, s.sizing_mode, s.sizing_val, entry, *level);
    s.sl_price = *level;
    take_sizing(s, sizing);
  } else {
    const Reward reward =
        reward_of(state, s.order_type, entry, s.sl_price, *level, s.calculated_lots);
    s.tp_price = *level;
    s.reward_cash = reward.cash;
    s.rr_ratio = reward.rr;
  }
  state.active_pointer = {.key = a.target_ticket,
                          .price = *level,
                          .leg = a.is_sl ? PointerLegKind::StopLoss : PointerLegKind::TakeProfit};
  return ActionAccepted{a.target_ticket, *level};
}

ActionResult confirm_pending(EngineState& state, std::uint64_t action_ticket, Levels levels,
                             std::int64_t sim_time_msc) {
  const CommittedStagingSnapshot& s = *state.staged_order;
  const core::ConversionContext& instrument = instrument_of(state);
  const core::VirtualOrderType side = core::side_of(s.order_type);
  const double trigger = s.trigger_price;
  // The trigger is re-checked against the live quote at confirmation, since the market may have
  // moved since it was staged.
  if (auto r = core::check_order_level(
          instrument, {side, trigger_level_kind(*s.pending_kind), state.bid, state.ask, trigger});
      !r) {
    return refused_with("TriggerPriceInvalid: ", r.error());
  }
  // The stop and target are checked with the trigger as both bid and ask, the same reference used
  // when legs are seeded on a pending staging.
  if (auto kind = level_refusal(instrument, s.order_type, trigger, trigger, levels)) {
    return protection_refused(*kind);
  }
  if (s.target_ticket == 0) {
    // On success the broker returns the new order's ticket, which the acceptance reports.
    const auto placed =
        core::broker_place_pending(state.account, {.symbol = instrument.symbol,
                                                   .side = side,
                                                   .kind = *s.pending_kind,
                                                   .volume = s.calculated_lots,
                                                   .trigger = trigger,
                                                   .stop_loss = levels.sl,
                                                   .take_profit = levels.tp,
                                                   .seconds = seconds_of(sim_time_msc),
                                                   .time_msc = sim_time_msc,
                                                   .bid = state.bid,
                                                   .ask = state.ask});
    if (!placed) return refused_with("PlacePendingRejected: ", placed.error());
    // The staging ends only after the broker accepted the order; any refusal above leaves it
    // armed, so it can be edited or confirmed again.
    end_staging(state, action_ticket);
    return ActionAccepted{*placed, trigger};
  }
  const std::uint64_t order = s.target_ticket;
  // The modification sends the trigger and levels; the volume is not part of the request.
  const auto modified = core::broker_modify_pending(state.account, {.ticket = order,
                                                                    .trigger = trigger,
                                                                    .stop_loss = levels.sl,
                                                                    .take_profit = levels.tp,
                                                                    .bid = state.bid,
                                                                    .ask = state.ask});
  if (!modified) return refused_with("ModifyPendingRejected: ", modified.error());
  end_staging(state, action_ticket);
  return ActionAccepted{order, trigger};
}

ActionResult confirm_market(EngineState& state, std::uint64_t action_ticket, Levels levels,
                            std::int64_t sim_time_msc) {
  const CommittedStagingSnapshot& s = *state.staged_order;
  const core::ConversionContext& instrument = instrument_of(state);
  // The entry is the live quote at confirmation, while the lots are the staged ones from the last
  // recomputation of the figures.
  const double entry = market_entry(state, s.order_type);
  if (!usable(entry)) return refused("ZeroQuotePrice");
  // Risk-based sizing requires a stop; lot mode may open without one.
  if (s.sizing_mode != SizingMode::Lots && levels.sl <= 0) return refused(kStopLossRequired);
  const double lots = s.calculated_lots;
  if (lots <= 0) return refused("MinLotViolation");
  if (auto kind = level_refusal(instrument, s.order_type, state.bid, state.ask, levels)) {
    return protection_refused(*kind);
  }
  const auto opened = core::broker_open_order(state.account, {.symbol = instrument.symbol,
                                                              .side = core::side_of(s.order_type),
                                                              .volume = lots,
                                                              .price = entry,
                                                              .stop_loss = levels.sl,
                                                              .take_profit = levels.tp,
                                                              .seconds = seconds_of(sim_time_msc),
                                                              .time_msc = sim_time_msc,
                                                              .bid = state.bid,
                                                              .ask = state.ask});
  if (!opened) return refused_with("[BrokerRejected: ", opened.error(), "]");
  end_staging(state, action_ticket);
  return ActionAccepted{*opened, entry};
}

ActionResult confirm_staged_order(EngineState& state, const act::ConfirmStagedOrder& a,
                                  std::int64_t sim_time_msc) {
  if (auto refusal = match_refusal(state, a.target_ticket)) return *refusal;
  // Legs override the snapshot's prices, so levels dragged since arming are the ones sent.
  const Levels levels = staged_levels(state, a.target_ticket);
  if (state.staged_order->pending_kind) {
    return confirm_pending(state, a.target_ticket, levels, sim_time_msc);
  }
  return confirm_market(state, a.target_ticket, levels, sim_time_msc);
}

ActionResult cancel_staging(EngineState& state, const act::CancelStaging& a) {
  if (auto refusal = match_refusal(state, a.target_ticket)) return *refusal;
  end_staging(state, a.target_ticket);
  return ActionAccepted{a.target_ticket, 0.0};
}

}  // namespace

// True for each of the nine action types that have an apply_staging_action overload below.
bool is_staging_action(const domain::SimAction& action) {
  return std::holds_alternative<act::ArmOrderStaging>(action) ||
         std::holds_alternative<act::UpdateStagedPrice>(action) ||
         std::holds_alternative<act::UpdateStagedTakeProfit>(action) ||
         std::holds_alternative<act::ConfirmStagedOrder>(action) ||
         std::holds_alternative<act::CancelStaging>(action) ||
         std::holds_alternative<act::ArmPendingOrderStaging>(action) ||
         std::holds_alternative<act::ArmPendingOrderModification>(action) ||
         std::holds_alternative<act::SeedStagedOrderLeg>(action) ||
         std::holds_alternative<act::UpdateStagedPendingPrice>(action);
}

bool staged_order_matches(const EngineState& state, std::uint64_t ticket) {
  if (!state.staged_order) return false;
  const std::uint64_t target = state.staged_order->target_ticket;
  // Ticket 0 on either side matches: an action sent with 0 reaches whatever is staged, and a new
  // order's staging (target 0) accepts any ticket. Example: while order 42 is staged for
  // modification, tickets 0 and 42 match and 7 does not.
  return ticket == 0 || target == 0 || ticket == target;
}

// Each overload forwards to its handler. Only arming and confirmation use the clock, because they
// may open or place orders.
ActionResult apply_staging_action(EngineState& state, const act::ArmOrderStaging& a,
                                  std::int64_t sim_time_msc) {
  return arm_order_staging(state, a, sim_time_msc);
}
ActionResult apply_staging_action(EngineState& state, const act::UpdateStagedPrice& a,
                                  std::int64_t /*sim_time_msc*/) {
  return update_staged_price(state, a);
}
ActionResult apply_staging_action(EngineState& state, const act::UpdateStagedTakeProfit& a,
                                  std::int64_t /*sim_time_msc*/) {
  return update_staged_take_profit(state, a);
}
ActionResult apply_staging_action(EngineState& state, const act::ConfirmStagedOrder& a,
                                  std::int64_t sim_time_msc) {
  return confirm_staged_order(state, a, sim_time_msc);
}
ActionResult apply_staging_action(EngineState& state, const act::CancelStaging& a,
                                  std::int64_t /*sim_time_msc*/) {
  return cancel_staging(state, a);
}
ActionResult apply_staging_action(EngineState& state, const act::ArmPendingOrderStaging& a,
                                  std::int64_t /*sim_time_msc*/) {
  return arm_pending_order_staging(state, a);
}
ActionResult apply_staging_action(EngineState& state, const act::ArmPendingOrderModification& a,
                                  std::int64_t /*sim_time_msc*/) {
  return arm_pending_order_modification(state, a);
}
ActionResult apply_staging_action(EngineState& state, const act::SeedStagedOrderLeg& a,
                                  std::int64_t /*sim_time_msc*/) {
  return seed_staged_order_leg(state, a);
}
ActionResult apply_staging_action(EngineState& state, const act::UpdateStagedPendingPrice& a,
                                  std::int64_t /*sim_time_msc*/) {
  return update_staged_pending_price(state, a);
}

// Opens a market order directly from stop and target distances given in points, without arming or
// touching any staging.
ActionResult validate_staged_order(EngineState& state, VirtualOrderType side, SizingMode mode,
                                   double value, std::int32_t auto_sl_points,
                                   std::int32_t auto_tp_points, std::int64_t sim_time_msc) {
  const core::ConversionContext& instrument = instrument_of(state);
  const bool buy = is_buy(side);
  const double bid = state.bid;
  const double ask = state.ask;
  const double price = market_entry(state, side);
  if (!usable(price)) return refused("ZeroQuotePrice");
  const double point = instrument.point;
  const double tolerance = core::min_level_distance(instrument);
  // Automatic levels are only accepted when both sides are quoted.
  const bool quote = usable(bid) && usable(ask);

  double sl = 0;
  if (auto_sl_points > 0) {
    const double offset = auto_sl_points * point;
    const double candidate = buy ? price - offset : price + offset;
    // Example: a buy at ask 1.10012, bid 1.10000, point 0.00001 and 100 points puts the stop at
    // 1.09912. It passes when 1.10000 - 1.09912 = 0.00088 is at least the core's minimum level
    // distance. A stop must lie beyond the bid for a buy and beyond the ask for a sell.
    const bool beyond = buy ? candidate < bid && bid - candidate >= tolerance
                            : candidate > ask && candidate - ask >= tolerance;
    if (!(usable(point) && usable(candidate) && quote && beyond)) {
      return ActionRejected{
          fmt::format("ConfiguredStopDistanceRejected: {} points is not a valid stop distance here",
                      auto_sl_points)};
    }
    sl = rounded(state, candidate);
  }

  // A target too close to the market is dropped rather than refusing the order.
  double tp = 0;
  if (auto_tp_points > 0 && usable(point)) {
    const double offset = auto_tp_points * point;
    const double candidate = buy ? price + offset : price - offset;
    const bool beyond = buy ? candidate > bid && candidate - bid >= tolerance
                            : candidate < ask && ask - candidate >= tolerance;
    if (usable(candidate) && quote && beyond) tp = rounded(state, candidate);
  }

  // Lot mode takes the value as the lots; other modes need the stop and size from it at the market
  // entry.
  double lots = value;
  if (mode != SizingMode::Lots) {
    if (!(sl > 0)) return refused(kStopLossRequired);
    lots = size_at(state, mode, value, price, sl).final_lots;
  }
  // A lot count of zero or less, whether given or sized, refuses the order.
  if (lots <= 0) return refused("MinLotViolation");
  // The tick rounding may have moved a level too near the market.
  if (auto kind = level_refusal(instrument, side, bid, ask, {sl, tp})) {
    return protection_refused(*kind);
  }
  const auto opened = core::broker_open_order(state.account, {.symbol = instrument.symbol,
                                                              .side = core::side_of(side),
                                                              .volume = lots,
                                                              .price = price,
                                                              .stop_loss = sl,
                                                              .take_profit = tp,
                                                              .seconds = seconds_of(sim_time_msc),
                                                              .time_msc = sim_time_msc,
                                                              .bid = bid,
                                                              .ask = ask});
  // No staging is ended here, since none was armed on this path.
  if (!opened) return refused_with("[BrokerRejected: ", opened.error(), "]");
  return ActionAccepted{*opened, price};
}

// Recomputes the staged figures after the stop or take-profit of `ticket` moved. It does nothing
// without a matching staging or with no usable entry.
void refresh_staged_figures(EngineState& state, std::uint64_t ticket, bool is_sl, double price) {
  if (!staged_order_matches(state, ticket)) return;
  CommittedStagingSnapshot& s = *state.staged_order;
  const double entry = staged_entry(state, s);
  if (!usable(entry)) return;
  double stop = 0;
  if (is_sl) {
    // A stop move rounds the price and re-sizes, and an invalid price counts as no stop. A
    // take-profit move keeps the lots and reads the stop from its leg or the snapshot.
    stop = std::isfinite(price) && price >= 0 ? rounded(state, price) : 0.0;
    const core::PositionSizing sizing = size_at(state, s.sizing_mode, s.sizing_val, entry, stop);
    s.sl_price = stop;
    take_sizing(s, sizing);
  } else {
    stop = leg(state, ticket, true).value_or(s.sl_price);
  }
  // Only the take-profit leg counts here: with no leg, or a zero or invalid one, the staged
  // take-profit becomes 0 and the reward is cleared.
  const std::optional<double> tp_leg = leg(state, ticket, false);
  const double tp = tp_leg && usable(*tp_leg) ? *tp_leg : 0.0;
  const Reward reward =
      tp > 0 ? reward_of(state, s.order_type, entry, stop, tp, s.calculated_lots) : Reward{};
  s.tp_price = tp;
  s.reward_cash = reward.cash;
  s.rr_ratio = reward.rr;
}

}  // namespace velmora::engine
