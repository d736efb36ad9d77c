#include "engine/engine_loop.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "common/runtime.hpp"
#include "common/select.hpp"
#include "common/timer.hpp"
#include "engine/actions.hpp"
#include "engine/bar_emitter.hpp"
#include "engine/frames.hpp"
#include "engine/pointer_levels.hpp"
#include "engine/replay_clock.hpp"
#include "engine/rewind.hpp"
#include "engine/slow_log.hpp"
#include "engine/terminal_keys.hpp"
#include "link/terminal_input.hpp"
#include "protocol/terminal_input.hpp"

namespace velmora::engine {

namespace {

using domain::PlaybackState;
using protocol::TerminalInputKind;

constexpr std::string_view kPointerReportLabel = "chart_report_pointer_price";
constexpr std::string_view kBarSubscriptionLabel = "set_bar_subscription";
constexpr std::string_view kBarStartLabel = "bar_start_read";
constexpr std::uint64_t kPlayAnchorLeadMs = 16;  // the first advance covers one pacing period

struct ListLengths {
  std::size_t positions = 0;
  std::size_t orders = 0;
  std::size_t deals = 0;
  bool operator==(const ListLengths&) const = default;
};

ListLengths list_lengths(const EngineState& state) {
  return {state.account.positions.size(), state.account.pending_orders.size(),
          state.account.deals.size()};
}

void announce_slow_log() {
  if (const auto path = engine_slow_log_path()) {
    (void)open_engine_slow_log(*path);
    fmt::print(stderr, "[EngineLoop] S0.4 slow-turn probe log: {}\n", path->string());
  } else {
    fmt::print(stderr, "[EngineLoop] S0.4 slow-turn probe log path unavailable\n");
  }
}

// The session's working set while the loop runs: the state, how passes are published and
// probed, and the pacing timer.
class EngineLoop {
 public:
  EngineLoop(EngineState state, LoopContext context)
      : state_(std::move(state)),
        context_(std::move(context)),
        pacing_(context_.pacing_period),
        generation_at_start_(engine_generation()) {}

  EngineState& state() { return state_; }
  common::Interval& pacing() { return pacing_; }
  bool superseded() const { return engine_generation() != generation_at_start_; }

  // Loop head: a changed bar subscription gets one update at once, carrying the forming bar of
  // the new timeframe (the change forgot the cursor, so no closed bars).
  void follow_bar_subscription() {
    const std::uint64_t changes = bar_subscription_changes();
    if (changes == subscription_seen_) return;
    if (current_bar_subscription()) {
      // The new bar's start may be looked for in the archive here.
      timed_bar_update(true, kBarSubscriptionLabel);
    }
    subscription_seen_ = changes;
  }

  // Loop head: the archive read a live bar's start waited for has finished, so the update it
  // held back goes out now, also while the replay stands still.
  void follow_bar_start() {
    if (!bar_start_ready(state_) || superseded()) return;
    timed_bar_update(false, kBarStartLabel);
  }

  // A bar update in a pass of its own for the slow-pass log.
  void timed_bar_update(bool force, std::string_view label) {
    const auto started = state_.clocks.monotonic();
    emit_bar_update(state_, context_.publish.emit, true, force, last_bar_emit_ms_);
    StallPass pass;
    pass.source = PassSource::Ingress;
    pass.label = label;
    pass.timings.other_ms = ms_since(started);
    probe(pass);
  }

  // Arm 2a: up to 256 requests in one pass, published once.
  void serve_requests(EngineRequest first) {
    const auto started = state_.clocks.monotonic();
    const std::string_view label = domain::action_name(first.intent.action);
    const ListLengths lengths_before = list_lengths(state_);

    // A pause and a play drained in one pass still start the clock: each request is looked at
    // on its own, not the pass's first and last state.
    bool play_started = false;
    const auto execute = [&](EngineRequest request) {
      const bool was_playing = state_.playback_state == PlaybackState::Playing;
      const bool changed = execute_sim_action(state_, std::move(request));
      if (!was_playing && state_.playback_state == PlaybackState::Playing) play_started = true;
      return changed;
    };
    bool changed = execute(std::move(first));
    for (std::size_t i = 1; i < kRequestDrain; ++i) {
      auto more = state_.requests.try_receive();
      if (!more) break;
      changed |= execute(std::move(*more));
    }
    changed |= sync_drag_candidate(state_);
    if (changed || list_lengths(state_) != lengths_before) {
      request_autosave(state_);
      capture_engine_frame(state_);
      changed = true;
    }
    const double execute_ms = ms_since(started);

    if (play_started && state_.playback_state == PlaybackState::Playing) {
      // Start the clock in this pass instead of waiting for the next tick.
      const std::uint64_t now = state_.clocks.wall_u64();
      state_.wall_anchor_msc = now > kPlayAnchorLeadMs ? now - kPlayAnchorLeadMs : 0;
      changed |= advance_replay_clock(state_, now);
      pacing_.reset();
    }
    finish_pass(PassSource::Ingress, label, changed, true, execute_ms);
  }

