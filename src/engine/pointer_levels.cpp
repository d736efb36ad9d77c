/*
 * Keeps the chart pointer's working levels, the legs, per ticket and side, and turns them into
 * stop modifications. Chart reports and drag candidates go through report_pointer_price, which
 * records a leg and, on committing stages, routes the price into staging actions;
 * seed_modification_leg starts a leg from the position's level or a derived one.
 * confirm_pointer_levels applies either the recorded legs or typed levels through
 * broker_modify_stops, and cancel_pointer_levels drops them. Refusals leave a numeric code derived
 * from the reason text, and the projections price risk and reward with legs overriding stored
 * stops.
 */
#include "engine/pointer_levels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/replay_clock.hpp"
#include "engine/staging.hpp"
#include "zelk_core/money.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {

namespace core = zelk::core;
namespace act = domain::actions;

namespace {

bool usable(double v) {
  // NaN, infinities, zero and negatives all count as unusable prices.
  return std::isfinite(v) && v > 0;
}

std::optional<double> usable_level(std::optional<double> v) {
  if (v && usable(*v)) return v;
  return std::nullopt;
}

std::optional<double> leg_of(const PointerLegs& legs, std::uint64_t ticket, bool is_sl) {
  const auto it = legs.find({ticket, is_sl});
  if (it == legs.end()) return std::nullopt;
  return it->second;
}

const domain::VirtualPosition* find_position(const EngineState& state, std::uint64_t ticket) {
  // The pointer points into the account's positions and is only valid until they change.
  const auto& positions = state.account.positions;
  const auto it = std::find_if(positions.begin(), positions.end(),
                               [&](const auto& p) { return p.ticket == ticket; });
  return it == positions.end() ? nullptr : &*it;
}

core::LevelKind level_kind(bool is_sl) {
  return is_sl ? core::LevelKind::StopLoss : core::LevelKind::TakeProfit;
}

// A refusal of ConfirmPointerLevels: the windows and the terminal learn why from the code.
ActionRejected refuse_confirmation(EngineState& state, std::string reason) {
  // The code is set before returning, so the next frame carries it.
  set_refusal_code_from_reason(state, reason);
  return ActionRejected{std::move(reason)};
}

// Applies the ticket's pointer legs, the stop-loss leg first.
ActionResult confirm_legs(EngineState& state, std::uint64_t ticket) {
  const auto sl_leg = leg_of(state.pointer_legs, ticket, true);
  const auto tp_leg = leg_of(state.pointer_legs, ticket, false);
  if (!sl_leg && !tp_leg) return ActionRejected{"NoPointerPriceReported"};
  const domain::VirtualPosition* position = find_position(state, ticket);
  if (!position) return ActionRejected{"PositionNotFound"};
  const core::ConversionContext& instrument = instrument_of(state);
  // A side without a leg keeps the position's current level, 0 meaning none.
  double sl = position->sl.value_or(0);
  double tp = position->tp.value_or(0);
  double last = 0;
  // The stop-loss leg is checked first; any invalid or policy-refused leg refuses the whole
  // confirmation before the broker is touched, and the legs stay for another try.
  for (const bool is_sl : {true, false}) {
    const auto leg = is_sl ? sl_leg : tp_leg;
    if (!leg) continue;
    if (!usable(*leg)) return refuse_confirmation(state, "InvalidPrice");
    const double p = core::round_to_tick(instrument, *leg);
    // A sliver of a price rounds to 0, which would remove the level instead of setting it.
    if (!usable(p)) return refuse_confirmation(state, "InvalidPrice");
    const auto checked =
        core::check_stop_level(instrument, {.side = core::side_of(position->pos_type),
                                            .kind = level_kind(is_sl),
                                            .bid = state.bid,
                                            .ask = state.ask,
                                            .level = p});
    if (!checked) {
      return refuse_confirmation(state, fmt::format("ProtectionPolicyRejected: {}",
                                                    core::broker_error_name(checked.error())));
    }
    (is_sl ? sl : tp) = p;
    // With both legs present the loop ends on the take-profit, so that is the price reported as
    // accepted.
    last = p;
  }
  const auto modified = core::broker_modify_stops(
      state.account,
      {.ticket = ticket, .stop_loss = sl, .take_profit = tp, .bid = state.bid, .ask = state.ask});
  if (!modified) {
    return refuse_confirmation(
        state, fmt::format("[BrokerRejected: {}]", core::broker_error_name(modified.error())));
  }
  // Only after the broker accepts are the refusal code cleared and the applied legs erased.
  state.modification_refusal_code = 0;
  if (sl_leg) state.pointer_legs.erase({ticket, true});
  if (tp_leg) state.pointer_legs.erase({ticket, false});
  state.active_pointer.leg = PointerLegKind::None;
  return ActionAccepted{ticket, last};
}

// A typed level: absent keeps the current one, exactly 0 removes it, a positive finite price is
// rounded to the tick. Anything else is refused rather than read as a removal: a mistyped
// level must never silently take a protective stop away.
std::optional<double> typed_level(const core::ConversionContext& instrument,
                                  std::optional<double> typed, std::optional<double> current) {
  // Examples: absent with current 1.1 gives 1.1; absent with no current gives 0; 0 gives 0; -1 or
  // NaN gives nullopt.
  if (!typed) return current.value_or(0);
  if (*typed == 0) return 0.0;
  if (!usable(*typed)) return std::nullopt;
  const double p = core::round_to_tick(instrument, *typed);
  if (!usable(p)) return std::nullopt;
  return p;
}

// Applies typed levels; the pointer legs stay.
ActionResult confirm_typed(EngineState& state, const act::ConfirmPointerLevels& action) {
  const domain::VirtualPosition* position = find_position(state, action.ticket);
  if (!position) return ActionRejected{"PositionNotFound"};
  const core::ConversionContext& instrument = instrument_of(state);
  const auto sl = typed_level(instrument, action.confirmed_sl, position->sl);
  const auto tp = typed_level(instrument, action.confirmed_tp, position->tp);
  // One invalid side refuses both, so nothing is half applied.
  if (!sl || !tp) return refuse_confirmation(state, "InvalidPrice");
  const auto modified = core::broker_modify_stops(state.account, {.ticket = action.ticket,
                                                                  .stop_loss = *sl,
                                                                  .take_profit = *tp,
                                                                  .bid = state.bid,
                                                                  .ask = state.ask});
  if (!modified) {
    return refuse_confirmation(
        state, fmt::format("[BrokerRejected: {}]", core::broker_error_name(modified.error())));
  }
  state.modification_refusal_code = 0;
  state.active_pointer.leg = PointerLegKind::None;
  return ActionAccepted{action.ticket, 0.0};
}

// What a ticket names, in this order: an open position, a pending order, the staged order.
std::optional<TicketFigures> collect_ticket_figures(const EngineState& state,
                                                    std::uint64_t ticket) {
  const core::BrokerAccount& account = state.account;
  // Positions are searched before pending orders and the staged order, so a ticket found as a
  // position takes that position's figures.
  for (const auto& p : account.positions) {
    if (p.ticket != ticket) continue;
    const bool buy = p.pos_type == domain::VirtualOrderType::Buy;
    return TicketFigures{.ticket = ticket,
                         .side = p.pos_type,
                         .entry = p.open_price,
                         .volume = p.volume,
                         .stop = p.sl,
                         .take = p.tp,
                         .valuation = buy ? state.bid : state.ask};
  }
  for (const auto& o : account.pending_orders) {
    if (o.ticket != ticket) continue;
    return TicketFigures{.ticket = ticket,
                         .side = o.order_type,
                         .entry = o.trigger_price,
                         .volume = o.volume,
                         .stop = o.sl,
                         .take = o.tp,
                         .valuation = o.trigger_price};
  }
  if (state.staged_order && state.staged_order->target_ticket == ticket) {
    const auto& s = *state.staged_order;
    const bool buy = s.order_type == domain::VirtualOrderType::Buy;
    // A staged market order has no trigger, so its entry is the price it would fill at: ask for a
    // buy, bid for a sell.
    const double entry = s.pending_kind ? s.trigger_price : (buy ? state.ask : state.bid);
    return TicketFigures{.ticket = ticket,
                         .side = s.order_type,
                         .entry = entry,
                         .volume = s.calculated_lots,
                         .stop = usable_level(s.sl_price),
                         .take = usable_level(s.tp_price),
                         .valuation = entry};
  }
  return std::nullopt;
}

double money_at(const EngineState& state, const TicketFigures& f, std::optional<double> level) {
  // Absent, non-positive or NaN levels, and a failed profit calculation, all give 0; a stop on the
  // losing side gives a negative amount.
  if (!level || !(*level > 0)) return 0;
  const auto profit = core::position_profit(instrument_of(state), core::side_of(f.side), f.entry,
                                            *level, f.volume, f.valuation);
  return profit ? *profit : 0;
}

std::optional<double> pips_of(std::optional<double> level, double entry, double direction,
                              double pip) {
  if (!level || !std::isfinite(*level) || !(pip > 0)) return std::nullopt;
  // Signed in the trade's direction: a buy at 1.1000 with a level at 1.0950 and a pip of 0.0001
  // gives -50, a sell gives +50; a non-positive pip gives nullopt.
  return (*level - entry) * direction / pip;
}

}  // namespace

