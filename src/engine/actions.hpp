#pragma once
// The engine's action executor: every SimAction that reaches the running session (intents from
// the windows and commands, the terminal's keys, the pointer handling and the rewind's
// re-application of the journal) is carried out here on the engine loop task: the request path
// (session check, routing, stop-out check, admission with intent sequence and journal, the
// reply), the challenge gate, and the playback, position and session actions. The staging
// actions are handed to staging.hpp, the pointer actions to pointer_levels.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "domain/intents.hpp"
#include "engine/engine_records.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

inline constexpr std::uint32_t kMaxSpeed = 3'000;
inline constexpr std::size_t kConfirmReportDrain = 256;

// The result of applying one action, before it becomes the reply's outcome.
struct ActionAccepted {
  std::uint64_t ticket = 0;
  double price = 0;
  bool operator==(const ActionAccepted&) const = default;
};
struct ActionStaged {
  std::uint64_t intent_id = 0;
  double proposed_price = 0;
  double calculated_lots = 0;
  bool operator==(const ActionStaged&) const = default;
};
struct ActionRejected {
  std::string reason;
  bool operator==(const ActionRejected&) const = default;
};
struct ActionApplied {
  bool operator==(const ActionApplied&) const = default;
};
using ActionResult = std::variant<ActionAccepted, ActionStaged, ActionRejected, ActionApplied>;

// Runs one queued request and answers its reply slot (a gone asker is not an error). True when
// the state changed: the intent was admitted, or a pointer report taken before a
// ConfirmPointerLevels changed it. ConcludeSession captures its own frame and answers false.
bool execute_sim_action(EngineState& state, EngineRequest request);

// Applies one action at `sim_time_msc` without admitting it (no sequence, no journal, no reply).
ActionResult apply_sim_action(EngineState& state, const domain::SimAction& action,
                              std::int64_t sim_time_msc);

// The refusal of a running challenge for an action, if any: StepBackward is locked before the
// verdict, and after it the playback, stepping and trading actions end with "ChallengeEnded".
std::optional<std::string> challenge_gate(const EngineState& state,
                                          const domain::SimAction& action);

// Admits an executed intent: the next intent sequence, the journal entry at `sim_time_msc`
// (which forks a timeline when it lies before the newest noted time).
void admit_intent(EngineState& state, std::int64_t sim_time_msc, std::uint64_t client_request_id,
                  domain::IntentOrigin origin, domain::SimAction action);

}  // namespace velmora::engine