  // Arm 2b: a copy of the newest frame; nothing is published after a query.
  void serve_query(StateQueryReply reply) {
    const auto started = state_.clocks.monotonic();
    std::optional<EngineFrame> answer;
    if (!state_.frames.empty()) answer = clone_state_frame(state_.frames.newest());
    (void)reply.send(std::move(answer));  // an asker that went away is not an error
    StallPass pass;
    pass.source = PassSource::StateQuery;
    pass.execute_ms = ms_since(started);
    probe(pass);
  }

  // Arm 2c: a chart drag, recorded as a stop-loss or take-profit leg.
  void serve_pointer_report(const ChartPointerPriceReport& report) {
    const auto started = state_.clocks.monotonic();
    state_.last_chart_report = report;
    const bool changed = report_pointer_price(
        state_, chart_pointer_key(report.ticket, report.is_sl), report.price, state_.sim_time_msc);
    if (changed) capture_engine_frame(state_);
    finish_pass(PassSource::Ingress, kPointerReportLabel, changed, true, ms_since(started));
  }

  // Arm 3: everything the terminal sent, one record at a time.
  void serve_terminal() {
    const auto started = state_.clocks.monotonic();
    std::uint64_t count = 0;
    bool changed = false;
    while (auto input = link::terminal_input_queue().pop_front()) {
      ++count;
      changed |= handle_terminal_input(*input);
    }
    const bool drag_applied = sync_drag_candidate(state_);
    changed |= drag_applied;
    if (changed) capture_engine_frame(state_);
    const double execute_ms = ms_since(started);
    PublishTimings timings;
    publish_engine_state(state_, context_.publish, generation_at_start_, bookkeeping_, changed,
                         true, timings);
    StallPass pass;
    pass.source = PassSource::Terminal;
    pass.changed = changed;
    pass.execute_ms = execute_ms;
    pass.timings = timings;
    pass.drained_inputs = count;
    pass.drag_applied = drag_applied;
    probe(pass);
    if (count > kDrainStallInputs || execute_ms > kDrainStallMs) {
      append_engine_slow_log(fmt::format("[stall] ts={} drain inputs={} ms={:.3f} drag_applied={}",
                                         state_.clocks.wall_u64(), count, execute_ms,
                                         drag_applied));
    }
  }

  // Arm 4: the pacing tick.
  void serve_pacing() {
    const std::uint64_t now = state_.clocks.wall_u64();
    const auto started = state_.clocks.monotonic();
    const bool changed = advance_replay_clock(state_, now);
    finish_pass(PassSource::Pacing, std::nullopt, changed, false, ms_since(started));
  }

 private:
  double ms_since(common::Clock::time_point start) const {
    return std::chrono::duration<double, std::milli>(state_.clocks.monotonic() - start).count();
  }

  // After request, pointer-report and pacing passes: publish, then the chart's live bar.
  void finish_pass(PassSource source, std::optional<std::string_view> label, bool changed,
                   bool force, double execute_ms) {
    PublishTimings timings;
    publish_engine_state(state_, context_.publish, generation_at_start_, bookkeeping_, changed,
                         force, timings);
    // The bar cells are process-wide: once a newer session runs they are its own.
    if (!superseded()) {
      // Counted with the publish step's other work, so a slow bar update shows in the log.
      const auto started = state_.clocks.monotonic();
      emit_bar_update(state_, context_.publish.emit, changed, force, last_bar_emit_ms_);
      timings.other_ms += ms_since(started);
    }
    StallPass pass;
    pass.source = source;
    pass.label = label;
    pass.changed = changed;
    pass.execute_ms = execute_ms;
    pass.timings = timings;
    probe(pass);
  }

  void probe(StallPass pass) {
    pass.counters = std::exchange(state_.pass_counters, PassCounters{});
    const StallSizes sizes{.journal_entries = state_.timeline.journal().size(),
                           .forks = state_.timeline.forks().size(),
                           .lineage_depth = state_.timeline.timelines().size(),
                           .keyframes = state_.keyframes.size(),
                           .ring_frames = state_.frames.size()};
    log_engine_stall(probe_, pass, sizes, state_.clocks.wall_u64());
  }

  bool handle_terminal_input(const protocol::TerminalInput& input) {
    switch (static_cast<TerminalInputKind>(input.kind)) {
      case TerminalInputKind::PointerPrice: {
        const bool a = sync_drag_candidate(state_);
        const auto key = static_cast<std::uint64_t>(input.time);
        state_.active_pointer = {
            .key = key,
            .price = input.value,
            .leg = input.flag == 1 ? PointerLegKind::StopLoss : PointerLegKind::TakeProfit};
        const bool b = report_pointer_price(state_, key, input.value, state_.sim_time_msc);
        return a || b || sync_drag_candidate(state_);
      }
      case TerminalInputKind::PointerGone:
        state_.active_pointer.leg = PointerLegKind::None;
        state_.last_drag_candidate.leg = PointerLegKind::None;
        return sync_drag_candidate(state_);
      case TerminalInputKind::Key:
        return handle_key(input.code, input.value);
    }
    return false;  // other kinds are counted and otherwise ignored
  }

