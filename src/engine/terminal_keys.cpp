/*
 * Maps one terminal key code, with its value and a KeyContext, to what the engine should do: apply
 * an action (KeyApply holds the action to apply and the one to journal), rewind or step by a
 * number of seconds, or nothing. Enter confirms the staged order or pointer levels, Space toggles
 * playback, Left and Right step, and B and S arm a market order in lots or confirm the staged one.
 */
#include "engine/terminal_keys.hpp"

#include <cmath>

namespace velmora::engine {

namespace act = domain::actions;

namespace {

constexpr double kDefaultKeyLots = 0.1;
constexpr std::uint32_t kDefaultKeyStep = 60;

// Enter, and B or S while an order is staged: confirm it; else confirm the pointer levels of the
// smallest ticket that has any (the journal records the levels found).
KeyAction confirm(const KeyContext& context) {
  // Only the staged order is confirmed here; callers wanting the pointer-level fallback go through
  // the Enter case of terminal_key_action.
  if (context.staged_target) {
    const act::ConfirmStagedOrder action{.target_ticket = *context.staged_target};
    return KeyApply{action, action};
  }
  return std::monostate{};
}

KeyAction arm_market(const KeyContext& context, domain::VirtualOrderType side, double value) {
  // While an order is staged, B and S confirm it whatever side they name.
  if (context.staged_target) return confirm(context);
  const act::ArmOrderStaging action{.order_type = side,
                                    .mode = domain::SizingMode::Lots,
                                    .sizing_value = value > 0 ? value : kDefaultKeyLots,
                                    .auto_sl_points = 0,
                                    .auto_tp_points = 0};
  return KeyApply{action, action};
}

}  // namespace

std::uint32_t key_step_seconds(double value) {
  if (!(value > 0)) return kDefaultKeyStep;
  // Values are clamped to the uint32 maximum before truncation, so 2.9 gives 2 and 1e12 gives
  // 4,294,967,295; a value in (0, 1) truncates to 0.
  return static_cast<std::uint32_t>(std::trunc(std::fmin(value, 4'294'967'295.0)));
}

KeyAction terminal_key_action(std::uint32_t code, double value, const KeyContext& context) {
  // A code outside the enum matches no case and falls through to the monostate below.
  switch (static_cast<TerminalKey>(code)) {
    case TerminalKey::Enter: {
      if (context.staged_target) return confirm(context);
      if (!context.pointer_legs || context.pointer_legs->empty()) return std::monostate{};
      const PointerLegs& legs = *context.pointer_legs;
      // The first key in the map's order picks the ticket; the applied action carries only that
      // ticket, while the journal copy also records each leg found.
      const std::uint64_t ticket = legs.begin()->first.first;
      act::ConfirmPointerLevels journal;
      journal.ticket = ticket;
      if (const auto sl = legs.find({ticket, true}); sl != legs.end()) {
        journal.confirmed_sl = sl->second;
      }
      if (const auto tp = legs.find({ticket, false}); tp != legs.end()) {
        journal.confirmed_tp = tp->second;
      }
      act::ConfirmPointerLevels confirm_legs;
      confirm_legs.ticket = ticket;
      return KeyApply{confirm_legs, journal};
    }
    case TerminalKey::Space: {
      const auto target = context.playback == domain::PlaybackState::Playing
                              ? domain::PlaybackState::Paused
                              : domain::PlaybackState::Playing;
      const act::SetPlaybackState action{.value = target};
      return KeyApply{action, action, true};
    }
    case TerminalKey::Left:
      return KeyStepBack{key_step_seconds(value)};
    case TerminalKey::Right:
      return KeyStepForward{key_step_seconds(value)};
    case TerminalKey::B:
      return arm_market(context, domain::VirtualOrderType::Buy, value);
    case TerminalKey::S:
      return arm_market(context, domain::VirtualOrderType::Sell, value);
  }
  return std::monostate{};
}

}  // namespace velmora::engine
