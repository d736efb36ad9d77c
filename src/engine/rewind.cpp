#include "engine/rewind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/actions.hpp"
#include "engine/frames.hpp"
#include "engine/replay_clock.hpp"
#include "engine/slow_log.hpp"

namespace velmora::engine {

namespace core = zelk::core;
namespace act = domain::actions;
using domain::PlaybackState;

namespace {

constexpr std::size_t kFirstReplayedAction = 4;  // ArmOrderStaging
constexpr std::size_t kLastReplayedAction = 21;  // CancelPointerLevels
static_assert(std::is_same_v<std::variant_alternative_t<kFirstReplayedAction, domain::SimAction>,
                             act::ArmOrderStaging>);
static_assert(std::is_same_v<std::variant_alternative_t<kLastReplayedAction, domain::SimAction>,
                             act::CancelPointerLevels>);

using TimePoint = common::Clock::time_point;

bool usable(double v) {
  return std::isfinite(v) && v > 0;
}

double ms_between(TimePoint from, TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The snapshot a rewind restores from, copied out of its store before the account changes (a
// keyframe's deals are a prefix of the current deal list).
struct Anchor {
  std::string_view kind;
  std::uint64_t timeline_id = 0;
  std::int64_t time_msc = 0;
  std::uint64_t market_event_seq = 0;
  std::vector<domain::VirtualPosition> positions;
  std::vector<domain::VirtualPendingOrder> pending_orders;
  std::vector<domain::VirtualDeal> deals;
  domain::VirtualAccount figures;
  std::optional<domain::CommittedStagingSnapshot> staged_order;
  double bid = 0;
  double ask = 0;
  std::uint64_t next_ticket = 0;
  std::uint64_t last_intent_seq = 0;
};

Anchor anchor_of(const EngineFrame& frame, std::string_view kind) {
  return {.kind = kind,
          .timeline_id = frame.timeline_id,
          .time_msc = frame.sim_time_msc,
          .market_event_seq = frame.tick_cursor,
          .positions = frame.positions,
          .pending_orders = frame.pending_orders,
          .deals = frame.deals.items(),
          .figures = frame.account,
          .staged_order = frame.committed_staging,
          .bid = frame.bid,
          .ask = frame.ask,
          .next_ticket = frame.next_ticket_seq,
          .last_intent_seq = frame.engine_intent_seq};
}

Anchor anchor_of(const Keyframe& k, const core::BrokerAccount& account) {
  const auto deals = static_cast<std::ptrdiff_t>(k.deal_count);
  return {.kind = "keyframe",
          .timeline_id = k.timeline_id,
          .time_msc = k.time_msc,
          .market_event_seq = k.applied_ticks,
          .positions = k.positions,
          .pending_orders = k.pending_orders,
          .deals = {account.deals.begin(), account.deals.begin() + deals},
          .figures = k.figures,
          .staged_order = k.staged_order,
          .bid = k.bid,
          .ask = k.ask,
          .next_ticket = k.next_ticket,
          .last_intent_seq = k.last_intent_seq};
}

// The session's initial frame as an anchor. The engine's own counters started at 0 with it: a
// resumed session's frame still carries the saved session's tick and intent counts, which mean
// nothing to this engine's journal and would keep its first intents from being replayed.
Anchor initial_anchor_of(const EngineFrame& frame) {
  Anchor anchor = anchor_of(frame, "initial_frame");
  anchor.market_event_seq = 0;
  anchor.last_intent_seq = 0;
  return anchor;
}

// Without an archive to read again, ticks dropped from the buffer's front are gone: nothing
// before the first buffered tick can be rebuilt.
std::optional<std::int64_t> oldest_usable_tick(const EngineState& state) {
  if (!state.front_trimmed || state.tick_source || state.tick_buffer.empty()) return std::nullopt;
  return state.tick_buffer.front().time_msc;
}

std::uint64_t count_at_or_before(const TickBuffer& buffer, std::int64_t t) {
  const auto upto =
      std::upper_bound(buffer.begin(), buffer.end(), t,
                       [](std::int64_t v, const auto& tick) { return v < tick.time_msc; });
  return static_cast<std::uint64_t>(upto - buffer.begin());
}

// The previous multiple of `step` seconds before the current whole second.
std::int64_t step_back_target(std::int64_t sim_time_msc, std::uint32_t step_seconds) {
  const std::int64_t step = step_seconds == 0 ? 1 : step_seconds;
  const std::int64_t secs = sim_time_msc / 1000;
  const std::int64_t r = secs % step;
  const __int128 target = (static_cast<__int128>(secs) - (r != 0 ? r : step)) * 1000;
  return target < std::numeric_limits<std::int64_t>::min()
             ? std::numeric_limits<std::int64_t>::min()
             : static_cast<std::int64_t>(target);
}

// The last tick at or before the target and whether a tick follows it: from the buffer when it
// spans the target, else from the archive (a failing query counts as none), else from what the
// buffer has.
struct Bridge {
  std::optional<std::int64_t> prev;
  bool has_next = false;
};

Bridge bridge_at(const EngineState& state, std::int64_t target) {
  const TickBuffer& buffer = state.tick_buffer;
  const bool spans =
      !buffer.empty() && buffer.front().time_msc <= target && buffer.back().time_msc > target;
  if (!spans && state.tick_source) {
    Bridge out;
    if (auto prev = state.tick_source->last_at_or_before(target); prev && *prev) {
      out.prev = (*prev)->time_msc;
    }
    if (auto next = state.tick_source->next_after(target); next && *next) out.has_next = true;
    return out;
  }
  const std::uint64_t upto = count_at_or_before(buffer, target);
  Bridge out;
  if (upto > 0) out.prev = buffer[upto - 1].time_msc;
  out.has_next = upto < buffer.size();
  return out;
}

// Times the lineage tests into the pass counters.
bool on_live_lineage(EngineState& state, std::uint64_t timeline, std::int64_t t) {
  const TimePoint started = state.clocks.monotonic();
  const bool live = state.timeline.timeline_is_current_or_ancestor(timeline, t);
  state.pass_counters.lineage_ms += ms_between(started, state.clocks.monotonic());
  return live;
}

// The newest element of the store at or before `landing` on the live timeline; failing that,
// for each timeline of the lineage (live first, then up the parents), its newest element at or
// before `landing`, taken when it still belongs to the live history. One scan from the newest
// collects every timeline's newest element.
template <class T, class TimelineOf, class TimeOf>
const T* find_on_lineage(EngineState& state, const core::BoundedRing<T>& ring, std::int64_t landing,
                         TimelineOf timeline_of, TimeOf time_of) {
  const std::vector<std::uint64_t>& lineage = state.timeline.timelines();
  const std::uint64_t live = state.timeline.current();
  std::vector<const T*> newest(lineage.size(), nullptr);
  std::size_t found = 0;
  for (std::size_t i = ring.size(); i-- > 0 && found < lineage.size();) {
    const T& element = ring[i];
    if (time_of(element) > landing) continue;
    // The lineage is short and its numbers ascend: a binary search finds an element's slot.
    const auto slot = std::lower_bound(lineage.begin(), lineage.end(), timeline_of(element));
    if (slot == lineage.end() || *slot != timeline_of(element)) continue;
    const T*& best = newest[static_cast<std::size_t>(slot - lineage.begin())];
    if (best != nullptr) continue;
    best = &element;
    ++found;
    if (timeline_of(element) == live) return best;
  }
  for (std::size_t k = lineage.size(); k-- > 0;) {
    const T* candidate = newest[k];
    if (candidate == nullptr) continue;
    if (on_live_lineage(state, lineage[k], time_of(*candidate))) return candidate;
  }
  return nullptr;
}

enum class Coverage : std::uint8_t { Covered, NeedsLoad, Unresolvable };

// Whether the buffer holds every tick from the anchor to the landing. Only asked once ticks have
// been dropped from the buffer's front.
Coverage coverage_of(const EngineState& state, std::int64_t anchor_msc, std::int64_t landing) {
  const TickBuffer& buffer = state.tick_buffer;
  if (buffer.empty()) return state.tick_source ? Coverage::NeedsLoad : Coverage::Unresolvable;
  const archive::TickSource* source = state.tick_source.get();
  if (buffer.front().time_msc > anchor_msc) {
    if (source == nullptr) return Coverage::Unresolvable;
    const auto next = source->next_after(anchor_msc);
    if (!next || (*next && (*next)->time_msc < buffer.front().time_msc)) {
      return Coverage::NeedsLoad;
    }
    return Coverage::Covered;
  }
  if (buffer.back().time_msc < landing) {
    if (source == nullptr) return Coverage::Unresolvable;
    const auto next = source->next_after(buffer.back().time_msc);
    if (!next || (*next && (*next)->time_msc <= landing)) return Coverage::NeedsLoad;
  }
  return Coverage::Covered;
}

// A journaled intent to re-apply, copied out of the journal.
struct Replayed {
  domain::SimAction action;
  std::int64_t time_msc = 0;
  std::uint64_t market_event_seq = 0;
  std::uint64_t engine_intent_seq = 0;
};

void reapply(EngineState& state, const Replayed& intent) {
  (void)apply_sim_action(state, intent.action, intent.time_msc);
  core::BrokerAccount& account = state.account;
  if (account.positions.empty() || !(state.bid > 0) || !(state.ask > 0)) return;
  core::broker_stop_out(account,
                        {.bid = state.bid,
                         .ask = state.ask,
                         .seconds = static_cast<std::uint32_t>(intent.time_msc / 1000),
                         .time_msc = intent.time_msc},
                        kStopOutLevel);
}

// What the slow line reports besides the engine's counters.
struct RewindTimes {
  bool deep = false;
  std::string_view anchor = "none";
  std::int64_t anchor_msc = 0;
  std::int64_t landing_msc = 0;
  std::uint64_t load_days = 0;
  double load_ms = 0;
  double anchor_ms = 0;
  double ingest_ms = 0;
  double bridge_ms = 0;
  double select_ms = 0;
  double coverage_ms = 0;
  std::uint64_t ticks = 0;
  std::uint64_t intents = 0;
  double restore_ms = 0;
  double replay_ms = 0;
  double total_ms = 0;
};

std::string slow_rewind_line(const EngineState& state, const RewindTimes& t) {
  const PassCounters& c = state.pass_counters;
  return fmt::format(
      "[stall] ts={} build={} restore deep={} anchor={} anchor_msc={} target_msc={} load_days={} "
      "load_ms={:.3f} anchor_ms={:.3f} ingest_ms={:.3f} bridge_ms={:.3f} select_ms={:.3f} "
      "coverage_ms={:.3f} ticks={} intents={} restore_ms={:.3f} replay_ms={:.3f} total_ms={:.3f} "
      "journal_entries={} forks={} lineage_depth={} keyframes={} ring_frames={} lineage_ms={:.3f} "
      "prune_ms={:.3f} keyframe_cold={} keyframe_refresh={} keyframe_scans={} "
      "keyframe_dropped={}",
      state.clocks.wall_u64(), "release", t.deep, t.anchor, t.anchor_msc, t.landing_msc,
      t.load_days, t.load_ms, t.anchor_ms, t.ingest_ms, t.bridge_ms, t.select_ms, t.coverage_ms,
      t.ticks, t.intents, t.restore_ms, t.replay_ms, t.total_ms, state.timeline.journal().size(),
      state.timeline.forks().size(), state.timeline.timelines().size(), state.keyframes.size(),
      state.frames.size(), c.lineage_ms, c.prune_ms, c.keyframe_cold, c.keyframe_refresh,
      c.keyframe_scans, c.keyframe_dropped);
}

// Installs the ticks read from the archive as the buffer and moves the prefetch thread on to the
// day after the landing under a new epoch: the restart day is stored before the epoch rises, so
// the thread sees the new day with the new epoch, and the range is open again after both.
void install_loaded_ticks(EngineState& state, std::vector<archive::TickRecord> ticks,
                          std::int64_t anchor_msc, std::int64_t landing) {
  state.tick_buffer.replace(std::move(ticks));
  state.buffer_cursor = count_at_or_before(state.tick_buffer, anchor_msc);
  state.trim_limit = 0;
  state.trim_limit_active = false;
  state.front_trimmed = true;
  PrefetchCells& cells = *state.cells;
  const std::uint32_t landing_day = archive_day_of(landing);
  cells.restart_day.store(
      landing_day == std::numeric_limits<std::uint32_t>::max() ? landing_day : landing_day + 1);
  cells.prefetch_epoch.fetch_add(1);
  cells.prefetch_done.store(false);
  cells.published_sim_time.store(state.sim_time_msc);
  cells.buffered_ticks.store(state.tick_buffer.size());
}

}  // namespace

bool replays_on_rewind(const domain::SimAction& action) {
  return action.index() >= kFirstReplayedAction && action.index() <= kLastReplayedAction;
}

std::expected<std::int64_t, std::string> rewind_engine(EngineState& state,
                                                       std::uint32_t step_seconds,
                                                       bool auto_pause) {
  const TimePoint started = state.clocks.monotonic();
  if (state.challenge && !state.challenge->state.practice) {
    return std::unexpected(
        std::string(state.challenge->state.status != domain::ChallengeStatus::Active
                        ? "ChallengeEnded"
                        : "ChallengeRewindLocked"));
  }

  // Floor: the session's start, or the oldest buffered tick when older ones are gone for good.
  const std::int64_t base = std::max(state.initial_frame.sim_time_msc, state.session_start_msc);
  const std::optional<std::int64_t> oldest = oldest_usable_tick(state);
  const std::int64_t floor = oldest ? std::max(base, *oldest) : base;
  if (state.sim_time_msc <= floor) return std::unexpected(std::string("[AtSessionStart]"));

  const PlaybackState playback = state.playback_state;
  const std::uint32_t speed = state.speed_multiplier;
  const std::int64_t old_time = state.sim_time_msc;
  if (auto_pause) state.playback_state = PlaybackState::Paused;
  const auto refuse = [&](std::string reason) -> std::expected<std::int64_t, std::string> {
    state.sim_time_msc = old_time;
    if (!auto_pause) {
      state.playback_state = playback;
      if (playback == PlaybackState::Playing) state.wall_anchor_msc = 0;
    }
    return std::unexpected(std::move(reason));
  };

  const std::int64_t target = std::max(step_back_target(old_time, step_seconds), floor);
  state.sim_time_msc = target;
  if (target >= old_time) return refuse("[AtSessionStart]");
  const auto unresolvable = [&] {
    return refuse(fmt::format("rewind target {} unresolvable", target));
  };

  RewindTimes times;
  TimePoint phase = state.clocks.monotonic();
  const auto lap = [&state, &phase] {
    const TimePoint now = state.clocks.monotonic();
    const double ms = ms_between(phase, now);
    phase = now;
    return ms;
  };

  refill_tick_buffer(state);
  times.ingest_ms = lap();

  // Landing: on the target, on the last real tick when the target lies in a gap after it, or on
  // the session's start when nothing before the target is left to land on. The gap rule keeps to
  // the floor: a resumed session never lands before its checkpoint.
  std::int64_t landing = target;
  {
    const Bridge bridge = bridge_at(state, target);
    if (bridge.has_next && !(bridge.prev && *bridge.prev >= base)) {
      landing = base;
    } else if (bridge.prev && *bridge.prev >= floor &&
               static_cast<__int128>(target) - *bridge.prev >= kGapLandingMs) {
      landing = *bridge.prev;
    }
  }
  times.landing_msc = landing;
  times.bridge_ms = lap();

  // Anchor: the newest usable snapshot at or before the landing on the live history.
  const EngineFrame* frame = find_on_lineage(
      state, state.frames, landing, [](const EngineFrame& f) { return f.timeline_id; },
      [](const EngineFrame& f) { return f.sim_time_msc; });
  const Keyframe* keyframe = find_on_lineage(
      state, state.keyframes, landing, [](const Keyframe& k) { return k.timeline_id; },
      [](const Keyframe& k) { return k.time_msc; });
  bool initial = false;
  if (frame == nullptr && landing >= state.session_start_msc &&
      landing >= state.initial_frame.sim_time_msc) {
    frame = &state.initial_frame;
    initial = true;
  }
  // The ingest may have trimmed the buffer since the floor was taken.
  const std::optional<std::int64_t> oldest_usable = oldest_usable_tick(state);
  if (frame != nullptr && oldest_usable && frame->sim_time_msc < *oldest_usable) frame = nullptr;
  if (keyframe != nullptr && ((oldest_usable && keyframe->time_msc < *oldest_usable) ||
                              keyframe->deal_count > state.account.deals.size())) {
    keyframe = nullptr;
  }
  if (frame == nullptr && keyframe == nullptr) return unresolvable();
  Anchor anchor =
      keyframe != nullptr && (frame == nullptr || keyframe->time_msc > frame->sim_time_msc)
          ? anchor_of(*keyframe, state.account)
      : initial ? initial_anchor_of(*frame)
                : anchor_of(*frame, "ring_frame");
  times.anchor = anchor.kind;
  times.anchor_msc = anchor.time_msc;
  times.select_ms = lap();

  // Coverage: every tick from the anchor to the landing must be at hand, read again from the
  // archive when the buffer no longer holds them.
  if (state.front_trimmed) {
    Coverage coverage = coverage_of(state, anchor.time_msc, landing);
    if (coverage == Coverage::NeedsLoad) {
      const TimePoint load_started = state.clocks.monotonic();
      auto ticks = check_deep_rewind_span(*state.tick_source, anchor.time_msc, landing);
      if (!ticks) return unresolvable();
      install_loaded_ticks(state, std::move(*ticks), anchor.time_msc, landing);
      times.deep = true;
      times.load_days =
          std::uint64_t{archive_day_of(landing)} - archive_day_of(anchor.time_msc) + 1;
      times.load_ms = ms_between(load_started, state.clocks.monotonic());
      coverage = coverage_of(state, anchor.time_msc, landing);
    }
    if (coverage != Coverage::Covered) return unresolvable();
  }
  times.coverage_ms = lap();
  times.anchor_ms = ms_between(started, phase);

  // Restore the account, the market and the staging as the anchor had them.
  core::BrokerAccount& account = state.account;
  core::broker_restore(account, anchor.figures, std::move(anchor.positions),
                       std::move(anchor.deals), anchor.time_msc);
  core::restore_pending_orders(account, std::move(anchor.pending_orders));
  account.next_ticket = std::max(anchor.next_ticket, core::kFirstTicket);

  // The quote at the anchor is the last tick at or before it. When the buffer holds none, a
  // buffer whose front was dropped still had that tick once, and the anchor kept its quote; the
  // buffer's first tick would be a later one. Only a buffer that starts after the anchor with
  // nothing dropped (a session opened before its first tick) takes its first tick, as the
  // first fill of a straight replay does.
  const TickBuffer& buffer = state.tick_buffer;
  const std::uint64_t at_anchor = count_at_or_before(buffer, anchor.time_msc);
  double bid = anchor.bid;
  double ask = anchor.ask;
  if (at_anchor > 0) {
    bid = buffer[at_anchor - 1].bid;
    ask = buffer[at_anchor - 1].ask;
  } else if (!buffer.empty() && (!state.front_trimmed || !(usable(bid) && usable(ask)))) {
    bid = buffer.front().bid;
    ask = buffer.front().ask;
  }
  state.bid = bid;
  state.ask = ask;
  state.last_valid_bid = usable(bid) ? bid : 0.0;
  state.last_valid_ask = usable(ask) ? ask : 0.0;
  state.market_event_seq = anchor.market_event_seq;
  state.last_tick_msc = anchor.time_msc;
  state.first_fill_done = true;
  state.staged_order = std::move(anchor.staged_order);
  state.active_pointer = ActivePointer{};
  state.sim_time_msc = landing;

  // The trader's intents since the anchor on the live history, in admission order, re-applied
  // between the same ticks they were admitted between.
  std::vector<Replayed> intents;
  {
    const TimePoint selecting = state.clocks.monotonic();
    const auto& journal = state.timeline.journal();
    for (const std::size_t i : state.timeline.timeline_check(anchor.time_msc, landing)) {
      const auto& entry = journal[i];
      if (entry.engine_intent_seq <= anchor.last_intent_seq) continue;
      if (!replays_on_rewind(entry.action)) continue;
      intents.push_back({entry.action, entry.intent_sim_time_msc,
                         entry.market_event_seq_at_admission, entry.engine_intent_seq});
    }
    std::stable_sort(intents.begin(), intents.end(), [](const Replayed& a, const Replayed& b) {
      return a.market_event_seq < b.market_event_seq;
    });
    state.pass_counters.lineage_ms += ms_between(selecting, state.clocks.monotonic());
  }
  state.buffer_cursor = at_anchor;
  times.restore_ms = lap();

  std::uint64_t highest_seq = anchor.last_intent_seq;
  std::size_t next_intent = 0;
  const auto replay_intent = [&](const Replayed& intent) {
    reapply(state, intent);
    highest_seq = std::max(highest_seq, intent.engine_intent_seq);
    ++times.intents;
  };
  while (state.buffer_cursor < buffer.size() && buffer[state.buffer_cursor].time_msc <= landing) {
    while (next_intent < intents.size() &&
           intents[next_intent].market_event_seq <= state.market_event_seq) {
      replay_intent(intents[next_intent++]);
    }
    (void)apply_tick(state, buffer[state.buffer_cursor]);
    ++state.buffer_cursor;
    ++times.ticks;
  }
  while (next_intent < intents.size()) replay_intent(intents[next_intent++]);
  times.replay_ms = lap();

  if (auto_pause) state.playback_state = PlaybackState::Paused;
  state.speed_multiplier = speed == 0 ? 1 : std::min(speed, kMaxSpeed);
  times.total_ms = ms_between(started, state.clocks.monotonic());
  if (times.total_ms > kSlowRewindMs) append_engine_slow_log(slow_rewind_line(state, times));

  state.pointer_legs.clear();
  state.active_pointer_ticket = 0;
  (void)state.timeline.timeline_register(landing);
  state.last_admitted_seq = highest_seq;

  const auto purge = static_cast<std::uint64_t>(state.sim_time_msc);
  if (auto sent = state.purge_targets.try_send(purge); !sent) {
    const std::string line =
        fmt::format("[EngineActor] effect channel full on rewind purge target {}: {}\n", purge,
                    common::send_failure_text(sent.error()));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  capture_engine_frame(state);
  return state.sim_time_msc;
}

std::expected<std::vector<archive::TickRecord>, std::string> check_deep_rewind_span(
    const archive::TickSource& source, std::int64_t anchor_msc, std::int64_t target_msc) {
  const std::uint32_t a = archive_day_of(anchor_msc);
  const std::uint32_t t = archive_day_of(target_msc);
  if (t < a) {
    return std::unexpected(
        fmt::format("deep rewind span is inverted: anchor {} (day {}) is after target {} (day {})",
                    anchor_msc, a, target_msc, t));
  }
  const std::uint64_t days = std::uint64_t{t} - a + 1;
  if (days > kDeepRewindDayBound) {
    return std::unexpected(fmt::format("deep rewind span of {} days exceeds the {} day bound", days,
                                       kDeepRewindDayBound));
  }
  auto count = source.count_ticks(a, t);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > kDeepRewindTickBound) {
    return std::unexpected(fmt::format("deep rewind span of {} ticks exceeds the {} tick bound",
                                       *count, kDeepRewindTickBound));
  }
  return source.read_days(a, t);
}

}  // namespace velmora::engine