  // A key's action counts like an intent without a client: admitted and journaled as the
  // terminal's. Refusals are dropped without a word.
  bool handle_key(std::uint32_t code, double value) {
    EngineState& s = state_;
    const KeyContext context{.playback = s.playback_state,
                             .staged_target = s.staged_order
                                                  ? std::optional(s.staged_order->target_ticket)
                                                  : std::nullopt,
                             .pointer_legs = &s.pointer_legs};
    const KeyAction action = terminal_key_action(code, value, context);
    const auto origin = domain::IntentOrigin::Mt5Terminal;
    if (const auto* apply = std::get_if<KeyApply>(&action)) {
      const std::int64_t now = s.sim_time_msc;
      const ActionResult result = apply_sim_action(s, apply->action, now);
      const bool counts = apply->only_applied_counts
                              ? std::holds_alternative<ActionApplied>(result)
                              : !std::holds_alternative<ActionRejected>(result);
      if (!counts) return false;
      admit_intent(s, now, 0, origin, apply->journal);
      return true;
    }
    if (const auto* back = std::get_if<KeyStepBack>(&action)) {
      const std::int64_t before = s.sim_time_msc;
      if (!rewind_engine(s, back->step_seconds, true)) return false;
      admit_intent(
          s, before, 0, origin,
          domain::actions::StepBackward{.step_seconds = back->step_seconds, .auto_pause = true});
      return true;
    }
    if (const auto* forward = std::get_if<KeyStepForward>(&action)) {
      const auto moved = step_replay_forward(s, forward->step_seconds, true);
      if (!moved) return false;
      admit_intent(
          s, *moved, 0, origin,
          domain::actions::StepReplay{.step_seconds = forward->step_seconds, .auto_pause = true});
      return true;
    }
    return false;
  }

  EngineState state_;
  LoopContext context_;
  common::Interval pacing_;
  const std::uint64_t generation_at_start_;
  PublishBookkeeping bookkeeping_;
  ProbeState probe_;
  std::uint64_t subscription_seen_ = 0;  // the subscription change count acted on last
  std::int64_t last_bar_emit_ms_ = 0;    // wall time of the last "sim://bar-update" sent
};

}  // namespace

common::Task<void> run_engine_loop(EngineState state, LoopContext context,
                                   std::shared_ptr<EngineHandle> handle,
                                   common::WatchReceiver<bool> stop) {
  std::optional<EngineLoop> loop;
  loop.emplace(std::move(state), std::move(context));
  announce_slow_log();
  EngineState& s = loop->state();
  common::Notify& wake = link::engine_wake();
  common::Select select;
  common::Notify& bar_start_wake = *s.bar_start.wake;
  select.add(stop, s.requests, s.state_queries, s.pointer_reports, wake, bar_start_wake);
  bool queries_open = true;
  bool reports_open = true;

  for (;;) {
    if (loop->superseded()) break;  // a newer session has started
    loop->follow_bar_subscription();
    if (bar_start_wake.try_acquire()) loop->follow_bar_start();
    if (stop.has_changed()) {
      if (stop.get_and_update()) break;
      continue;
    }
    // The stop signal's sender is gone without a stop: nobody can stop this loop any more, and
    // waiting on the dead signal would spin. The session is over.
    if (stop.is_closed()) break;

    auto request = s.requests.try_receive();
    if (request) {
      loop->serve_requests(std::move(*request));
      continue;
    }
    if (request.error() == common::ReceiveFailure::Closed) break;  // no producer left
    if (queries_open) {
      auto query = s.state_queries.try_receive();
      if (query) {
        loop->serve_query(std::move(*query));
        continue;
      }
      queries_open = query.error() != common::ReceiveFailure::Closed;
    }
    if (reports_open) {
      auto report = s.pointer_reports.try_receive();
      if (report) {
        loop->serve_pointer_report(*report);
        continue;
      }
      reports_open = report.error() != common::ReceiveFailure::Closed;
    }
    if (wake.try_acquire()) {
      loop->serve_terminal();
      continue;
    }
    if (loop->pacing().try_tick()) {
      loop->serve_pacing();
      continue;
    }
    co_await select.wait_until(loop->pacing().deadline());
  }

  // The chart's live bars end with the session.
  apply_bar_subscription(std::nullopt);
  store_bar_emitter_state(false, 0);
  // New askers are refused at once from here on; those already queued hear "EngineDropped".
  s.requests.close();
  s.state_queries.close();
  s.pointer_reports.close();
  // Off the task: wait for the checkpoint writer to confirm what it was handed.
  auto flush = [] { return flush_engine_on_exit(); };
  (void)co_await common::run_blocking(std::move(flush));
  // Dropping the state closes the engine's queues: waiting askers hear "EngineDropped" or get
  // no frame, and the relay task ends.
  loop.reset();
  handle.reset();
}

}  // namespace velmora::engine