domain::ProtectionProjection project_ticket_protection(const EngineState& state,
                                                       const TicketFigures& f) {
  const core::ConversionContext& instrument = instrument_of(state);
  const double direction = f.side == domain::VirtualOrderType::Buy ? 1.0 : -1.0;
  const double pip = symbol_point_size(instrument.symbol, instrument.digits, instrument.point);
  domain::ProtectionProjection out;
  out.ticket = f.ticket;
  out.entry_price = f.entry;
  out.sl_price = f.stop;
  out.tp_price = f.take;
  out.risk_cash = money_at(state, f, f.stop);
  out.reward_cash = money_at(state, f, f.take);
  // Only when both amounts are nonzero: risk -50 and reward 100 give a ratio of 2.
  if (out.risk_cash != 0 && out.reward_cash != 0) {
    out.rr_ratio = std::fabs(out.reward_cash / out.risk_cash);
  }
  const double balance = state.account.figures.balance;
  // Example: risk -50 on a balance of 10'000 gives 0.5; a balance of 0 or less gives 0.
  out.risk_pct = balance > 0 ? std::fabs(out.risk_cash) / balance * 100.0 : 0.0;
  out.sl_pips = pips_of(f.stop, f.entry, direction, pip);
  out.tp_pips = pips_of(f.take, f.entry, direction, pip);
  return out;
}

