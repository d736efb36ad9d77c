/*
 * Applies the simulation intents that reach the engine and answers each one. execute_sim_action
 * checks the target session, then handles forward and backward steps (which move the clock first),
 * the end of a session, and every other action through apply_sim_action, which puts the challenge
 * gate in front and sends each action either to the staging module or to one of the apply_one
 * overloads here. After an action is applied the stop-out check runs on the current quotes. Only
 * an accepted intent is admitted into the timeline with a new sequence number, and its reply names
 * the revision after the next one. All work is on the shared EngineState of the engine's thread.
 */
#include "engine/actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/text.hpp"
#include "engine/frames.hpp"
#include "engine/pointer_levels.hpp"
#include "engine/publish.hpp"
#include "engine/replay_clock.hpp"
#include "engine/rewind.hpp"
#include "engine/staging.hpp"
#include "zelk_core/orders.hpp"
#include "zelk_core/sizing.hpp"

namespace velmora::engine {

namespace core = zelk::core;
namespace act = domain::actions;
using domain::IntentOutcome;
using domain::PlaybackState;
using domain::SimAction;

namespace {

// Positions of alternatives in the SimAction variant, compared with action.index(): the gate
// covers every alternative from the first through the second, so reordering SimAction changes
// which actions are gated.
constexpr std::size_t kIndexArmOrderStaging = 4;
constexpr std::size_t kIndexCancelPointerLevels = 21;
constexpr std::string_view kAutoCheckpointName = "auto_checkpoint";
// Instrument limits where the catalogue gives none.
constexpr double kDefaultVolumeStep = 0.01;
constexpr double kDefaultVolumeMin = 0.01;
constexpr double kDefaultVolumeMax = 100.0;

// The actions order staging handles (the staging module answers for them).
template <class A>
constexpr bool kStagingAction =
    std::is_same_v<A, act::ArmOrderStaging> || std::is_same_v<A, act::UpdateStagedPrice> ||
    std::is_same_v<A, act::UpdateStagedTakeProfit> || std::is_same_v<A, act::ConfirmStagedOrder> ||
    std::is_same_v<A, act::CancelStaging> || std::is_same_v<A, act::ArmPendingOrderStaging> ||
    std::is_same_v<A, act::ArmPendingOrderModification> ||
    std::is_same_v<A, act::SeedStagedOrderLeg> || std::is_same_v<A, act::UpdateStagedPendingPrice>;

// Finite and above zero; NaN, infinities, zero and negatives all fail.
bool usable(double v) {
  return std::isfinite(v) && v > 0;
}

double or_default(double v, double fallback) {
  return usable(v) ? v : fallback;
}

// Whole seconds of a simulated time, as the broker rows keep them.
std::uint32_t seconds_of(std::int64_t sim_time_msc) {
  // Integer division truncates toward zero, then the clamp maps a negative result to 0 and caps at
  // the 32-bit maximum: -1500 ms gives -1, stored as 0; 12345 ms gives 12.
  const std::int64_t s = sim_time_msc / 1000;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(s, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Where a position closes: the bid for a buy, the ask for a sell.
double price_by_side(const EngineState& state, domain::VirtualOrderType side) {
  // Anything that is not Buy takes the ask.
  return side == domain::VirtualOrderType::Buy ? state.bid : state.ask;
}

// A copy, so that a broker operation may change the list while the caller reads it.
std::optional<domain::VirtualPosition> find_position(const EngineState& state,
                                                     std::uint64_t ticket) {
  for (const auto& p : state.account.positions) {
    if (p.ticket == ticket) return p;
  }
  return std::nullopt;
}

// ActionApplied, the only alternative without its own outcome, answers as accepted with ticket 0
// and price 0.
IntentOutcome outcome_of(const ActionResult& result) {
  return std::visit(
      [](const auto& r) -> IntentOutcome {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ActionAccepted>) {
          return domain::outcomes::Accepted{r.ticket, r.price};
        } else if constexpr (std::is_same_v<R, ActionStaged>) {
          return domain::outcomes::Staged{r.intent_id, r.proposed_price, r.calculated_lots};
        } else if constexpr (std::is_same_v<R, ActionRejected>) {
          return domain::outcomes::Rejected{r.reason};
        } else {
          return domain::outcomes::Accepted{0, 0.0};
        }
      },
      result);
}

// `resulting_revision` is passed in by the caller: the current revision for a refusal, the next
// one for an accepted action.
void reply(EngineState& state, EngineRequest& request, IntentOutcome outcome,
           std::uint64_t resulting_revision) {
  domain::SimIntentResult result;
  result.engine_intent_seq = state.engine_intent_seq;
  result.client_request_id = request.intent.client_request_id;
  result.origin = request.intent.origin;
  result.session_id = state.engine_session_id;
  result.resulting_revision = resulting_revision;
  result.outcome = std::move(outcome);
  (void)request.reply.send(std::move(result));  // a gone asker leaves the action applied
}

void stop_out_check(EngineState& state, std::int64_t sim_time_msc) {
  core::BrokerAccount& account = state.account;
  // Skipped with no open positions or without positive quotes; the `!(x > 0)` form also skips NaN
  // quotes.
  if (account.positions.empty() || !(state.bid > 0) || !(state.ask > 0)) return;
  core::broker_stop_out(account,
                        {.bid = state.bid,
                         .ask = state.ask,
                         .seconds = seconds_of(sim_time_msc),
                         .time_msc = sim_time_msc},
                        kStopOutLevel);
}

// Chart reports still queued when a confirmation arrives: the confirmation must see every drag
// the chart reported before it.
bool take_waiting_reports(EngineState& state) {
  bool changed = false;
  // At most kConfirmReportDrain reports are taken, so a chart that keeps reporting cannot hold the
  // confirmation forever; the result tells whether any pointer price moved.
  for (std::size_t i = 0; i < kConfirmReportDrain; ++i) {
    auto report = state.pointer_reports.try_receive();
    if (!report) break;
    state.last_chart_report = *report;
    changed |= report_pointer_price(state, chart_pointer_key(report->ticket, report->is_sl),
                                    report->price, state.sim_time_msc);
  }
  return changed;
}

// Stopped and Paused are stored as they come; any other value starts playback.
ActionResult apply_one(EngineState& state, const act::SetPlaybackState& a, std::int64_t) {
  switch (a.value) {
    case PlaybackState::Stopped:
    case PlaybackState::Paused:
      state.playback_state = a.value;
      engine_pause_bookkeeping(state);
      break;
    default:
      // The next advance only sets the anchor: no simulated time passes for the pause.
      state.playback_state = PlaybackState::Playing;
      state.wall_anchor_msc = 0;
      break;
  }
  return ActionApplied{};
}

ActionResult apply_one(EngineState& state, const act::SetSpeedMultiplier& a, std::int64_t) {
  // Zero becomes 1 and anything above kMaxSpeed is capped at it.
  state.speed_multiplier = a.value == 0 ? 1 : std::min(a.value, kMaxSpeed);
  return ActionApplied{};
}

// A step reaches here only when the journal is re-applied: the clock itself is not moved.
ActionResult apply_one(EngineState& state, const act::StepReplay& a, std::int64_t) {
  if (a.auto_pause) state.playback_state = PlaybackState::Paused;
  return ActionApplied{};
}
ActionResult apply_one(EngineState& state, const act::StepBackward& a, std::int64_t) {
  if (a.auto_pause) state.playback_state = PlaybackState::Paused;
  return ActionApplied{};
}

ActionResult apply_one(EngineState& state, const act::CancelPendingOrder& a, std::int64_t) {
  // A staged order may be the edit of this very order; only an order that is clearly another
  // one may go while something is staged.
  if (state.staged_order) {
    // Refused while staged when either ticket is 0 or both match: with target 12, cancelling 12 is
    // refused and cancelling 13 goes ahead.
    const std::uint64_t target = state.staged_order->target_ticket;
    if (a.ticket == 0 || target == 0 || a.ticket == target) {
      return ActionRejected{"PendingOrderModificationArmed"};
    }
  }
  if (!core::broker_cancel_pending(state.account, a.ticket)) {
    return ActionRejected{"PendingOrderNotFound"};
  }
  return ActionAccepted{a.ticket, 0.0};
}

ActionResult apply_one(EngineState& state, const act::ClearPositionStop& a, std::int64_t) {
  const auto position = find_position(state, a.ticket);
  if (!position) return ActionRejected{"PositionNotFound"};
  // Only the chosen leg is cleared; the other keeps its value, and a leg the position lacks stays
  // 0.
  const double sl = a.is_sl ? 0.0 : position->sl.value_or(0);
  const double tp = a.is_sl ? position->tp.value_or(0) : 0.0;
  const auto modified = core::broker_modify_stops(
      state.account,
      {.ticket = a.ticket, .stop_loss = sl, .take_profit = tp, .bid = state.bid, .ask = state.ask});
  if (!modified) {
    return ActionRejected{
        fmt::format("[ClearStopRejected: {}]", core::broker_error_name(modified.error()))};
  }
  // The pointer leg of the cleared stop is forgotten only after the broker accepted the change.
  state.pointer_legs.erase({a.ticket, a.is_sl});
  return ActionAccepted{a.ticket, 0.0};
}

ActionResult apply_one(EngineState& state, const act::SetPositionBreakEven& a, std::int64_t) {
  const auto position = find_position(state, a.ticket);
  if (!position) return ActionRejected{"PositionNotFound"};
  // The stop loss moves to the open price and the take profit is kept as it is.
  const auto modified =
      core::broker_modify_stops(state.account, {.ticket = a.ticket,
                                                .stop_loss = position->open_price,
                                                .take_profit = position->tp.value_or(0),
                                                .bid = state.bid,
                                                .ask = state.ask});
  if (!modified) {
    return ActionRejected{
        fmt::format("[BreakEvenRejected: {}]", core::broker_error_name(modified.error()))};
  }
  return ActionAccepted{a.ticket, position->open_price};
}

ActionResult apply_one(EngineState& state, const act::ClosePositionPartialByPercent& a,
                       std::int64_t sim_time_msc) {
  // Checked before the lookup: a bad percent is the caller's error whatever the ticket.
  if (!(a.percent > 0 && a.percent < 100)) return ActionRejected{"InvalidPartialPercent"};
  const auto position = find_position(state, a.ticket);
  if (!position) return ActionRejected{"PositionNotFound"};
  const core::ConversionContext& instrument = instrument_of(state);
  // Instrument limits that are missing, zero or non-finite fall back to the defaults above.
  const double volume = core::partial_close_volume(
      {.position_volume = position->volume,
       .percent = a.percent,
       .volume_step = or_default(instrument.volume_step, kDefaultVolumeStep),
       .volume_min = or_default(instrument.volume_min, kDefaultVolumeMin),
       .volume_max = or_default(instrument.volume_max, kDefaultVolumeMax)});
  // A volume of zero, or not a number, means the percent rounds below the minimum lot.
  if (!(volume > 0)) return ActionRejected{"MinLotViolation"};
  const double price = price_by_side(state, position->pos_type);
  if (!usable(price)) return ActionRejected{"ZeroQuotePrice"};
  const auto closed =
      core::broker_partial_close(state.account, {.ticket = a.ticket,
                                                 .volume = volume,
                                                 .price = price,
                                                 .seconds = seconds_of(sim_time_msc),
                                                 .time_msc = sim_time_msc});
  if (!closed) {
    return ActionRejected{
        fmt::format("PartialFailed: {}", core::broker_error_name(closed.error()))};
  }
  return ActionAccepted{a.ticket, price};
}

ActionResult apply_one(EngineState& state, const act::ClosePositionFull& a,
                       std::int64_t sim_time_msc) {
  const auto& positions = state.account.positions;
  std::optional<domain::VirtualPosition> position;
  if (a.ticket != 0) {
    position = find_position(state, a.ticket);
  } else if (!positions.empty()) {
    position = positions.back();  // ticket 0: the newest position
  }
  if (!position) return ActionRejected{"PositionNotFound"};
  const double price = price_by_side(state, position->pos_type);
  if (!usable(price)) return ActionRejected{"ZeroQuotePrice"};
  (void)core::broker_close_position(state.account, {.ticket = position->ticket,
                                                    .price = price,
                                                    .seconds = seconds_of(sim_time_msc),
                                                    .time_msc = sim_time_msc,
                                                    .reason = domain::DealCloseReason::Manual});
  return ActionAccepted{position->ticket, price};
}

ActionResult apply_one(EngineState& state, const act::CloseBulkPositions& a,
                       std::int64_t sim_time_msc) {
  // Iterates a snapshot, so each close may change the account's list without disturbing the loop.
  for (const auto& p : core::positions_snapshot(state.account)) {
    // Mode 1 takes profitable positions, mode 2 losing ones, any other value all of them; a
    // position without a usable price is skipped without a report.
    const bool selected = a.filter_mode == 1   ? p.current_profit > 0
                          : a.filter_mode == 2 ? p.current_profit < 0
                                               : true;
    if (!selected) continue;
    const double price = price_by_side(state, p.pos_type);
    if (!usable(price)) continue;
    (void)core::broker_close_position(state.account, {.ticket = p.ticket,
                                                      .price = price,
                                                      .seconds = seconds_of(sim_time_msc),
                                                      .time_msc = sim_time_msc,
                                                      .reason = domain::DealCloseReason::Manual});
  }
  return ActionAccepted{0, 0.0};
}

ActionResult apply_one(EngineState& state, const act::SeedModificationLeg& a, std::int64_t) {
  return seed_modification_leg(state, a);
}
ActionResult apply_one(EngineState& state, const act::ConfirmPointerLevels& a, std::int64_t) {
  return confirm_pointer_levels(state, a);
}
ActionResult apply_one(EngineState& state, const act::CancelPointerLevels& a, std::int64_t) {
  return cancel_pointer_levels(state, a);
}

// The session's identity, balance and leverage are fixed when the engine starts; the intent is
// still admitted and journaled.
ActionResult apply_one(EngineState&, const act::InitializeSession&, std::int64_t) {
  return ActionApplied{};
}

ActionResult apply_one(EngineState& state, const act::ConcludeSession&, std::int64_t) {
  engine_pause_bookkeeping(state);
  return ActionApplied{};
}

// The file is written later, by the checkpoint writer after the next publish.
ActionResult apply_one(EngineState& state, const act::SaveCheckpoint& a, std::int64_t) {
  const std::string_view trimmed = common::trim(a.checkpoint_name);
  // A blank or whitespace-only name falls back to kAutoCheckpointName.
  std::string name(trimmed.empty() ? kAutoCheckpointName : trimmed);
  queue_checkpoint_request(state.checkpoint_requests, CheckpointRequest{std::move(name)});
  return ActionApplied{};
}

ActionResult apply_one(EngineState& state, const act::ContinueAsPractice&, std::int64_t) {
  // Without a challenge the action is applied with nothing to change.
  if (!state.challenge) return ActionApplied{};
  domain::ChallengeState& challenge = state.challenge->state;
  if (challenge.status == domain::ChallengeStatus::Active) {
    return ActionRejected{"ChallengeNotEnded"};
  }
  challenge.practice = true;  // the gate is off for the rest of the session
  return ActionApplied{};
}

}  // namespace

void admit_intent(EngineState& state, std::int64_t sim_time_msc, std::uint64_t client_request_id,
                  domain::IntentOrigin origin, SimAction action) {
  // The sequence number is raised before the timeline note, so the note and last_admitted_seq
  // carry the new value; the timeline's answer is ignored.
  state.engine_intent_seq += 1;
  state.last_admitted_seq = state.engine_intent_seq;
  (void)state.timeline.timeline_note_time(sim_time_msc, state.market_event_seq,
                                          state.engine_intent_seq, client_request_id,
                                          static_cast<std::uint8_t>(origin), std::move(action));
}

std::optional<std::string> challenge_gate(const EngineState& state, const SimAction& action) {
  // No refusal at all while the challenge does not gate.
  if (!challenge_gates(state)) return std::nullopt;
  const bool verdict = state.challenge->state.status != domain::ChallengeStatus::Active;
  const std::size_t index = action.index();
  // A rewind is always refused while gated: as locked during an active challenge, as ended after
  // it.
  if (std::holds_alternative<act::StepBackward>(action)) {
    return verdict ? "ChallengeEnded" : "ChallengeRewindLocked";
  }
  const bool gated = std::holds_alternative<act::SetPlaybackState>(action) ||
                     std::holds_alternative<act::StepReplay>(action) ||
                     (index >= kIndexArmOrderStaging && index <= kIndexCancelPointerLevels);
  // Playback, forward steps and the indexed range are refused only once the challenge has ended;
  // every other action passes.
  if (verdict && gated) return "ChallengeEnded";
  return std::nullopt;
}

ActionResult apply_sim_action(EngineState& state, const SimAction& action,
                              std::int64_t sim_time_msc) {
  // The gate runs before dispatch, so a refused action changes nothing in the state.
  if (auto refused = challenge_gate(state, action)) return ActionRejected{std::move(*refused)};
  return std::visit(
      [&](const auto& a) -> ActionResult {
        using A = std::decay_t<decltype(a)>;
        if constexpr (kStagingAction<A>) {
          return apply_staging_action(state, a, sim_time_msc);
        } else {
          return apply_one(state, a, sim_time_msc);
        }
      },
      action);
}

bool execute_sim_action(EngineState& state, EngineRequest request) {
  const domain::SimIntent& intent = request.intent;
  bool changed = false;
  if (std::holds_alternative<act::ConfirmPointerLevels>(intent.action)) {
    // Done before the session check, so a stale confirmation may still report a change from the
    // reports it took.
    changed = take_waiting_reports(state);
  }
  // A target session of 0 is accepted by any session.
  if (intent.target_session_id != 0 && intent.target_session_id != state.engine_session_id) {
    reply(state, request, domain::outcomes::Rejected{"StaleSession"}, state.domain_revision);
    return changed;
  }

  if (const auto* step = std::get_if<act::StepReplay>(&intent.action)) {
    auto moved = step_replay_forward(state, step->step_seconds, step->auto_pause);
    if (!moved) {
      reply(state, request, domain::outcomes::Rejected{moved.error()}, state.domain_revision);
      return changed;
    }
    // Admitted at the time the step reached, and the accepted price field carries that time as a
    // double.
    admit_intent(state, *moved, intent.client_request_id, intent.origin, intent.action);
    reply(state, request, domain::outcomes::Accepted{0, static_cast<double>(*moved)},
          state.domain_revision + 1);
    return true;
  }
  if (const auto* step = std::get_if<act::StepBackward>(&intent.action)) {
    const std::int64_t before = state.sim_time_msc;
    auto moved = rewind_engine(state, step->step_seconds, step->auto_pause);
    if (!moved) {
      reply(state, request, domain::outcomes::Rejected{moved.error()}, state.domain_revision);
      return changed;
    }
    // Admitted at the time before the rewind, while the reply carries the time the rewind reached.
    admit_intent(state, before, intent.client_request_id, intent.origin, intent.action);
    reply(state, request, domain::outcomes::Accepted{0, static_cast<double>(*moved)},
          state.domain_revision + 1);
    return true;
  }
  const std::int64_t now = state.sim_time_msc;
  if (std::holds_alternative<act::ConcludeSession>(intent.action)) {
    admit_intent(state, now, intent.client_request_id, intent.origin, intent.action);
    (void)apply_sim_action(state, intent.action, now);
    stop_out_check(state, now);
    capture_engine_frame(state);
    // The answer lets the session's teardown begin, after which this pass publishes nothing:
    // the session's last saves must be on their way before it.
    hand_over_checkpoint_requests(state);
    reply(state, request, domain::outcomes::Accepted{0, 0.0}, state.domain_revision);
    // False: nothing is published after the session has been concluded.
    return false;
  }

  ActionResult result = apply_sim_action(state, intent.action, now);
  // Runs even when the action was refused, since the quotes may already call for a stop-out.
  stop_out_check(state, now);
  if (const auto* refused = std::get_if<ActionRejected>(&result)) {
    reply(state, request, domain::outcomes::Rejected{refused->reason}, state.domain_revision);
    return changed;
  }
  // Admitted only after a successful apply, so refused intents never enter the timeline.
  admit_intent(state, now, intent.client_request_id, intent.origin, intent.action);
  reply(state, request, outcome_of(result), state.domain_revision + 1);
  return true;
}

}  // namespace velmora::engine
