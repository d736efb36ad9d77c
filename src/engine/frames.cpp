/*
 * Supplies the injectable clocks, the de-duplicating pushes for keyframes and checkpoint requests,
 * and the frame capture that ends every changed pass. capture_engine_frame first prunes pointer
 * legs of vanished tickets, then raises the domain revision and copies identity, clock, market,
 * account snapshots, staging and pointer records into one EngineFrame pushed into the frame ring.
 * build_position_metrics, build_pointer_legs and active_pointer_ticket_of build the frame's lists
 * and the ticket it marks, reading the state without changing it.
 */
#include "engine/frames.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/pointer_levels.hpp"
#include "engine/replay_clock.hpp"

namespace velmora::engine {

namespace core = zelk::core;

// The wall clock is system time in milliseconds since 1970; the monotonic clock is common::Clock,
// which the stopwatches and budgets read.
EngineClocks EngineClocks::system() {
  return {.wall_msc =
              [] {
                return static_cast<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
              },
          .monotonic = [] { return common::Clock::now(); }};
}

std::uint64_t EngineClocks::wall_u64() const {
  // A wall time before 1970 clamps to 0, so -5 becomes 0 and 1'000 stays 1'000.
  const std::int64_t now = wall();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

bool push_keyframe(KeyframeStore& store, Keyframe keyframe) {
  // Scans from the newest keyframe back over the whole store; a match on both timeline and
  // applied-tick count leaves the store unchanged and answers false.
  for (std::size_t i = store.size(); i-- > 0;) {
    const Keyframe& k = store[i];
    if (k.timeline_id == keyframe.timeline_id && k.applied_ticks == keyframe.applied_ticks) {
      return false;
    }
  }
  store.ring_push(std::move(keyframe));
  return true;
}

void queue_checkpoint_request(std::vector<CheckpointRequest>& queue, CheckpointRequest request) {
  // A linear search is enough: the queue holds at most one automatic request and one per distinct
  // name, so a second automatic request in a row is dropped while "a" after it is appended.
  if (std::find(queue.begin(), queue.end(), request) != queue.end()) return;
  queue.push_back(std::move(request));
}

std::vector<domain::ProtectionProjection> build_position_metrics(const EngineState& state) {
  std::vector<domain::VirtualPosition> positions = core::positions_snapshot(state.account);
  // Sorting by ticket gives the frame a stable order whatever order the account keeps its
  // positions in.
  std::sort(positions.begin(), positions.end(),
            [](const auto& a, const auto& b) { return a.ticket < b.ticket; });
  std::vector<domain::ProtectionProjection> out;
  out.reserve(positions.size());
  for (const auto& p : positions) {
    // NaN, infinite, zero or negative open prices and volumes are skipped rather than projected.
    if (!(std::isfinite(p.open_price) && p.open_price > 0 && std::isfinite(p.volume) &&
          p.volume > 0)) {
      continue;
    }
    const bool buy = p.pos_type == domain::VirtualOrderType::Buy;
    out.push_back(project_ticket_protection(state, {.ticket = p.ticket,
                                                    .side = p.pos_type,
                                                    .entry = p.open_price,
                                                    .volume = p.volume,
                                                    .stop = p.sl,
                                                    .take = p.tp,
                                                    .valuation = buy ? state.bid : state.ask}));
  }
  return out;
}

std::vector<domain::PointerLeg> build_pointer_legs(const PointerLegs& legs) {
  std::vector<domain::PointerLeg> out;
  out.reserve(legs.size());
  // The map already iterates ticket ascending with the take-profit leg (false) first, so no sort
  // is needed.
  for (const auto& [key, price] : legs) {
    out.push_back({.ticket = key.first, .is_sl = key.second, .price = price});
  }
  return out;
}

std::uint64_t active_pointer_ticket_of(const EngineState& state) {
  const PointerLegs& legs = state.pointer_legs;
  if (legs.empty()) return 0;
  const std::uint64_t active = state.active_pointer_ticket;
  // Example: legs {(5,TP),(9,SL)} with active ticket 7: 7 has no leg, so the largest key's ticket,
  // 9, is answered.
  if (legs.contains({active, false}) || legs.contains({active, true})) return active;
  return legs.rbegin()->first.first;
}

void capture_engine_frame(EngineState& state) {
  // Every change reaches the windows through here: legs of closed, filled or cancelled tickets
  // (by an action, a stop-loss, a stop-out) go before anyone sees them.
  prune_pointer_legs(state);
  // Raised before the copy so the frame carries the new revision.
  state.domain_revision += 1;
  core::BrokerAccount& account = state.account;
  const core::ConversionContext& instrument = instrument_of(state);
  EngineFrame f;
  f.session_id = state.engine_session_id;
  f.timeline_id = state.timeline.current();
  f.sim_time_msc = state.sim_time_msc;
  f.tick_cursor = state.market_event_seq;
  f.bid = state.bid;
  f.ask = state.ask;
  f.playback_state = state.playback_state;
  f.speed_multiplier = state.speed_multiplier;
  f.account = account.figures;
  f.positions = core::positions_snapshot(account);
  f.deals = core::deals_snapshot(account);
  f.next_ticket_seq = account.next_ticket;
  f.committed_staging = state.staged_order;
  f.modification_refusal_code = state.modification_refusal_code;
  // The frame's intent sequence is the last admitted one, while the causality block below carries
  // the engine's own intent counter.
  f.engine_intent_seq = state.last_admitted_seq;
  f.domain_revision = state.domain_revision;
  f.causality = {.timeline_id = state.timeline.current(),
                 .intent_sim_time_msc = state.sim_time_msc,
                 .market_event_seq_at_admission = state.market_event_seq,
                 .engine_intent_seq = state.engine_intent_seq};
  f.pending_orders = core::pending_orders_snapshot(account);
  f.performance_stats = core::performance_stats_cached(account);
  f.protection_projections = build_protection_projections(state);
  f.position_metrics = build_position_metrics(state);
  f.active_pointer_ticket = active_pointer_ticket_of(state);
  f.pointer_legs = build_pointer_legs(state.pointer_legs);
  f.pending_fill_rejection = account.last_fill_rejection;
  f.persistent_session_id = state.persistent_session_id;
  f.session_start_msc = state.session_start_msc;
  // Read through the injected clock, so tests can fix the capture time.
  f.captured_wall_msc = state.clocks.wall();
  f.symbol = instrument.symbol;
  f.digits = instrument.digits;
  f.pip_size = symbol_point_size(instrument.symbol, instrument.digits, instrument.point);
  if (state.challenge) f.challenge = state.challenge->state;
  f.schema_version = domain::kStateFrameSchemaVersion;
  f.deal_net_pnl = core::deal_net_pnl_list(account);
  // At the ring's limit the oldest frame is dropped to make room.
  state.frames.ring_push(std::move(f));
}

}  // namespace velmora::engine
