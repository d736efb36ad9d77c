/*
 * Builds a session's engine and starts it. build_engine makes each queue and watch, gives the
 * receiving ends to the EngineState the loop will own and the sending ends to an EngineHandle, and
 * pushes a first frame built from the start parameters. When a checkpoint frame is given,
 * resume_from then overrides the clock, account, ticket counter and challenge from it and captures
 * a further frame. start_engine_actor retires the previous handle, installs the new one, emits the
 * first frame and spawns the relay and loop tasks, each holding the handle.
 */
#include "engine/engine_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "archive/tick_source.hpp"
#include "common/runtime.hpp"
#include "engine/frames.hpp"
#include "engine/replay_clock.hpp"
#include "engine/requests.hpp"
#include "link/link_cells.hpp"
#include "zelk_core/risk_analytics.hpp"

namespace velmora::engine {

namespace core = zelk::core;

namespace {

// Non-finite or non-positive prices become 0, e.g. NaN or -1.5 gives 0.0 while 1.1 stays 1.1.
double sanitised(double price) {
  return std::isfinite(price) && price > 0 ? price : 0.0;
}

// A fresh session's frame: timeline 1, stopped at speed 1, tick cursor 0, ticket counter at
// kFirstTicket; bid and ask keep their defaults when there is no first quote, and are raw, not
// sanitised.
EngineFrame initial_frame_of(const EngineStart& start, core::BrokerAccount& account,
                             const std::string& persistent_id, std::int64_t wall_msc) {
  const core::ConversionContext& instrument = account.instrument;
  EngineFrame f;
  f.session_id = start.engine_session_id;
  f.timeline_id = 1;
  f.sim_time_msc = start.start_msc;
  f.tick_cursor = 0;
  if (start.first_quote) {
    f.bid = start.first_quote->bid;
    f.ask = start.first_quote->ask;
  }
  f.playback_state = domain::PlaybackState::Stopped;
  f.speed_multiplier = 1;
  f.account = account.figures;
  f.positions = core::positions_snapshot(account);
  f.deals = core::deals_snapshot(account);
  f.next_ticket_seq = core::kFirstTicket;
  f.engine_intent_seq = 0;
  f.domain_revision = 1;
  f.causality = {.timeline_id = 1,
                 .intent_sim_time_msc = start.start_msc,
                 .market_event_seq_at_admission = 0,
                 .engine_intent_seq = 0};
  f.performance_stats = core::trade_statistics(account.figures, {});
  f.persistent_session_id = persistent_id;
  f.session_start_msc = start.start_msc;
  f.captured_wall_msc = wall_msc;
  f.symbol = instrument.symbol;
  f.digits = instrument.digits;
  f.pip_size = symbol_point_size(instrument.symbol, instrument.digits, instrument.point);
  f.schema_version = domain::kStateFrameSchemaVersion;
  f.deal_net_pnl = core::deal_net_pnl_list(account);
  return f;
}

void resume_from(EngineState& state, const EngineFrame& frame,
                 std::optional<core::AttachedChallenge> launch_challenge) {
  core::BrokerAccount& account = state.account;
  core::broker_restore(account, frame.account, frame.positions, frame.deals.items(),
                       frame.sim_time_msc);
  core::restore_pending_orders(account, frame.pending_orders);
  // A fill rejection from before the restore is not carried into the resumed session.
  account.last_fill_rejection.reset();
  // Above every restored ticket (positions, deals and pending orders), at least 1,000,001, and
  // never below the saved counter: a ticket the saved session handed out to an order it then
  // cancelled is not handed out again.
  std::uint64_t highest = std::max<std::uint64_t>(
      account.next_ticket == 0 ? 0 : account.next_ticket - 1, core::kFirstTicket - 1);
  // Only pending orders are scanned here. E.g. a restored counter of 1,000,050 gives 1,000,049; an
  // order ticket 1,000,060 raises it, so the counter becomes 1,000,061, and a saved
  // next_ticket_seq of 1,000,070 would still win.
  for (const auto& o : account.pending_orders) highest = std::max(highest, o.ticket);
  // The guard keeps the increment from wrapping to 0 at the maximum.
  account.next_ticket = highest == UINT64_MAX ? highest : highest + 1;
  account.next_ticket = std::max(account.next_ticket, frame.next_ticket_seq);

  // Pending orders alone do not mark the session as active.
  if (!frame.positions.empty() || !frame.deals.empty()) state.session_has_activity = true;
  state.sim_time_msc = frame.sim_time_msc;
  if (!frame.persistent_session_id.empty())
    state.persistent_session_id = frame.persistent_session_id;
  // A saved start of 0 falls back to the checkpoint's own clock.
  state.session_start_msc =
      frame.session_start_msc > 0 ? frame.session_start_msc : frame.sim_time_msc;
  // Everything up to the checkpoint's clock was applied before it was saved: the replay goes on
  // from there, and older ticks are never applied again.
  state.resume_floor_msc = frame.sim_time_msc;
  state.last_tick_msc = frame.sim_time_msc;

  // The launch challenge survives only when the checkpoint has no challenge block; a block that
  // fails to rebuild leaves no challenge at all, not the launch one.
  state.challenge = std::move(launch_challenge);
  if (frame.challenge) {
    auto rebuilt = core::challenge_rule_set_of(*frame.challenge);
    if (rebuilt) {
      state.challenge = std::move(*rebuilt);
    } else {
      fmt::print(stderr,
                 "[EngineActor] checkpoint challenge block could not be restored: {}; continuing "
                 "without one\n",
                 challenge_restore_error_text(rebuilt.error()));
      state.challenge.reset();
    }
  }
  state.initial_frame = clone_state_frame(frame);
  // A rewind to the session's start takes the counter from its first frame: the one worked out
  // above, not a saved one that lags the checkpoint's own tickets.
  state.initial_frame.next_ticket_seq = account.next_ticket;
  // Captured after every restored field is set, so this frame sits on top of the fresh one
  // build_engine pushed and reflects the checkpoint.
  capture_engine_frame(state);
}

}  // namespace

// Double braces escape fmt's braces: kind UnknownVersion, id "a", version 3 gives UnknownVersion {
// id: "a", version: 3 }. Every other kind is reported as UnknownRuleSet.
std::string challenge_restore_error_text(const core::ChallengeRuleSetError& error) {
  if (error.kind == core::ChallengeRuleSetErrorKind::UnknownVersion) {
    return fmt::format("UnknownVersion {{ id: \"{}\", version: {} }}", error.id, error.version);
  }
  return fmt::format("UnknownRuleSet(\"{}\")", error.id);
}

EngineParts build_engine(EngineStart start, EngineClocks clocks) {
  // A table passed in is shared as is; otherwise one is loaded for this session.
  core::SharedFxRateTable table =
      start.fx_table ? start.fx_table : core::shared_fx_rate_table(core::FxLoadEnvironment{});
  auto refresher = core::fx_daily_refresher_new(table, start.instrument);

  // Bounded queues sized by their slot constants; the drag watch starts empty and the stop watch
  // at false.
  auto [request_tx, request_rx] = common::make_channel<EngineRequest>(kRequestQueueSlots);
  auto [drag_tx, drag_rx] = common::make_watch<std::optional<DragCandidate>>(std::nullopt);
  auto [pointer_tx, pointer_rx] = common::make_channel<ChartPointerPriceReport>(kPointerQueueSlots);
  auto [prefetch_tx, prefetch_rx] = common::make_channel<PrefetchChunk>(kPrefetchQueueSlots);
  auto [purge_tx, purge_rx] = common::make_channel<std::uint64_t>(kPurgeQueueSlots);
  auto [query_tx, query_rx] = common::make_channel<StateQueryReply>(kStateQuerySlots);
  auto [stop_tx, stop_rx] = common::make_watch<bool>(false);

  // A leverage of 0 or below becomes 1.
  const std::uint32_t leverage =
      start.leverage > 0 ? static_cast<std::uint32_t>(start.leverage) : 1;
  core::BrokerAccount account(start.instrument, start.starting_balance, leverage);

  const double raw_bid = start.first_quote ? start.first_quote->bid : 0.0;
  const double raw_ask = start.first_quote ? start.first_quote->ask : 0.0;

  std::string persistent_id =
      start.persistent_session_id.empty() ? make_session_id() : start.persistent_session_id;

  EngineState state(std::move(account), std::move(clocks));
  // A fresh session's challenge is in its first frame; a resumed one takes the checkpoint's below.
  if (!start.checkpoint_frame) state.challenge = std::move(start.challenge);
  EngineFrame initial = initial_frame_of(start, state.account, persistent_id, state.clocks.wall());
  if (state.challenge) initial.challenge = state.challenge->state;
  // The ring gets a copy and initial_frame keeps the original, so a state query has an answer from
  // the first pass.
  state.frames.ring_push(clone_state_frame(initial));
  state.initial_frame = std::move(initial);

  auto cells = std::make_shared<PrefetchCells>();
  cells->prefetch_done.store(true);
  cells->published_sim_time.store(start.start_msc);
  state.cells = cells;
  state.tick_buffer.reserve(kTickBufferInitial);

  state.engine_session_id = start.engine_session_id;
  // Without a terminal session id the engine session id is used.
  state.terminal_session_id = start.terminal_session_id.value_or(start.engine_session_id);
  state.persistent_session_id = std::move(persistent_id);
  state.sim_time_msc = start.start_msc;
  state.session_start_msc = start.start_msc;
  state.bid = raw_bid;
  state.ask = raw_ask;
  // bid and ask keep the raw quote while the last valid pair holds the sanitised one; a last tick
  // time exists only with a first quote.
  state.last_valid_bid = sanitised(raw_bid);
  state.last_valid_ask = sanitised(raw_ask);
  state.last_tick_msc = start.first_quote ? start.start_msc : 0;

  state.requests = std::move(request_rx);
  state.pointer_reports = std::move(pointer_rx);
  state.prefetch = std::move(prefetch_rx);
  state.state_queries = std::move(query_rx);
  state.drag_candidate = std::move(drag_rx);
  // The engine keeps the purge sending end; its receiver goes to the handle behind an asynchronous
  // lock.
  state.purge_targets = std::move(purge_tx);

  auto purge_end = std::make_shared<PurgeTargetEnd>();
  purge_end->receiver = std::move(purge_rx);
  auto handle =
      std::make_shared<EngineHandle>(EngineHandle::Ends{.requests = std::move(request_tx),
                                                        .drag_candidate = std::move(drag_tx),
                                                        .pointer_reports = std::move(pointer_tx),
                                                        .prefetch = std::move(prefetch_tx),
                                                        .purge_targets = std::move(purge_end),
                                                        .state_queries = std::move(query_tx),
                                                        .cells = cells,
                                                        .stop = std::move(stop_tx)},
                                     start.mode, start.engine_session_id);

  // Stable, so events at the same time keep their given order; the revision bump marks the list as
  // new.
  std::stable_sort(start.calendar_events.begin(), start.calendar_events.end(),
                   [](const domain::SessionCalendarEvent& a,
                      const domain::SessionCalendarEvent& b) { return a.time_msc < b.time_msc; });
  state.calendar = std::move(start.calendar_events);
  state.calendar_list_revision += 1;

  state.account.fx_refresher = std::move(refresher);
  if (start.archive) state.tick_source = archive::make_tick_source(*start.archive);
  // An end at or before the start leaves the replay end unset.
  if (start.end_msc > start.start_msc) state.replay_end_msc = start.end_msc;
  // Run last, so the checkpoint overrides the clock, session start and last tick set above.
  if (start.checkpoint_frame)
    resume_from(state, *start.checkpoint_frame, std::move(start.challenge));
  return EngineParts{std::move(state), std::move(handle), std::move(stop_rx)};
}

std::shared_ptr<EngineHandle> start_engine_actor(EngineStart start, EngineServices services) {
  // A new session starts with a fresh terminal mirror and without the previous engine.
  link::deals_snapshot_revision().store(0);
  take_engine_handle();

  const SessionMode mode = start.mode;
  EngineParts parts = build_engine(std::move(start), std::move(services.clocks));
  // Installed before the tasks are spawned, and the first frame is emitted before the loop
  // publishes anything.
  install_engine_handles(parts.handle);
  emit_domain_update(services.emit, parts.state.frames.newest());

  LoopContext context{.publish = {.emit = std::move(services.emit),
                                  .mode = mode,
                                  .terminal = std::move(services.terminal)},
                      .pacing_period = services.pacing_period};
  // The relay and the loop each hold a reference, so the queues stay open until both let go.
  common::spawn(run_engine_relay(parts.handle));
  common::spawn(run_engine_loop(std::move(parts.state), std::move(context), parts.handle,
                                std::move(parts.stop)));
  return parts.handle;
}

}  // namespace velmora::engine
