#pragma once
// Makes a loop pass visible outside the engine task. After every pass except a state query the
// loop calls `publish_engine_state`, which in one fixed order
//   - emits the newest frame to the windows as "sim://domain-update" (at most one unforced event
//     per 32 ms of wall time);
//   - hands the checkpoint saves asked for since the previous publish to the checkpoint port;
//   - in MT5 mode keeps the terminal in step: a time-sync command when the simulated time moved,
//     and the positions assembly, the deals snapshot and the display list, each only when it
//     differs from what the terminal last received;
//   - republishes the calendar window ("sim://calendar-update", and the terminal's calendar
//     snapshot in MT5 mode) whenever the window moves over an event;
//   - records how long each step took, for the slow-pass log.
// Nothing here waits for a channel: a value for the terminal is offered once, and what does not
// fit is dropped and rebuilt from fresher state by a later publish.
//
// Runs on the engine loop task only (the hand-over of checkpoint saves also from the action
// executor, on the same task).
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "domain/calendar_rows.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_records.hpp"
#include "engine/engine_state.hpp"
#include "engine/slow_log.hpp"
#include "engine/terminal_lists.hpp"
#include "link/outbound.hpp"
#include "protocol/records.hpp"

namespace velmora::engine {

inline constexpr std::string_view kDomainUpdateEvent = "sim://domain-update";
inline constexpr std::string_view kCalendarUpdateEvent = "sim://calendar-update";
inline constexpr std::int64_t kDomainUpdateGapMs = 32;
inline constexpr std::int64_t kCalendarWindowMs = domain::kLabelWindowMs;
inline constexpr std::chrono::milliseconds kExitFlushLimit{3'000};

// Emits one event with its JSON payload to every window. Called on the engine task; the engine
// sits below the window host, which hands it in at start. Failures are the sink's own business.
using EventSink = std::function<void(std::string_view event, std::string payload)>;

// The terminal link's outbound senders the publish step offers to; null where the link has not
// published its sender yet (its cell is empty).
struct TerminalSenders {
  common::Sender<protocol::PipeCommand>* command = nullptr;
  common::Sender<link::PositionsTransfer>* positions = nullptr;
  common::Sender<link::DealsList>* deals = nullptr;
  common::Sender<link::DisplayListTransfer>* display_list = nullptr;
  common::Sender<protocol::CalendarSnapshot>* calendar = nullptr;
};

// The senders in the terminal link's set-once cells as they stand.
TerminalSenders link_terminal_senders();

struct PublishContext {
  EventSink emit;
  // The session's mode: chart mode sends nothing to the terminal.
  SessionMode mode = SessionMode::Chart;
  // Where the terminal's values go; empty: the terminal link's cells.
  std::function<TerminalSenders()> terminal = {};
};

// The change test of the calendar list: present, the list's length and its fingerprint.
struct CalendarFingerprint {
  bool present = false;
  std::uint64_t count = 0;
  std::uint64_t fingerprint = 0;
};

// Owned by one engine loop, starting empty: a new session sends everything afresh.
struct PublishBookkeeping {
  // Fingerprints and key of the lists last handed to the terminal; none: send again.
  std::optional<std::uint64_t> positions_gate;
  std::optional<std::uint64_t> display_gate;
  DealsKey deals_gate = kDealsResend;
  std::int64_t last_sim_time_sent = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_domain_update_ms = 0;  // wall clock
  std::int64_t last_time_sync_ms = 0;      // wall clock
  bool last_link_connected = false;
  std::uint64_t last_session_id = 0;
  // The calendar list last emitted to the windows in this session.
  CalendarFingerprint calendar_fingerprint;
  // The newest calendar snapshot, and whether the terminal still has to be offered it (a full
  // channel, a reconnected terminal).
  std::optional<protocol::CalendarSnapshot> calendar_snapshot;
  bool calendar_offer_pending = false;
};

// Writes the frame as its StateFrame JSON and emits "sim://domain-update".
void emit_domain_update(const EventSink& emit, const EngineFrame& frame);

// Where the publish step learns whether automatic checkpoints are wanted: the program installs
// the switch of the checkpoint settings (above the engine) once at start. Without one they are.
void set_autosave_source(std::function<bool()> source);
bool autosave_wanted();

// Hands the checkpoint saves waiting in the state's queue to the checkpoint port, as one order
// written from the newest frame: automatic requests before named ones, automatic ones dropped
// while autosave is off. Waits while the frame ring is empty. A writer that is gone gives the
// order back: it is then written right here, after the line "[EngineLoop] checkpoint writer
// unavailable; saving inline". Without an installed port the requests are dropped.
void hand_over_checkpoint_requests(EngineState& state);

// FNV-1a over each row's time, impact (sign-widened, one step), released flag and the bytes of
// actual, label, currency and name.
std::uint64_t calendar_list_fingerprint(std::span<const domain::ChartCalendarEvent> events);
// True (and remembered in `last`) unless `last` holds this list's count and fingerprint.
bool calendar_list_changed(CalendarFingerprint& last,
                           std::span<const domain::ChartCalendarEvent> events);

// Milliseconds between two time-sync commands at a replay speed: 16 below 6x, 200 to 20x, 250
// above.
std::int64_t time_sync_gap_ms(std::uint32_t speed_multiplier);

// After a pass: nothing from a loop whose generation is no longer current; otherwise the steps
// above. `changed`: the pass changed what windows or the terminal show (only the domain update
// looks at it). `force`: skip the domain update's throttle and the time-sync gap.
void publish_engine_state(EngineState& state, const PublishContext& context,
                          std::uint64_t generation, PublishBookkeeping& bookkeeping, bool changed,
                          bool force, PublishTimings& timings);

// At the loop's end, off the engine task: waits (at most 3 s) until the checkpoint writer has
// written what it was handed. True when nothing is left pending.
bool flush_engine_on_exit();

}  // namespace velmora::engine
