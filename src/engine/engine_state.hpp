#pragma once
// The complete mutable state of one session's engine. `start_engine_actor` builds it and moves
// it into the engine loop task, which alone reads and writes it from then on: nothing here
// locks. Only the queue ends and the prefetch cells are shared with other threads.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/tick_format.hpp"
#include "archive/tick_source.hpp"
#include "common/channel.hpp"
#include "common/watch.hpp"
#include "domain/calendar_rows.hpp"
#include "domain/intents.hpp"
#include "engine/bar_start.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_records.hpp"
#include "engine/prefetch.hpp"
#include "engine/slow_log.hpp"
#include "engine/tick_buffer.hpp"
#include "zelk_core/broker.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/timeline.hpp"

namespace velmora::engine {

inline constexpr std::size_t kFrameRingLimit = 512;
inline constexpr std::size_t kKeyframeStoreInitial = 1'024;
inline constexpr std::size_t kKeyframeStoreLimit = 16'384;
inline constexpr std::size_t kRequestQueueSlots = 256;
inline constexpr std::size_t kPointerQueueSlots = 256;
inline constexpr std::size_t kPurgeQueueSlots = 64;
inline constexpr std::size_t kStateQuerySlots = 16;
inline constexpr std::size_t kTickBufferInitial = 65'536;
inline constexpr std::uint64_t kTrimKeep = 1'048'576;
inline constexpr std::uint64_t kKeyframeInterval = 50'000;
inline constexpr double kStopOutLevel = 50.0;

// A rewind snapshot, smaller than a frame: deals are only ever appended, so their count is
// enough to restore them.
struct Keyframe {
  std::vector<domain::VirtualPosition> positions;
  std::vector<domain::VirtualPendingOrder> pending_orders;
  std::optional<domain::CommittedStagingSnapshot> staged_order;
  std::uint64_t timeline_id = 0;
  std::int64_t time_msc = 0;
  std::uint64_t applied_ticks = 0;
  double bid = 0;
  double ask = 0;
  domain::VirtualAccount figures;
  std::uint64_t deal_count = 0;
  std::uint64_t last_intent_seq = 0;
  std::uint64_t next_ticket = 0;
};

using FrameRing = zelk::core::BoundedRing<EngineFrame>;
using KeyframeStore = zelk::core::BoundedRing<Keyframe>;
using Timeline = zelk::core::TimelineRegistry<domain::SimAction>;

// Pushes unless a keyframe of the same timeline and applied-tick count is stored already;
// answers whether it pushed.
bool push_keyframe(KeyframeStore& store, Keyframe keyframe);

// A checkpoint save asked for since the last publish: automatic (no name) or named.
struct CheckpointRequest {
  std::optional<std::string> name;
  bool operator==(const CheckpointRequest&) const = default;
};

// Appends unless an equal request is waiting: at most one automatic request and one per
// distinct name between two publishes.
void queue_checkpoint_request(std::vector<CheckpointRequest>& queue, CheckpointRequest request);

// Legs of the active pointer and of the drag candidate.
enum class PointerLegKind : std::uint8_t { TakeProfit = 0, StopLoss = 1, None = 2 };

// The level the trader points at: a pointer key (or a bare ticket), its price and its leg.
struct ActivePointer {
  std::uint64_t key = 0;
  double price = 0;
  PointerLegKind leg = PointerLegKind::None;
  bool present() const { return leg != PointerLegKind::None; }
};

// Pointer legs by (ticket, is_sl); the map order lists tickets ascending and, per ticket, the
// take-profit leg (false) before the stop-loss leg.
using PointerLegs = std::map<std::pair<std::uint64_t, bool>, double>;

// Where time comes from. Tests and benchmarks inject their own; the defaults read the system
// and the monotonic clocks.
struct EngineClocks {
  std::function<std::int64_t()> wall_msc;                // UTC milliseconds since 1970
  std::function<common::Clock::time_point()> monotonic;  // stopwatches and budgets

  static EngineClocks system();
  std::int64_t wall() const { return wall_msc(); }
  // The wall clock as the replay clock takes it: 0 before 1970.
  std::uint64_t wall_u64() const;
};

// What the last keyframe prune saw; while all four still match no prune runs again.
struct KeyframeLineageCache {
  bool valid = false;
  std::uint64_t live_timeline = 0;
  std::size_t forks = 0;
  std::size_t keyframes = 0;
};

struct EngineState {
  EngineState(zelk::core::BrokerAccount account_in, EngineClocks clocks_in)
      : account(std::move(account_in)), clocks(std::move(clocks_in)) {}
  EngineState(EngineState&&) = default;
  EngineState& operator=(EngineState&&) = default;

  // Account and instrument (the account keeps its own copy of the instrument).
  zelk::core::BrokerAccount account;

