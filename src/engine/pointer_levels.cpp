#include "engine/pointer_levels.hpp"

#include <cmath>
#include <set>

#include "engine/actions.hpp"
#include "engine/replay_clock.hpp"
#include "engine/staging.hpp"
#include "zelk_core/money.hpp"

namespace velmora::engine {

namespace core = zelk::core;

namespace {

bool usable(double v) {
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

// What a ticket names, in this order: an open position, a pending order, the staged order.
std::optional<TicketFigures> collect_ticket_figures(const EngineState& state,
                                                    std::uint64_t ticket) {
  const core::BrokerAccount& account = state.account;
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
  if (!level || !(*level > 0)) return 0;
  const auto profit = core::position_profit(instrument_of(state), core::side_of(f.side), f.entry,
                                            *level, f.volume, f.valuation);
  return profit ? *profit : 0;
}

std::optional<double> pips_of(std::optional<double> level, double entry, double direction,
                              double pip) {
  if (!level || !std::isfinite(*level) || !(pip > 0)) return std::nullopt;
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
  if (out.risk_cash != 0 && out.reward_cash != 0) {
    out.rr_ratio = std::fabs(out.reward_cash / out.risk_cash);
  }
  const double balance = state.account.figures.balance;
  out.risk_pct = balance > 0 ? std::fabs(out.risk_cash) / balance * 100.0 : 0.0;
  out.sl_pips = pips_of(f.stop, f.entry, direction, pip);
  out.tp_pips = pips_of(f.take, f.entry, direction, pip);
  return out;
}

std::vector<domain::ProtectionProjection> build_protection_projections(const EngineState& state) {
  std::set<std::uint64_t> tickets;
  for (const auto& [key, price] : state.pointer_legs) tickets.insert(key.first);
  std::vector<domain::ProtectionProjection> out;
  for (std::uint64_t t : tickets) {
    auto figures = collect_ticket_figures(state, t);
    if (!figures) continue;
    if (const auto sl = leg_of(state.pointer_legs, t, true)) figures->stop = sl;
    if (const auto tp = leg_of(state.pointer_legs, t, false)) figures->take = tp;
    if (!usable(figures->entry) || !usable(figures->volume)) continue;
    out.push_back(project_ticket_protection(state, *figures));
  }
  return out;
}

bool report_pointer_price(EngineState& state, std::uint64_t key, double price,
                          std::int64_t sim_time_msc) {
  const PointerKey k = split_pointer_key(key);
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
    state.pointer_legs[{k.ticket, is_sl}] = price;
    state.active_pointer_ticket = k.ticket;
    if (commits) {
      if (is_sl) {
        commit(domain::actions::UpdateStagedPrice{.target_ticket = k.ticket, .price = price});
      } else {
        commit(domain::actions::UpdateStagedTakeProfit{.target_ticket = k.ticket, .price = price});
      }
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
    if (k.leg != kLegTrigger) return false;
    commit(domain::actions::UpdateStagedPendingPrice{.target_ticket = k.ticket, .price = price});
    return true;
  }
  if (k.stage == kStageRecordAndRefresh) {
    if (state.staged_order && state.staged_order->target_ticket == k.ticket) {
      refresh_staged_figures(state, k.ticket, false, price);
    }
    return true;
  }
  return false;
}

bool sync_drag_candidate(EngineState& state) {
  const std::optional<DragCandidate> candidate = state.drag_candidate.get_and_update();
  if (!candidate) {
    if (!state.last_drag_candidate.present()) return false;
    state.last_drag_candidate.leg = PointerLegKind::None;
    if (!state.active_pointer.present()) return false;
    state.active_pointer.leg = PointerLegKind::None;
    return true;
  }
  const ActivePointer pointer{
      .key = candidate->target_ticket,
      .price = candidate->proposed_price,
      .leg = candidate->is_sl ? PointerLegKind::StopLoss : PointerLegKind::TakeProfit};
  state.last_drag_candidate = pointer;
  state.active_pointer = pointer;
  return report_pointer_price(state, pointer.key, pointer.price, state.sim_time_msc);
}

std::int32_t refusal_code_of(std::string_view reason) {
  const auto has = [&](std::string_view part) { return reason.find(part) != reason.npos; };
  if (has("TooClose")) return 1;
  if (has("InvalidSide")) return 2;
  if (has("Frozen")) return 3;
  if (has("InvalidPrice") || has("InvalidTriggerPrice")) return 4;
  if (has("NoIntent")) return 5;
  return 9;
}

}  // namespace velmora::engine