std::vector<domain::ProtectionProjection> build_protection_projections(const EngineState& state) {
  std::set<std::uint64_t> tickets;
  // The set gives one projection per ticket, ascending, even when both legs exist.
  for (const auto& [key, price] : state.pointer_legs) tickets.insert(key.first);
  std::vector<domain::ProtectionProjection> out;
  for (std::uint64_t t : tickets) {
    auto figures = collect_ticket_figures(state, t);
    if (!figures) continue;
    // Leg prices override the ticket's stored levels, so the projection shows the dragged lines.
    if (const auto sl = leg_of(state.pointer_legs, t, true)) figures->stop = sl;
    if (const auto tp = leg_of(state.pointer_legs, t, false)) figures->take = tp;
    // Checked after the figures are built, since a staged market order's entry comes from the
    // quote and may still be 0.
    if (!usable(figures->entry) || !usable(figures->volume)) continue;
    out.push_back(project_ticket_protection(state, *figures));
  }
  return out;
}

bool pointer_ticket_exists(const EngineState& state, std::uint64_t ticket) {
  // Ticket 0 matches any staged order, so legs keyed to 0 survive as long as something is staged.
  if (state.staged_order && (ticket == 0 || state.staged_order->target_ticket == ticket)) {
    return true;
  }
  if (find_position(state, ticket)) return true;
  const auto& orders = state.account.pending_orders;
  return std::any_of(orders.begin(), orders.end(),
                     [&](const auto& o) { return o.ticket == ticket; });
}