  // Frames and rewind anchors.
  EngineFrame initial_frame;
  FrameRing frames{kFrameRingLimit, kFrameRingLimit};
  KeyframeStore keyframes{kKeyframeStoreLimit, kKeyframeStoreInitial};
  Timeline timeline;
  std::optional<std::int64_t> replay_end_msc;  // only when the launch's end lies after its start
  std::optional<zelk::core::AttachedChallenge> challenge;
  std::vector<CheckpointRequest> checkpoint_requests;

  // Identity.
  std::uint64_t engine_session_id = 0;
  std::uint64_t terminal_session_id = 0;  // the terminal's id in MT5 mode, else the engine's
  std::string persistent_session_id;

  // Tick supply.
  TickBuffer tick_buffer;
  std::uint64_t buffer_cursor = 0;
  std::uint64_t trim_keep = kTrimKeep;
  std::uint64_t buffer_trimmed = 0;
  std::uint64_t trim_limit = 0;
  bool front_trimmed = false;
  bool trim_limit_active = false;
  bool first_fill_done = false;
  std::shared_ptr<const archive::TickSource> tick_source;
  // A resumed session continues at its checkpoint's clock: buffered ticks before it were
  // applied before the checkpoint and are stepped over, never applied again.
  std::optional<std::int64_t> resume_floor_msc;
  // The archive read a live bar's start waits for.
  BarStartWait bar_start;
  // A chunk in time order that refills append a slice at a time, with the epoch it was read
  // under; empty when none is under way.
  PrefetchTicks refill_carry;
  std::size_t refill_carry_next = 0;

  // Clock and playback.
  std::int64_t sim_time_msc = 0;
  std::uint64_t wall_anchor_msc = 0;  // 0: the next advance only sets it
  std::uint32_t speed_multiplier = 1;
  domain::PlaybackState playback_state = domain::PlaybackState::Stopped;
  std::int64_t session_start_msc = 0;
  bool challenge_halt = false;

  // Market.
  double bid = 0;
  double ask = 0;
  double last_valid_bid = 0;
  double last_valid_ask = 0;
  std::int64_t last_tick_msc = 0;

  // Counters.
  std::uint64_t domain_revision = 1;
  std::uint64_t engine_intent_seq = 0;
  std::uint64_t last_admitted_seq = 0;
  std::uint64_t market_event_seq = 0;  // ticks applied so far

  // Keyframe bookkeeping and the pass counters the loop takes after every pass.
  std::uint64_t last_keyframe_seq = 0;
  std::uint64_t keyframe_interval = kKeyframeInterval;
  KeyframeLineageCache keyframe_lineage_cache;
  PassCounters pass_counters;

  // Pointer records.
  PointerLegs pointer_legs;
  ActivePointer active_pointer;
  ActivePointer last_drag_candidate;
  std::optional<ChartPointerPriceReport> last_chart_report;
  std::uint64_t active_pointer_ticket = 0;
  std::int32_t modification_refusal_code = 0;
  std::uint64_t display_refresh_pending = 0;  // 1: resend the terminal's display list
  std::uint64_t display_refresh_ticket = 0;

  // The staged order and its defaults.
  std::optional<domain::CommittedStagingSnapshot> staged_order;
  double default_pending_offset_pips = 25.0;
  double default_reward_multiple = 2.0;

  // Calendar (sorted by time) and its publishing counters. The window last published: list
  // revision, row count and where the window's first row, first upcoming row and end lie in the
  // rows; all ones at first, so that the first publish sends the calendar.
  std::vector<domain::SessionCalendarEvent> calendar;
  std::uint64_t calendar_list_revision = 0;
  std::uint64_t calendar_snapshot_revision = 0;
  std::array<std::uint64_t, 5> last_calendar_window{~0ull, ~0ull, ~0ull, ~0ull, ~0ull};

  // Automatic checkpoint cadence.
  std::uint64_t last_autosave_wall_msc = 0;
  bool autosave_deferred = false;
  bool session_has_activity = false;

  // Cells shared with the prefetch thread and the launch.
  std::shared_ptr<PrefetchCells> cells;

  // Queue ends: the loop's receiving ends and the only sending end of the purge targets.
  common::Receiver<EngineRequest> requests;
  common::Receiver<ChartPointerPriceReport> pointer_reports;
  common::Receiver<PrefetchChunk> prefetch;
  common::Receiver<StateQueryReply> state_queries;
  common::WatchReceiver<std::optional<DragCandidate>> drag_candidate;
  common::Sender<std::uint64_t> purge_targets;

  EngineClocks clocks;
};

// The session's instrument record (the account's copy).
inline const zelk::core::ConversionContext& instrument_of(const EngineState& state) {
  return state.account.instrument;
}

// Whether a challenge runs and decides the gate: present and not in practice.
inline bool challenge_gates(const EngineState& state) {
  return state.challenge && !state.challenge->state.practice;
}

}  // namespace velmora::engine
