#include "engine/replay_clock.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "common/unicode_upper.hpp"
#include "engine/frames.hpp"
#include "zelk_core/money.hpp"
#include "zelk_core/orders.hpp"
#include "zelk_core/sizing.hpp"

namespace velmora::engine {

namespace core = zelk::core;
using domain::PlaybackState;

namespace {

bool usable(double v) {
  return std::isfinite(v) && v > 0;
}

std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

struct ListCounts {
  std::size_t positions = 0;
  std::size_t deals = 0;
  std::size_t orders = 0;
  bool operator==(const ListCounts&) const = default;
};

ListCounts list_counts(const core::BrokerAccount& account) {
  return {account.positions.size(), account.deals.size(), account.pending_orders.size()};
}

bool account_has_activity(const core::BrokerAccount& account) {
  return !account.positions.empty() || !account.deals.empty();
}

void queue_automatic_request(EngineState& state) {
  queue_checkpoint_request(state.checkpoint_requests, CheckpointRequest{});
}

// After every applied tick: a subtraction and a comparison on the common path.
void keyframe_check(EngineState& state, std::int64_t tick_time) {
  const std::uint64_t seq = state.market_event_seq;
  if (seq >= state.last_keyframe_seq) {
    if (seq - state.last_keyframe_seq < state.keyframe_interval) return;
  } else {
    const KeyframeLineageCache& c = state.keyframe_lineage_cache;
    if (c.valid && c.live_timeline == state.timeline.current() &&
        c.forks == state.timeline.forks().size() && c.keyframes == state.keyframes.size()) {
      return;
    }
  }
  capture_keyframe(state, tick_time);
}

double ms_since(const EngineState& state, common::Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(state.clocks.monotonic() - start).count();
}

// Recomputes the staged order's size at the new prices; a failing margin counts as 0.
void resize_staging(EngineState& state) {
  if (!state.staged_order) return;
  domain::CommittedStagingSnapshot& s = *state.staged_order;
  const core::ConversionContext& instrument = instrument_of(state);
  double entry = 0;
  if (s.pending_kind) {
    entry = s.trigger_price;
  } else {
    entry = s.order_type == domain::VirtualOrderType::Buy ? state.ask : state.bid;
  }
  if (!(usable(entry) && s.sl_price > 0)) return;
  const auto margin = core::required_margin(instrument, 1.0, entry, state.account.figures.leverage);
  const core::PositionSizing sizing =
      core::position_size(instrument, {.balance = state.account.figures.balance,
                                       .free_margin = state.account.figures.free_margin,
                                       .margin_per_lot = margin ? *margin : 0.0,
                                       .mode = s.sizing_mode,
                                       .value = s.sizing_val,
                                       .entry = entry,
                                       .stop = s.sl_price,
                                       .conversion_price = entry});
  s.calculated_lots = sizing.final_lots;
  s.actual_risk_cash = sizing.actual_risk_cash;
  s.actual_risk_pct = sizing.actual_risk_pct;
  if (s.tp_price > 0) {
    const bool usable_levels = std::isfinite(s.sl_price) && std::isfinite(s.tp_price);
    s.rr_ratio = usable_levels && entry != s.sl_price
                     ? std::fabs((s.tp_price - entry) / (entry - s.sl_price))
                     : 0.0;
  }
}

bool same_quote(const archive::TickRecord& a, const archive::TickRecord& b) {
  return a.time_msc == b.time_msc && a.bid == b.bid && a.ask == b.ask;
}

bool earlier(const archive::TickRecord& a, const archive::TickRecord& b) {
  return a.time_msc < b.time_msc;
}

// Overlapping or disordered data (after a restart of the prefetch): keep the buffer sorted and
// free of exact duplicates. The buffer is already in order, so only its tail from the chunk's
// first time on is merged with the sorted chunk (stably: buffered ticks stay ahead of chunk ticks
// of the same time, as a stable sort of the whole buffer would leave them), and duplicates can
// only arise from the tick before that tail on. Returns the ticks moved.
std::size_t merge_overlapping(TickBuffer& buffer, std::vector<archive::TickRecord>& chunk) {
  std::stable_sort(chunk.begin(), chunk.end(), earlier);
  const std::size_t before = buffer.size();
  const auto live = buffer.live();
  const auto tail = std::upper_bound(
      live.begin(), live.end(), chunk.front().time_msc,
      [](std::int64_t t, const archive::TickRecord& tick) { return t < tick.time_msc; });
  const auto tail_at = static_cast<std::size_t>(tail - live.begin());
  buffer.append(chunk);
  const auto merged = buffer.live();
  const auto at = [&merged](std::size_t i) {
    return merged.begin() + static_cast<std::ptrdiff_t>(i);
  };
  std::inplace_merge(at(tail_at), at(before), merged.end(), earlier);
  const auto kept = std::unique(at(tail_at > 0 ? tail_at - 1 : 0), merged.end(), same_quote);
  buffer.truncate(static_cast<std::size_t>(kept - merged.begin()));
  return before - tail_at + chunk.size();
}

// Whether a chunk goes at the buffer's end as it comes; otherwise it is merged into the
// buffer's tail. A chunk that starts after the buffer's last tick is appended as it comes; one
// that starts at the same millisecond (dense data does all the time) is already in order when its
// own ticks are. A first tick that repeats the buffer's last one exactly is kept: the prefetch
// reads each day once per epoch, so such a seam is a repeat in the data (a busy second's
// millisecond stops at 999), and the deep load of a rewind, which reads the day whole, keeps it
// too. Dropping it here would number every later tick one lower than the rewind replays it.
bool appends_as_it_comes(const TickBuffer& buffer, const std::vector<archive::TickRecord>& chunk) {
  if (buffer.empty() || chunk.empty()) return true;
  const std::int64_t last = buffer.back().time_msc;
  return chunk.front().time_msc > last ||
         (chunk.front().time_msc == last && std::is_sorted(chunk.begin(), chunk.end(), earlier));
}

// Appends the carried chunk a slice at a time until it is done, the pass has merged its share
// or the refill's time is up. Returns the ticks appended.
std::size_t append_carry(EngineState& state, std::size_t merged,
                         const std::function<bool()>& time_up) {
  const auto& ticks = state.refill_carry.ticks;
  std::size_t& next = state.refill_carry_next;
  std::size_t appended = 0;
  while (next < ticks.size()) {
    const std::size_t n = std::min(kMergeSliceTicks, ticks.size() - next);
    state.tick_buffer.append(std::span(ticks).subspan(next, n));
    next += n;
    appended += n;
    if (merged + appended >= kMergeTicksPerPass || time_up()) break;
  }
  if (next >= ticks.size()) {
    state.refill_carry = {};
    next = 0;
  }
  return appended;
}

// Positions the cursor once, on the first buffered data. A fresh session starts at its start
// time; a resumed one at its checkpoint's clock, so the ticks it already applied before the
// checkpoint are stepped over.
void first_fill(EngineState& state) {
  const auto& buffer = state.tick_buffer;
  const bool resumed = state.resume_floor_msc.has_value();
  const std::int64_t origin = resumed ? *state.resume_floor_msc : state.session_start_msc;
  const auto upto = std::upper_bound(
      buffer.begin(), buffer.end(), origin,
      [](std::int64_t t, const archive::TickRecord& tick) { return t < tick.time_msc; });
  const auto at_or_before = static_cast<std::uint64_t>(upto - buffer.begin());
  const archive::TickRecord& quote = at_or_before > 0 ? buffer[at_or_before - 1] : buffer.front();
  state.bid = quote.bid;
  state.ask = quote.ask;
  state.last_valid_bid = usable(quote.bid) ? quote.bid : 0.0;
  state.last_valid_ask = usable(quote.ask) ? quote.ask : 0.0;
  state.last_tick_msc = origin;
  std::uint64_t cursor = at_or_before;
  if (!resumed && cursor == buffer.size()) {
    const auto before = std::lower_bound(
        buffer.begin(), buffer.end(), origin,
        [](const archive::TickRecord& tick, std::int64_t t) { return tick.time_msc < t; });
    cursor = static_cast<std::uint64_t>(before - buffer.begin());
  }
  state.buffer_cursor = cursor;
  state.market_event_seq = 0;
  state.first_fill_done = true;
}

// A resumed session keeps stepping over ticks up to its checkpoint's clock until data after it
// arrives (the first chunks may all lie before it).
void skip_resumed_ticks(EngineState& state) {
  if (!state.resume_floor_msc) return;
  const auto& buffer = state.tick_buffer;
  while (state.buffer_cursor < buffer.size() &&
         buffer[state.buffer_cursor].time_msc <= *state.resume_floor_msc) {
    ++state.buffer_cursor;
  }
  if (state.buffer_cursor < buffer.size()) state.resume_floor_msc.reset();
}

// The clock may not run ahead of the data while the prefetch still reads, and it never goes
// back: a buffer that ends before the clock (or is empty) holds it where it stood. Answers false
// when there is no data at all.
bool hold_clock_at_data(EngineState& state, std::int64_t clock_before) {
  if (state.cells->prefetch_done.load()) return true;
  if (state.tick_buffer.empty()) {
    state.sim_time_msc = clock_before;
    return false;
  }
  const std::int64_t last = state.tick_buffer.back().time_msc;
  state.sim_time_msc = std::max(clock_before, std::min(state.sim_time_msc, last));
  return true;
}

// The prefetch has sent its whole range and no buffered tick lies at or before the window's
// end: the rest of the window is empty, and pacing through it (weeks at any speed) would only
// show a frozen chart as playing.
bool nothing_left_to_play(const EngineState& state) {
  if (!state.replay_end_msc || !state.cells->prefetch_done.load()) return false;
  const auto& buffer = state.tick_buffer;
  return state.buffer_cursor >= buffer.size() ||
         buffer[state.buffer_cursor].time_msc > *state.replay_end_msc;
}

void pause_at(EngineState& state, std::int64_t t) {
  state.sim_time_msc = t;
  state.playback_state = PlaybackState::Paused;
}

// A pass that paused the replay at the window's end shows it even without a tick: otherwise the
// windows would go on showing a playing session that has stopped.
bool show_pause(EngineState& state) {
  if (state.playback_state == PlaybackState::Playing) return false;
  capture_engine_frame(state);
  return true;
}

std::int64_t saturate(__int128 v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return v < lo ? lo : v > hi ? hi : static_cast<std::int64_t>(v);
}

}  // namespace

bool apply_tick(EngineState& state, const archive::TickRecord& tick) {
  if (!std::isfinite(tick.bid) || !std::isfinite(tick.ask) || tick.time_msc < 0) return false;
  double bid = tick.bid;
  double ask = tick.ask;
  if (bid <= 0 && state.last_valid_bid > 0) bid = state.last_valid_bid;
  if (ask <= 0 && state.last_valid_ask > 0) ask = state.last_valid_ask;
  if (!(bid > 0) || !(ask > 0) || tick.time_msc < state.last_tick_msc) return false;
  if (bid > ask) std::swap(bid, ask);

  state.last_valid_bid = bid;
  state.last_valid_ask = ask;
  state.last_tick_msc = tick.time_msc;
  state.market_event_seq += 1;
  state.bid = bid;
  state.ask = ask;

  core::BrokerAccount& account = state.account;
  const core::BrokerTick market{
      .bid = bid, .ask = ask, .seconds = tick.second, .time_msc = tick.time_msc};
  core::broker_on_tick(account, market);
  if (!account.positions.empty()) core::broker_stop_out(account, market, kStopOutLevel);

  if (state.challenge && !state.challenge->state.practice &&
      state.challenge->state.status == domain::ChallengeStatus::Active) {
    const core::ChallengeEvaluation verdict = state.challenge->evaluate(
        {.time_msc = tick.time_msc,
         .balance = account.figures.balance,
         .equity = account.figures.equity,
         .open_positions = static_cast<std::uint32_t>(account.positions.size()),
         .deals = static_cast<std::uint32_t>(account.deals.size())});
    if (verdict != core::ChallengeEvaluation::None) {
      if (verdict == core::ChallengeEvaluation::Failed) {
        const core::BrokerTick close{.bid = bid,
                                     .ask = ask,
                                     .seconds = static_cast<std::uint32_t>(tick.time_msc / 1000),
                                     .time_msc = tick.time_msc};
        (void)core::broker_close_all(account, close, domain::DealCloseReason::ChallengeBreach);
      }
      state.staged_order.reset();
      state.pointer_legs.clear();
      state.active_pointer.leg = PointerLegKind::None;
      state.playback_state = PlaybackState::Paused;
      engine_pause_bookkeeping(state);
      state.challenge_halt = true;
    }
  }
  return true;
}

bool advance_replay_clock(EngineState& state, std::uint64_t now) {
  if (state.autosave_deferred &&
      elapsed_ms(now, state.last_autosave_wall_msc) >= kAutosaveThrottleMs) {
    if (state.session_has_activity || account_has_activity(state.account)) {
      state.session_has_activity = true;
      queue_automatic_request(state);
    }
    state.last_autosave_wall_msc = now;
    state.autosave_deferred = false;
  }
  const auto stopwatch = state.clocks.monotonic();
  refill_tick_buffer(state);
  if (state.playback_state != PlaybackState::Playing) return false;

  const std::int64_t clock_before = state.sim_time_msc;
  if (state.wall_anchor_msc != 0 && now > state.wall_anchor_msc) {
    const std::uint64_t wall = std::min(now - state.wall_anchor_msc, kWallGapCapMs);
    state.sim_time_msc = saturate(static_cast<__int128>(state.sim_time_msc) +
                                  static_cast<__int128>(wall) * state.speed_multiplier);
  }
  state.wall_anchor_msc = now;

  if (state.replay_end_msc && state.sim_time_msc >= *state.replay_end_msc) {
    pause_at(state, *state.replay_end_msc);
    engine_pause_bookkeeping(state);
  }
  if (!hold_clock_at_data(state, clock_before)) return show_pause(state);

  const auto& buffer = state.tick_buffer;
  if (state.buffer_cursor < buffer.size()) {
    const std::int64_t next = buffer[state.buffer_cursor].time_msc;
    if (next > state.sim_time_msc &&
        static_cast<__int128>(next) - state.sim_time_msc >= kGapJumpMs) {
      state.wall_anchor_msc = now;
      if (state.replay_end_msc && next >= *state.replay_end_msc) {
        pause_at(state, *state.replay_end_msc);
        engine_pause_bookkeeping(state);
      } else {
        state.sim_time_msc = next;
      }
    }
  }

  std::uint64_t accepted = 0;
  while (state.buffer_cursor < buffer.size() &&
         buffer[state.buffer_cursor].time_msc <= state.sim_time_msc) {
    const archive::TickRecord& tick = buffer[state.buffer_cursor];
    const ListCounts before = list_counts(state.account);
    if (apply_tick(state, tick)) {
      ++accepted;
      if (list_counts(state.account) != before) request_autosave(state);
    }
    ++state.buffer_cursor;
    if (state.challenge_halt) {
      state.challenge_halt = false;
      pause_at(state, tick.time_msc);
      break;
    }
    keyframe_check(state, tick.time_msc);
    if (accepted != 0 && accepted % kBudgetCheckTicks == 0 && state.buffer_cursor < buffer.size() &&
        buffer[state.buffer_cursor].time_msc <= state.sim_time_msc &&
        state.clocks.monotonic() - stopwatch >= kPassBudget) {
      // The remaining due ticks wait for later passes: the clock falls behind the wall rather
      // than skipping ticks.
      state.sim_time_msc = tick.time_msc;
      state.wall_anchor_msc = now;
      break;
    }
  }
  if (state.playback_state == PlaybackState::Playing && nothing_left_to_play(state)) {
    pause_at(state, *state.replay_end_msc);
    engine_pause_bookkeeping(state);
  }
  if (accepted == 0) return show_pause(state);
  resize_staging(state);
  capture_engine_frame(state);
  return true;
}

std::int64_t next_step_target(std::int64_t sim_time_msc, std::uint32_t step_seconds) {
  const __int128 step = step_seconds == 0 ? 1 : step_seconds;
  const __int128 seconds = sim_time_msc / 1000;
  return saturate((seconds / step + 1) * step * 1000);
}

std::expected<std::int64_t, std::string> step_replay_forward(EngineState& state,
                                                             std::uint32_t step_seconds,
                                                             bool auto_pause) {
  if (state.challenge && !state.challenge->state.practice &&
      state.challenge->state.status != domain::ChallengeStatus::Active) {
    return std::unexpected(std::string("ChallengeEnded"));
  }
  if (state.replay_end_msc && state.sim_time_msc >= *state.replay_end_msc) {
    if (auto_pause) state.playback_state = PlaybackState::Paused;
    return std::unexpected(std::string("[AtSessionEnd]"));
  }
  if (auto_pause) state.playback_state = PlaybackState::Paused;
  const std::int64_t clock_before = state.sim_time_msc;
  std::int64_t target = next_step_target(state.sim_time_msc, step_seconds);
  if (state.replay_end_msc) target = std::min(target, *state.replay_end_msc);
  if (target <= clock_before) return std::unexpected(std::string("[AtSessionEnd]"));
  state.sim_time_msc = target;

  refill_tick_buffer(state);
  (void)hold_clock_at_data(state, clock_before);
  target = state.sim_time_msc;

  const auto& buffer = state.tick_buffer;
  if (state.buffer_cursor < buffer.size() && buffer[state.buffer_cursor].time_msc > target) {
    target = buffer[state.buffer_cursor].time_msc;
    if (state.replay_end_msc) target = std::min(target, *state.replay_end_msc);
    state.sim_time_msc = target;
  }
  while (state.buffer_cursor < buffer.size() && buffer[state.buffer_cursor].time_msc <= target) {
    const archive::TickRecord& tick = buffer[state.buffer_cursor];
    (void)apply_tick(state, tick);
    ++state.buffer_cursor;
    if (state.challenge_halt) {
      state.challenge_halt = false;
      target = tick.time_msc;
      pause_at(state, target);
      break;
    }
    keyframe_check(state, tick.time_msc);
  }
  state.sim_time_msc = target;
  return target;
}

std::uint64_t trim_count(std::uint64_t buffered, std::uint64_t cursor, std::uint64_t keep,
                         bool limit_active, std::uint64_t limit) {
  if (buffered <= keep) return 0;
  std::uint64_t n = std::min(cursor, buffered - keep);
  // The live bars' limit holds also at 0: the ticks behind it are applied but not yet folded
  // into the chart's bar (the limit counts down as folded ticks leave, and a pass without a bar
  // update, such as a step from the terminal, applies more). The bar emitter lifts the limit
  // when nothing is subscribed.
  if (limit_active) n = std::min(n, limit);
  return n;
}

void refill_tick_buffer(EngineState& state) {
  PrefetchCells& cells = *state.cells;
  const std::uint64_t epoch = cells.prefetch_epoch.load();
  const auto started = state.clocks.monotonic();
  const std::function<bool()> time_up = [&] {
    return state.clocks.monotonic() - started >= kRefillBudget;
  };
  bool received = false;
  std::size_t merged = 0;
  // The rest of a chunk an earlier pass began comes first, unless a rewind made it stale.
  if (state.refill_carry.epoch != epoch) {
    state.refill_carry = {};
    state.refill_carry_next = 0;
  }
  if (!state.refill_carry.ticks.empty()) {
    merged += append_carry(state, merged, time_up);
    received = true;
  }
  // What waits now, at most a full queue: while the engine takes chunks the prefetch thread
  // refills the freed slots, and an open-ended drain would pull in the whole range past the
  // buffer limit that the thread checks between days. A pass also stops taking chunks once it
  // has merged its share of ticks or used its time: the queue a session starts with (a million
  // ticks and more) is spread over a few passes instead of stalling one.
  for (std::size_t taken = 0; taken < kPrefetchQueueSlots && merged < kMergeTicksPerPass &&
                              state.refill_carry.ticks.empty() && !(merged > 0 && time_up());
       ++taken) {
    auto message = state.prefetch.try_receive();
    if (!message) break;  // empty, or the prefetch thread is gone
    if (auto* end = std::get_if<PrefetchEnd>(&*message)) {
      if (end->epoch == epoch) cells.prefetch_done.store(true);
      continue;
    }
    auto& chunk = std::get<PrefetchTicks>(*message);
    if (chunk.epoch != epoch) continue;
    received = true;
    state.tick_buffer.make_room(chunk.ticks.size(),
                                static_cast<std::size_t>(std::min<std::uint64_t>(
                                    cells.buffer_limit.load(), kTickBufferLimit)) +
                                    kPrefetchQueueSlots * kPrefetchChunkTicks);
    if (appends_as_it_comes(state.tick_buffer, chunk.ticks)) {
      state.refill_carry = std::move(chunk);
      state.refill_carry_next = 0;
      merged += append_carry(state, merged, time_up);
    } else {
      merged += merge_overlapping(state.tick_buffer, chunk.ticks);
    }
  }

  auto& buffer = state.tick_buffer;
  if (received || buffer.size() >= cells.buffer_limit.load()) {
    const std::uint64_t n = trim_count(buffer.size(), state.buffer_cursor, state.trim_keep,
                                       state.trim_limit_active, state.trim_limit);
    if (n > 0) {
      buffer.drop_front(n);
      state.buffer_cursor -= n;
      state.front_trimmed = true;
      state.buffer_trimmed += n;
      state.trim_limit = state.trim_limit > n ? state.trim_limit - n : 0;
    }
  }
  cells.published_sim_time.store(state.sim_time_msc);
  cells.buffered_ticks.store(buffer.size());
  if (!state.first_fill_done && !buffer.empty()) first_fill(state);
  skip_resumed_ticks(state);
}

void engine_pause_bookkeeping(EngineState& state) {
  const std::uint64_t now = state.clocks.wall_u64();
  if (!state.session_has_activity && !account_has_activity(state.account)) {
    state.autosave_deferred = false;
    return;
  }
  state.session_has_activity = true;
  queue_automatic_request(state);
  state.last_autosave_wall_msc = now;
  state.autosave_deferred = false;
}

void request_autosave(EngineState& state) {
  const std::uint64_t now = state.clocks.wall_u64();
  if (!state.session_has_activity && !account_has_activity(state.account)) return;
  state.session_has_activity = true;
  if (elapsed_ms(now, state.last_autosave_wall_msc) < kAutosaveThrottleMs) {
    state.autosave_deferred = true;
    return;
  }
  queue_automatic_request(state);
  state.last_autosave_wall_msc = now;
  state.autosave_deferred = false;
}

void capture_keyframe(EngineState& state, std::int64_t tick_time_msc) {
  PassCounters& counters = state.pass_counters;
  counters.keyframe_cold += 1;
  const std::uint64_t seq = state.market_event_seq;
  if (seq < state.last_keyframe_seq) {
    counters.keyframe_refresh += 1;
    KeyframeLineageCache& cache = state.keyframe_lineage_cache;
    const Timeline& timeline = state.timeline;
    const bool matches = cache.valid && cache.live_timeline == timeline.current() &&
                         cache.forks == timeline.forks().size() &&
                         cache.keyframes == state.keyframes.size();
    if (!matches) {
      const auto started = state.clocks.monotonic();
      std::vector<Keyframe> kept;
      const std::size_t before = state.keyframes.size();
      for (std::size_t i = 0; i < before; ++i) {
        const Keyframe& k = state.keyframes[i];
        if (timeline.timeline_is_current_or_ancestor(k.timeline_id, k.time_msc)) kept.push_back(k);
      }
      const std::size_t dropped = before - kept.size();
      if (dropped > 0) {
        state.keyframes.clear();
        for (Keyframe& k : kept) state.keyframes.ring_push(std::move(k));
      }
      counters.prune_ms += ms_since(state, started);
      counters.keyframe_scans += 1;
      counters.keyframe_dropped += static_cast<std::uint32_t>(dropped);
      cache = {true, timeline.current(), timeline.forks().size(), state.keyframes.size()};
      if (dropped > 0) {
        // The newest keyframe not after the current position, on the live timeline first and
        // then up its lineage.
        std::optional<std::uint64_t> found;
        const auto& lineage = timeline.timelines();
        for (auto id = lineage.rbegin(); id != lineage.rend() && !found; ++id) {
          for (std::size_t i = state.keyframes.size(); i-- > 0;) {
            const Keyframe& k = state.keyframes[i];
            if (k.timeline_id == *id && k.applied_ticks <= seq) {
              found = k.applied_ticks;
              break;
            }
          }
        }
        state.last_keyframe_seq = found.value_or(seq);
      }
    }
  }
  const std::uint64_t since = seq > state.last_keyframe_seq ? seq - state.last_keyframe_seq : 0;
  if (since < state.keyframe_interval) return;
  // Only at a time boundary: the next tick must lie strictly later, so a restore lands between
  // two distinct times.
  if (state.buffer_cursor >= state.tick_buffer.size() ||
      state.tick_buffer[state.buffer_cursor].time_msc <= tick_time_msc) {
    return;
  }
  const core::BrokerAccount& account = state.account;
  Keyframe k{.positions = core::positions_snapshot(account),
             .pending_orders = core::pending_orders_snapshot(account),
             .staged_order = state.staged_order,
             .timeline_id = state.timeline.current(),
             .time_msc = tick_time_msc,
             .applied_ticks = seq,
             .bid = state.bid,
             .ask = state.ask,
             .figures = account.figures,
             .deal_count = account.deals.size(),
             .last_intent_seq = state.last_admitted_seq,
             .next_ticket = account.next_ticket};
  if (push_keyframe(state.keyframes, std::move(k))) state.keyframe_lineage_cache.valid = false;
  state.last_keyframe_seq = seq;
}

double symbol_point_size(std::string_view symbol, std::uint32_t digits, double point) {
  const double p = usable(point) ? point : 0.00001;
  if (digits == 3 || digits == 5) return 10 * p;
  if (digits == 2) {
    const std::string upper = common::to_upper_unicode(symbol);
    for (const char* metal : {"XAU", "GOLD", "XAG", "SILVER"}) {
      if (upper.find(metal) != std::string::npos) return 10 * p;
    }
  }
  return p;
}

}  // namespace velmora::engine