void prune_pointer_legs(EngineState& state) {
  std::erase_if(state.pointer_legs,
                [&](const auto& leg) { return !pointer_ticket_exists(state, leg.first.first); });
}

bool report_pointer_price(EngineState& state, std::uint64_t key, double price,
                          std::int64_t sim_time_msc) {
  // A non-finite price is dropped before anything is recorded or pruned.
  if (!std::isfinite(price)) return false;
  const PointerKey k = split_pointer_key(key);
  // Pruned first so legs of tickets that vanished since the last report do not linger.
  prune_pointer_legs(state);
  // Stages 1 and 3 commit to staging, stage 2 only records, and the record-and-refresh stage also
  // refreshes the staged figures.
  const bool commits = k.stage == 1 || k.stage == 3;
  // A committed price the staging refuses is not answered to anyone: the terminal's display
  // list is sent again so the dragged line returns to its old price.
  auto commit = [&](domain::SimAction action) {
    if (std::holds_alternative<ActionRejected>(apply_sim_action(state, action, sim_time_msc))) {
      state.display_refresh_pending = 1;
      state.display_refresh_ticket = k.ticket;
    }
  };
  if (k.leg == kLegStopLoss || k.leg == kLegTakeProfit) {
    const bool is_sl = k.leg == kLegStopLoss;
    // The leg is recorded and its ticket made active before the stage is looked at, so even an
    // unknown stage, which answers false, leaves the leg behind.
    state.pointer_legs[{k.ticket, is_sl}] = price;
    state.active_pointer_ticket = k.ticket;
    if (commits) {
      if (is_sl) {
        commit(domain::actions::UpdateStagedPrice{.target_ticket = k.ticket, .price = price});
      } else {
        commit(domain::actions::UpdateStagedTakeProfit{.target_ticket = k.ticket, .price = price});
      }
      // True even when the staging refused the commit; the refusal shows only through the display
      // refresh.
      return true;
    }
    if (k.stage == 2) return true;
    if (k.stage == kStageRecordAndRefresh) {
      if (state.staged_order && state.staged_order->target_ticket == k.ticket) {
        refresh_staged_figures(state, k.ticket, is_sl, price);
      }
      return true;
    }
    return false;
  }
  if (commits) {
    // Only the trigger leg commits among the other legs, and it is never recorded in the pointer
    // legs.
    if (k.leg != kLegTrigger) return false;
    commit(domain::actions::UpdateStagedPendingPrice{.target_ticket = k.ticket, .price = price});
    return true;
  }
  if (k.stage == kStageRecordAndRefresh) {
    if (state.staged_order && state.staged_order->target_ticket == k.ticket) {
      // The trigger price is refreshed as a non-stop-loss leg.
      refresh_staged_figures(state, k.ticket, false, price);
    }
    return true;
  }
  return false;
}

