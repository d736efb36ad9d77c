#pragma once
// The process-wide engine cell: the handles of the one running simulation engine and the
// generation counter that tells sessions apart. Teardown code compares the generation it read
// when it began with the current one, so a late teardown never touches a newer session.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velmora::engine {

// The shared side of a running engine. The engine loop owns its state; others reach it only
// through what a handle offers.
// The stop or target line the user is dragging in the chart.
struct DragCandidate {
  std::uint64_t target_ticket = 0;
  bool is_sl = false;  // the stop-loss line rather than the take-profit line
  double proposed_price = 0;
  bool operator==(const DragCandidate&) const = default;
};

enum class SessionMode : std::uint8_t { Mt5 = 1, Chart = 2 };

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
};

// Number of engine sessions started and taken so far.
std::uint64_t engine_generation();

// Stores the handles of a newly started engine and advances the generation; answers the new
// generation. A previous engine is stopped first.
std::uint64_t install_engine_handles(std::shared_ptr<EngineHandles> handles);

// Stops and drops the running engine (if any) and advances the generation.
void take_engine_handle();

// The same, but only while the generation still equals `generation`, checked and taken in
// one step so two racing teardowns cannot both act. Answers whether it acted.
bool take_engine_handle_if(std::uint64_t generation);

// A shared reference to the running engine's handles, or null.
std::shared_ptr<EngineHandles> clone_engine_handles();

}  // namespace velmora::engine
