#include "engine/publish.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/checkpoint_port.hpp"
#include "link/link_cells.hpp"

namespace velmora::engine {

namespace {

using MonotonicPoint = common::Clock::time_point;

constexpr std::int64_t kSyncGapSlowMs = 16;
constexpr std::int64_t kSyncGapMediumMs = 200;
constexpr std::int64_t kSyncGapFastMs = 250;
constexpr std::uint32_t kMediumSpeedFrom = 6;
constexpr std::uint32_t kFastSpeedFrom = 21;

struct AutosaveSource {
  std::mutex mutex;
  std::function<bool()> read;
};

AutosaveSource& autosave_source() {
  static AutosaveSource s;
  return s;
}

double ms_between(MonotonicPoint from, MonotonicPoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Wall milliseconds since `since`; a clock set back counts as 0.
std::int64_t elapsed_since(std::int64_t now, std::int64_t since) {
  return now > since ? now - since : 0;
}

// One attempt without waiting; false when the sender is missing, closed or full.
template <class T>
bool offer(common::Sender<T>* sender, T value) {
  return sender != nullptr && sender->try_send(std::move(value)).has_value();
}

std::int64_t saturating_offset(std::int64_t t, std::int64_t by) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t, by, &out)) {
    return by > 0 ? std::numeric_limits<std::int64_t>::max()
                  : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The calendar window around a clock, found by binary searches over the time-sorted rows: the
// list revision, the row count, and the positions of the window's first row (time >= clock - 7
// days), of its first upcoming row (time > clock) and of its end (time > clock + 7 days).
//
// Positions rather than counts: a rewind by days can bring as many rows into the window as it
// takes out, and as many released ones, and the list must still be rebuilt, or the windows would
// keep showing figures the clock has not reached.
std::array<std::uint64_t, 5> calendar_window_key(const EngineState& state, std::int64_t now) {
  const auto& rows = state.calendar;
  const auto position = [&rows](auto before) {
    return static_cast<std::uint64_t>(std::partition_point(rows.begin(), rows.end(), before) -
                                      rows.begin());
  };
  const std::int64_t from = saturating_offset(now, -kCalendarWindowMs);
  const std::int64_t to = saturating_offset(now, kCalendarWindowMs);
  return {state.calendar_list_revision, rows.size(),
          position([from](const auto& r) { return r.time_msc < from; }),
          position([now](const auto& r) { return r.time_msc <= now; }),
          position([to](const auto& r) { return r.time_msc <= to; })};
}

class PublishStep {
 public:
  PublishStep(EngineState& state, const PublishContext& context, std::uint64_t generation,
              PublishBookkeeping& bookkeeping, PublishTimings& timings)
      : state_(state),
        context_(context),
        generation_(generation),
        book_(bookkeeping),
        timings_(timings) {}

  void domain_update(bool changed, bool force) {
    if (!changed) return;
    const std::int64_t now = state_.clocks.wall();
    if (!force && elapsed_since(now, book_.last_domain_update_ms) <= kDomainUpdateGapMs) return;
    // Whatever was skipped is not kept back: the next event carries what is newest then.
    const MonotonicPoint started = state_.clocks.monotonic();
    emit_domain_update(context_.emit, state_.frames.newest());
    timings_.ui_ms += ms_between(started, state_.clocks.monotonic());
    book_.last_domain_update_ms = now;
  }

  // The terminal session id: the state's, or the link's when the state has none.
  std::uint64_t terminal_session_id() const {
    return state_.terminal_session_id != 0 ? state_.terminal_session_id : link::active_session_id();
  }

  void terminal_outputs(const TerminalSenders& senders, std::uint64_t session_id, bool force,
                        bool refresh_display) {
    const EngineFrame& frame = state_.frames.newest();
    reset_gates_when_needed(session_id, frame.sim_time_msc);
    time_sync(senders, session_id, frame, force);
    positions(senders, session_id, frame);
    deals(senders, frame);
    display_list(senders, session_id, frame, refresh_display);
  }

  void calendar(const TerminalSenders* senders) {
    const std::int64_t now = state_.sim_time_msc;
    const std::array<std::uint64_t, 5> window = calendar_window_key(state_, now);
    if (window != state_.last_calendar_window) {
      state_.last_calendar_window = window;
      state_.calendar_snapshot_revision += 1;
      // The rows come out masked at the clock (an event after it carries no actual figure), so
      // the terminal's snapshot, the published list and the windows' event all take them as
      // they are: masking them again at the same clock would change nothing.
      std::vector<domain::ChartCalendarEvent> rows =
          domain::format_released_event_label(state_.calendar, now);
      if (senders != nullptr) {  // chart mode has no terminal to tell
        book_.calendar_snapshot = calendar_snapshot(rows, now, state_.engine_session_id,
                                                    state_.calendar_snapshot_revision);
        book_.calendar_offer_pending = true;
      }
      std::string payload;
      const bool changed = calendar_list_changed(book_.calendar_fingerprint, rows);
      if (changed) payload = domain::chart_calendar_events_json(rows);
      (void)store_session_calendar_events_if(generation_, std::move(rows));
      if (changed && context_.emit) context_.emit(kCalendarUpdateEvent, std::move(payload));
    }
    if (senders == nullptr || !book_.calendar_offer_pending || !book_.calendar_snapshot) return;
    // A snapshot that does not fit is offered again by later publishes until one is taken or
    // a newer one replaces it: the terminal must not keep an old window for simulated days.
    if (offer(senders->calendar, *book_.calendar_snapshot)) book_.calendar_offer_pending = false;
  }

 private:
  void reset_list_gates() {
    book_.positions_gate.reset();
    book_.display_gate.reset();
    book_.deals_gate = kDealsResend;
  }

  void reset_gates_when_needed(std::uint64_t session_id, std::int64_t sim_time_msc) {
    const bool connected = link::terminal_link_connected().load();
    if (session_id != book_.last_session_id || (connected && !book_.last_link_connected)) {
      // Another session or a terminal that (re)connected: it gets every list afresh, the
      // calendar window included.
      reset_list_gates();
      book_.calendar_offer_pending = book_.calendar_snapshot.has_value();
    }
    book_.last_link_connected = connected;
    book_.last_session_id = session_id;
    // The replay went back in time.
    if (sim_time_msc < book_.last_sim_time_sent) reset_list_gates();
  }

  void time_sync(const TerminalSenders& senders, std::uint64_t session_id, const EngineFrame& frame,
                 bool force) {
    if (session_id == 0 || senders.command == nullptr) return;
    if (frame.sim_time_msc == book_.last_sim_time_sent) return;
    const std::int64_t now = state_.clocks.wall();
    if (!force &&
        elapsed_since(now, book_.last_time_sync_ms) < time_sync_gap_ms(frame.speed_multiplier)) {
      return;
    }
    const bool backward = frame.sim_time_msc < book_.last_sim_time_sent;
    const protocol::PipeCommand command{
        .session_id = session_id,
        .cmd = static_cast<std::int32_t>(backward ? protocol::SimCommand::StepBackward
                                                  : protocol::SimCommand::StepForward),
        .param1 = 0.0,
        .param2 = static_cast<double>(frame.sim_time_msc)};
    const MonotonicPoint started = state_.clocks.monotonic();
    const bool sent = offer(senders.command, command);
    timings_.pipe_sync_ms += ms_between(started, state_.clocks.monotonic());
    if (!sent) {
      timings_.envelope = true;
      return;
    }
    book_.last_sim_time_sent = frame.sim_time_msc;
    book_.last_time_sync_ms = now;
    if (backward) {
      // The terminal drops deals after the time it steps back to: send them again.
      book_.deals_gate = kDealsResend;
      timings_.resend = true;
    }
  }

  void positions(const TerminalSenders& senders, std::uint64_t session_id,
                 const EngineFrame& frame) {
    const std::uint64_t fingerprint = positions_fingerprint(frame);
    if (book_.positions_gate == fingerprint) return;
    link::PositionsTransfer transfer = positions_assembly(frame, session_id);
    const MonotonicPoint started = state_.clocks.monotonic();
    const bool sent = offer(senders.positions, std::move(transfer));
    timings_.positions_ms += ms_between(started, state_.clocks.monotonic());
    if (sent) {
      book_.positions_gate = fingerprint;
    } else {
      timings_.positions = true;
    }
  }

  void deals(const TerminalSenders& senders, const EngineFrame& frame) {
    const DealsKey key = deals_key(frame);
    if (book_.deals_gate == key) return;
    link::DealsList rows = deal_rows(frame);
    const std::uint64_t count = rows.size();
    const MonotonicPoint started = state_.clocks.monotonic();
    const bool sent = offer(senders.deals, std::move(rows));
    timings_.deals_ms += ms_between(started, state_.clocks.monotonic());
    if (sent) {
      book_.deals_gate = key;
      timings_.elements = count;
    } else {
      timings_.deals = true;
    }
  }

  void display_list(const TerminalSenders& senders, std::uint64_t session_id,
                    const EngineFrame& frame, bool refresh) {
    const std::vector<protocol::DisplayItem> items = build_display_list(state_);
    const std::uint64_t fingerprint = display_list_fingerprint(items);
    if (!refresh && book_.display_gate == fingerprint) return;
    if (senders.display_list == nullptr) return;  // no link yet: dropped, nothing to report
    if (!offer(senders.display_list,
               display_list_frames(items, session_id, frame.domain_revision))) {
      timings_.display = true;
      return;
    }
    book_.display_gate = fingerprint;
    if (refresh) {
      state_.display_refresh_pending = 0;
      state_.display_refresh_ticket = 0;
    }
  }

  EngineState& state_;
  const PublishContext& context_;
  const std::uint64_t generation_;
  PublishBookkeeping& book_;
  PublishTimings& timings_;
};

}  // namespace

TerminalSenders link_terminal_senders() {
  return {.command = link::command_sender().get(),
          .positions = link::positions_sender().get(),
          .deals = link::deals_sender().get(),
          .display_list = link::display_list_sender().get(),
          .calendar = link::calendar_sender().get()};
}

void emit_domain_update(const EventSink& emit, const EngineFrame& frame) {
  if (!emit) return;
  emit(kDomainUpdateEvent, domain::write_state_frame(frame));
}

void set_autosave_source(std::function<bool()> source) {
  AutosaveSource& s = autosave_source();
  const std::lock_guard lock(s.mutex);
  s.read = std::move(source);
}

bool autosave_wanted() {
  std::function<bool()> read;
  {
    AutosaveSource& s = autosave_source();
    const std::lock_guard lock(s.mutex);
    read = s.read;
  }
  return read ? read() : true;
}

void hand_over_checkpoint_requests(EngineState& state) {
  // Requests asked for before the first frame wait for it.
  if (state.frames.empty() || state.checkpoint_requests.empty()) return;
  std::vector<CheckpointRequest> requests = std::exchange(state.checkpoint_requests, {});
  std::stable_partition(requests.begin(), requests.end(),
                        [](const CheckpointRequest& r) { return !r.name.has_value(); });
  if (!autosave_wanted()) {
    std::erase_if(requests, [](const CheckpointRequest& r) { return !r.name.has_value(); });
  }
  if (requests.empty()) return;
  const CheckpointPort port = checkpoint_port();
  if (!port.submit) return;  // nothing to write with: the requests are gone
  auto returned = port.submit(
      CheckpointSaveOrder{clone_state_frame(state.frames.newest()), std::move(requests)});
  if (!returned) return;
  std::fputs("[EngineLoop] checkpoint writer unavailable; saving inline\n", stderr);
  if (port.write_inline) port.write_inline(std::move(*returned));
}

std::uint64_t calendar_list_fingerprint(std::span<const domain::ChartCalendarEvent> events) {
  Fingerprint f;
  for (const domain::ChartCalendarEvent& e : events) {
    f.i64(e.time_msc);
    f.word(static_cast<std::uint64_t>(static_cast<std::int64_t>(e.impact)));
    f.byte(e.released ? 1 : 0);
    f.text(e.actual);
    f.text(e.label);
    f.text(e.currency);
    f.text(e.name);
  }
  return f.value();
}

bool calendar_list_changed(CalendarFingerprint& last,
                           std::span<const domain::ChartCalendarEvent> events) {
  const std::uint64_t fingerprint = calendar_list_fingerprint(events);
  if (last.present && last.count == events.size() && last.fingerprint == fingerprint) return false;
  last = {.present = true, .count = events.size(), .fingerprint = fingerprint};
  return true;
}

std::int64_t time_sync_gap_ms(std::uint32_t speed_multiplier) {
  if (speed_multiplier < kMediumSpeedFrom) return kSyncGapSlowMs;
  if (speed_multiplier < kFastSpeedFrom) return kSyncGapMediumMs;
  return kSyncGapFastMs;
}

void publish_engine_state(EngineState& state, const PublishContext& context,
                          std::uint64_t generation, PublishBookkeeping& bookkeeping, bool changed,
                          bool force, PublishTimings& timings) {
  // A newer session owns the process-wide cells and the windows' attention.
  if (generation != engine_generation()) return;
  const MonotonicPoint started = state.clocks.monotonic();
  PublishStep step(state, context, generation, bookkeeping, timings);
  const bool mt5 = context.mode == SessionMode::Mt5;
  TerminalSenders senders;
  if (mt5) senders = context.terminal ? context.terminal() : link_terminal_senders();

  if (!state.frames.empty()) {
    const bool refresh_display = state.display_refresh_pending != 0;
    step.domain_update(changed, force);
    hand_over_checkpoint_requests(state);
    if (mt5) step.terminal_outputs(senders, step.terminal_session_id(), force, refresh_display);
    step.calendar(mt5 ? &senders : nullptr);
  }

  const double total = ms_between(started, state.clocks.monotonic());
  const double phases =
      timings.ui_ms + timings.positions_ms + timings.deals_ms + timings.pipe_sync_ms;
  if (total > phases) timings.other_ms += total - phases;
}

bool flush_engine_on_exit() {
  const CheckpointPort port = checkpoint_port();
  if (!port.flush) return true;  // no writer: nothing was handed over
  return port.flush(kExitFlushLimit);
}

}  // namespace velmora::engine
