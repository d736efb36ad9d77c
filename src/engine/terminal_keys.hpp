#pragma once
// The terminal's keys: what each Windows virtual-key code (as the terminal sends it) asks of the
// engine. A pure mapping from the key, its value and the parts of the state it depends on.
#include <cstdint>
#include <optional>
#include <variant>

#include "domain/enums.hpp"
#include "domain/intents.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

// Windows virtual-key codes, kept on every platform: they are wire constants.
enum class TerminalKey : std::uint32_t {
  Enter = 13,
  Space = 32,
  Left = 37,
  Right = 39,
  B = 66,
  S = 83,
};

// An action applied through apply_sim_action and, when it counts, journaled as `journal`.
struct KeyApply {
  domain::SimAction action;
  domain::SimAction journal;
  bool only_applied_counts = false;  // Space: a toggle counts only when it was Applied
  bool operator==(const KeyApply&) const = default;
};
// A rewind or a step forward by `step_seconds`, journaled as StepBackward / StepReplay.
struct KeyStepBack {
  std::uint32_t step_seconds = 0;
  bool operator==(const KeyStepBack&) const = default;
};
struct KeyStepForward {
  std::uint32_t step_seconds = 0;
  bool operator==(const KeyStepForward&) const = default;
};
using KeyAction = std::variant<std::monostate, KeyApply, KeyStepBack, KeyStepForward>;

struct KeyContext {
  domain::PlaybackState playback = domain::PlaybackState::Stopped;
  std::optional<std::uint64_t> staged_target;  // the staged order's target ticket, when armed
  const PointerLegs* pointer_legs = nullptr;
};

// The step or size of a key: `value` truncated toward zero after clamping to 0..4,294,967,295
// when it is above 0, else 60 (NaN too).
std::uint32_t key_step_seconds(double value);

// Nothing (std::monostate) for keys outside the table and for Enter with nothing to confirm.
KeyAction terminal_key_action(std::uint32_t code, double value, const KeyContext& context);

}  // namespace velmora::engine
