#pragma once
// The process-wide engine cell: the handles of the one running simulation engine and the
// generation counter that tells sessions apart. Teardown code compares the generation it read
// when it began with the current one, so a late teardown never touches a newer session.
//
// Locks: the engine cell and the session calendar cell each have their own lock, held only to
// copy, take or store. No exception is thrown while either is held, so neither can be left
// half-written and readers never need a poisoned state.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "domain/calendar_rows.hpp"
#include "engine/engine_records.hpp"
#include "engine/prefetch.hpp"

namespace velmora::engine {

// The stop or target line the user is dragging in the chart.
struct DragCandidate {
  std::uint64_t target_ticket = 0;
  bool is_sl = false;  // the stop-loss line rather than the take-profit line
  double proposed_price = 0;
  bool operator==(const DragCandidate&) const = default;
};

enum class SessionMode : std::uint8_t { Mt5 = 1, Chart = 2 };

// The shared side of a running engine. The engine loop owns its state; others reach it only
// through what a handle offers. Any thread may call these. The queue ends are copies: each adds
// a producer to its queue for as long as the copy lives. A handle whose engine has ended gives
// ends that refuse every send ("closed").
class EngineHandles {
 public:
  virtual ~EngineHandles() = default;
  // Tells the engine loop to stop (it ends at its next turn).
  virtual void signal_stop() = 0;
  virtual SessionMode session_mode() const = 0;
  // Replaces the drag candidate the engine loop reads and wakes the loop; fails with
  // "channel closed" once the loop has gone.
  [[nodiscard]] virtual std::expected<void, std::string> store_drag_candidate(
      std::optional<DragCandidate> candidate) = 0;

  // The engine session id (0 for a handle that belongs to no engine).
  virtual std::uint64_t engine_session_id() const { return 0; }
  // Intents (256 slots), state queries (16), chart pointer reports (256).
  virtual common::Sender<EngineRequest> request_sender() const { return {}; }
  virtual common::Sender<StateQueryReply> state_query_sender() const { return {}; }
  virtual common::Sender<ChartPointerPriceReport> pointer_report_sender() const { return {}; }
  // What the launch hands to the tick prefetch thread: the chunk queue (16) and the shared cells.
  virtual common::Sender<PrefetchChunk> prefetch_sender() const { return {}; }
  virtual std::shared_ptr<PrefetchCells> prefetch_cells() const { return nullptr; }
};

// Number of engine sessions started and taken so far.
std::uint64_t engine_generation();

// Stores the handles of a newly started engine and advances the generation; answers the new
// generation. A previous engine is stopped first.
std::uint64_t install_engine_handles(std::shared_ptr<EngineHandles> handles);

// Stops and drops the running engine (if any), empties the session calendar and advances the
// generation (also when no engine ran).
void take_engine_handle();

// The same, but only while the generation still equals `generation`, checked and taken in
// one step so two racing teardowns cannot both act. Answers whether it acted.
bool take_engine_handle_if(std::uint64_t generation);

// A shared reference to the running engine's handles, or null.
std::shared_ptr<EngineHandles> clone_engine_handles();

// True while an engine is stored.
bool engine_is_active();

// The running session's calendar window as last published; empty without a session.
std::vector<domain::ChartCalendarEvent> clone_calendar_events();
// Written by the engine's publish step only.
void store_session_calendar_events(std::vector<domain::ChartCalendarEvent> events);
// The same, only while the generation still equals `generation` (checked under the engine cell's
// lock), so a loop that a teardown overtook cannot refill the cell the teardown emptied.
bool store_session_calendar_events_if(std::uint64_t generation,
                                      std::vector<domain::ChartCalendarEvent> events);

// A new persistent session id "s{ms}_{n}": the wall clock in UTC milliseconds and a
// process-wide counter that starts at 0.
std::string make_session_id();

}  // namespace velmora::engine
