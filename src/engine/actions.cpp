#include "engine/actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/frames.hpp"
#include "engine/pointer_levels.hpp"
#include "engine/publish.hpp"
#include "engine/replay_clock.hpp"
#include "engine/rewind.hpp"
#include "engine/staging.hpp"

namespace velmora::engine {

namespace core = zelk::core;
namespace act = domain::actions;
using domain::IntentOutcome;
using domain::PlaybackState;
using domain::SimAction;

namespace {

constexpr std::size_t kIndexArmOrderStaging = 4;
constexpr std::size_t kIndexCancelPointerLevels = 21;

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
  if (account.positions.empty() || !(state.bid > 0) || !(state.ask > 0)) return;
  core::broker_stop_out(account,
                        {.bid = state.bid,
                         .ask = state.ask,
                         .seconds = static_cast<std::uint32_t>(sim_time_msc / 1000),
                         .time_msc = sim_time_msc},
                        kStopOutLevel);
}

// Chart reports still queued when a confirmation arrives: the confirmation must see every drag
// the chart reported before it.
bool take_waiting_reports(EngineState& state) {
  bool changed = false;
  for (std::size_t i = 0; i < kConfirmReportDrain; ++i) {
    auto report = state.pointer_reports.try_receive();
    if (!report) break;
    state.last_chart_report = *report;
    changed |= report_pointer_price(state, chart_pointer_key(report->ticket, report->is_sl),
                                    report->price, state.sim_time_msc);
  }
  return changed;
}

ActionResult set_playback_state(EngineState& state, PlaybackState value) {
  switch (value) {
    case PlaybackState::Stopped:
    case PlaybackState::Paused:
      state.playback_state = value;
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

}  // namespace

std::string unbuilt_action_reason(const SimAction& action) {
  return fmt::format("ActionNotAvailable: {}", domain::action_name(action));
}

void admit_intent(EngineState& state, std::int64_t sim_time_msc, std::uint64_t client_request_id,
                  domain::IntentOrigin origin, SimAction action) {
  state.engine_intent_seq += 1;
  state.last_admitted_seq = state.engine_intent_seq;
  (void)state.timeline.timeline_note_time(sim_time_msc, state.market_event_seq,
                                          state.engine_intent_seq, client_request_id,
                                          static_cast<std::uint8_t>(origin), std::move(action));
}

std::optional<std::string> challenge_gate(const EngineState& state, const SimAction& action) {
  if (!challenge_gates(state)) return std::nullopt;
  const bool verdict = state.challenge->state.status != domain::ChallengeStatus::Active;
  const std::size_t index = action.index();
  if (std::holds_alternative<act::StepBackward>(action)) {
    return verdict ? "ChallengeEnded" : "ChallengeRewindLocked";
  }
  const bool gated = std::holds_alternative<act::SetPlaybackState>(action) ||
                     std::holds_alternative<act::StepReplay>(action) ||
                     (index >= kIndexArmOrderStaging && index <= kIndexCancelPointerLevels);
  if (verdict && gated) return "ChallengeEnded";
  return std::nullopt;
}

ActionResult apply_sim_action(EngineState& state, const SimAction& action,
                              std::int64_t sim_time_msc) {
  if (auto refused = challenge_gate(state, action)) return ActionRejected{std::move(*refused)};
  if (const auto* a = std::get_if<act::SetPlaybackState>(&action)) {
    return set_playback_state(state, a->value);
  }
  if (const auto* a = std::get_if<act::SetSpeedMultiplier>(&action)) {
    state.speed_multiplier = a->value == 0 ? 1 : std::min(a->value, kMaxSpeed);
    return ActionApplied{};
  }
  // A step reaches here only when the journal is re-applied: the clock itself is not moved.
  if (const auto* a = std::get_if<act::StepReplay>(&action)) {
    if (a->auto_pause) state.playback_state = PlaybackState::Paused;
    return ActionApplied{};
  }
  if (const auto* a = std::get_if<act::StepBackward>(&action)) {
    if (a->auto_pause) state.playback_state = PlaybackState::Paused;
    return ActionApplied{};
  }
  if (std::holds_alternative<act::ConcludeSession>(action)) {
    engine_pause_bookkeeping(state);
    return ActionApplied{};
  }
  if (is_staging_action(action)) return apply_staging_action(state, action, sim_time_msc);
  return apply_unbuilt_action(state, action, sim_time_msc);
}

ActionResult apply_unbuilt_action(EngineState&, const SimAction& action, std::int64_t) {
  return ActionRejected{unbuilt_action_reason(action)};
}

bool execute_sim_action(EngineState& state, EngineRequest request) {
  const domain::SimIntent& intent = request.intent;
  bool changed = false;
  if (std::holds_alternative<act::ConfirmPointerLevels>(intent.action)) {
    changed = take_waiting_reports(state);
  }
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
    return false;
  }

  ActionResult result = apply_sim_action(state, intent.action, now);
  stop_out_check(state, now);
  if (const auto* refused = std::get_if<ActionRejected>(&result)) {
    reply(state, request, domain::outcomes::Rejected{refused->reason}, state.domain_revision);
    return changed;
  }
  admit_intent(state, now, intent.client_request_id, intent.origin, intent.action);
  reply(state, request, outcome_of(result), state.domain_revision + 1);
  return true;
}

}  // namespace velmora::engine