bool sync_drag_candidate(EngineState& state) {
  const std::optional<DragCandidate> candidate = state.drag_candidate.get_and_update();
  // A withdrawn candidate clears the recorded one, and answers true only when an active pointer
  // was actually cleared, so repeated empty values report no change.
  if (!candidate) {
    if (!state.last_drag_candidate.present()) return false;
    state.last_drag_candidate.leg = PointerLegKind::None;
    if (!state.active_pointer.present()) return false;
    state.active_pointer.leg = PointerLegKind::None;
    return true;
  }
  // A non-finite proposed price leaves both pointers unchanged.
  if (!std::isfinite(candidate->proposed_price)) return false;
  const ActivePointer pointer{
      .key = chart_pointer_key(candidate->target_ticket, candidate->is_sl),
      .price = candidate->proposed_price,
      .leg = candidate->is_sl ? PointerLegKind::StopLoss : PointerLegKind::TakeProfit};
  state.last_drag_candidate = pointer;
  state.active_pointer = pointer;
  // The candidate is routed like a chart report under the key built from its ticket and side.
  return report_pointer_price(state, pointer.key, pointer.price, state.sim_time_msc);
}

std::int32_t refusal_code_of(std::string_view reason) {
  // Substring tests in a fixed order, first match wins: "InvalidPrice" gives 4, a reason naming
  // both TooClose and Frozen gives 1, and "PositionNotFound" falls through to 9.
  const auto has = [&](std::string_view part) { return reason.find(part) != reason.npos; };
  if (has("TooClose")) return 1;
  if (has("InvalidSide")) return 2;
  if (has("Frozen")) return 3;
  if (has("InvalidPrice") || has("InvalidTriggerPrice")) return 4;
  if (has("NoIntent")) return 5;
  return 9;
}

void set_refusal_code_from_reason(EngineState& state, std::string_view reason) {
  state.modification_refusal_code = refusal_code_of(reason);
}

ActionResult seed_modification_leg(EngineState& state, const act::SeedModificationLeg& action) {
  const domain::VirtualPosition* position = find_position(state, action.ticket);
  if (!position) return ActionRejected{"PositionNotFound"};
  const std::optional<double> current = action.is_sl ? position->sl : position->tp;
  double level = 0;
  // An existing usable level becomes the leg unchanged; only a missing one is derived.
  if (current && usable(*current)) {
    level = *current;
  } else {
    const bool buy = position->pos_type == domain::VirtualOrderType::Buy;
    // Without a usable open price the entry falls back to the current ask for a buy or bid for a
    // sell.
    const double entry =
        usable(position->open_price) ? position->open_price : (buy ? state.ask : state.bid);
    // A seeded take-profit keeps the reward multiple of the stop the position already has.
    const double stop = !action.is_sl && position->sl && usable(*position->sl) ? *position->sl : 0;
    const auto seeded = core::stop_price_from_distance(
        instrument_of(state), {.side = core::side_of(position->pos_type),
                               .kind = level_kind(action.is_sl),
                               .bid = state.bid,
                               .ask = state.ask,
                               .entry = entry,
                               .stop_loss = stop,
                               .take_profit_multiple = state.default_reward_multiple});
    if (!seeded) {
      return ActionRejected{
          fmt::format("ProtectionPolicyRejected: {}", core::broker_error_name(seeded.error()))};
    }
    level = *seeded;
  }
  // Overwrites any leg already recorded for this ticket and side.
  state.pointer_legs[{action.ticket, action.is_sl}] = level;
  state.active_pointer_ticket = action.ticket;
  return ActionAccepted{action.ticket, level};
}

ActionResult confirm_pointer_levels(EngineState& state, const act::ConfirmPointerLevels& action) {
  // With neither level typed the recorded legs are applied; any typed level takes the typed path,
  // which leaves the legs in place.
  if (!action.confirmed_sl && !action.confirmed_tp) return confirm_legs(state, action.ticket);
  return confirm_typed(state, action);
}

ActionResult cancel_pointer_levels(EngineState& state, const act::CancelPointerLevels& action) {
  // Neither the ticket's existence nor any legs are required; the cancel is always accepted and
  // clears the refusal code.
  state.pointer_legs.erase({action.ticket, true});
  state.pointer_legs.erase({action.ticket, false});
  state.active_pointer.leg = PointerLegKind::None;
  state.modification_refusal_code = 0;
  return ActionAccepted{action.ticket, 0.0};
}

}  // namespace velmora::engine
