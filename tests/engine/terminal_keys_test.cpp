/*
 * Checks how terminal keys become engine actions. key_step_seconds turns a key's numeric value
 * into whole seconds, and terminal_key_action combines a key code, that value and a KeyContext
 * (playback state, an optional staged ticket, a pointer to the legs) into a KeyAction variant.
 * Each case compares the whole variant, which pins both the kind of action and its payload.
 */
#include "engine/terminal_keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::engine {
namespace {

namespace act = domain::actions;
using domain::PlaybackState;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TerminalKeys, TheStepOfAKeyIsItsValueOrSixtySeconds) {
  // Zero, negative values, NaN and minus infinity give 60. Positive values are cut toward zero
  // (7.9 gives 7) and clamped to the largest uint32, so 1e12 and plus infinity give 4'294'967'295.
  // The fallback depends on the input and not on the result: 0.5 truncates to 0 and stays 0.
  const std::pair<double, std::uint32_t> cases[] = {
      {0, 60},
      {-5, 60},
      {kNaN, 60},
      {7.9, 7},
      {0.5, 0},
      {1.0, 1},
      {1e12, 4'294'967'295u},
      {std::numeric_limits<double>::infinity(), 4'294'967'295u},
      {-std::numeric_limits<double>::infinity(), 60},
  };
  for (const auto& [value, step] : cases) {
    EXPECT_EQ(key_step_seconds(value), step) << value;
  }
}

TEST(TerminalKeys, EachKeyMapsToItsAction) {
  const PointerLegs no_legs;
  PointerLegs legs;
  // Ticket 1'000'005 has one leg and 1'000'002 has both. The second KeyApply slot below takes 1.08
  // from the true leg as confirmed_sl and 1.12 from the false leg as confirmed_tp.
  legs[{1'000'005, true}] = 1.09;
  legs[{1'000'002, false}] = 1.12;
  legs[{1'000'002, true}] = 1.08;
  const KeyContext idle{PlaybackState::Stopped, std::nullopt, &no_legs};
  const KeyContext playing{PlaybackState::Playing, std::nullopt, &no_legs};
  // This context has both a staged ticket and legs. The cases expect the staged ticket to win, so
  // B, S and Enter confirm the staged order and leave the legs alone.
  const KeyContext armed{PlaybackState::Paused, 1'000'007, &legs};
  const KeyContext with_legs{PlaybackState::Paused, std::nullopt, &legs};

  const auto apply = [](domain::SimAction action, bool only_applied = false) {
    return KeyAction(KeyApply{action, action, only_applied});
  };
  act::ConfirmPointerLevels confirm_legs;
  confirm_legs.ticket = 1'000'002;
  act::ConfirmPointerLevels journal = confirm_legs;
  journal.confirmed_sl = 1.08;
  journal.confirmed_tp = 1.12;

  struct Case {
    const char* name;
    std::uint32_t code;
    double value;
    const KeyContext* context;
    KeyAction expected;
  };
  // With a value of 0, B buys a default 0.1 lots, while S takes 0.5 from its value. Enter with
  // neither a staged ticket nor legs gives monostate, and so does an unmapped code.
  const Case cases[] = {
      {"Space while stopped plays", 32, 0, &idle,
       apply(act::SetPlaybackState{.value = PlaybackState::Playing}, true)},
      {"Space while playing pauses", 32, 0, &playing,
       apply(act::SetPlaybackState{.value = PlaybackState::Paused}, true)},
      {"Left rewinds by the value", 37, 7.9, &idle, KeyStepBack{7}},
      {"Left without a value rewinds a minute", 37, kNaN, &idle, KeyStepBack{60}},
      {"Right steps forward", 39, 1e12, &idle, KeyStepForward{4'294'967'295u}},
      {"B unarmed buys 0.1 lots at market", 66, 0, &idle,
       apply(act::ArmOrderStaging{.order_type = domain::VirtualOrderType::Buy,
                                  .mode = domain::SizingMode::Lots,
                                  .sizing_value = 0.1,
                                  .auto_sl_points = 0,
                                  .auto_tp_points = 0})},
      {"S unarmed sells the value in lots", 83, 0.5, &idle,
       apply(act::ArmOrderStaging{.order_type = domain::VirtualOrderType::Sell,
                                  .mode = domain::SizingMode::Lots,
                                  .sizing_value = 0.5,
                                  .auto_sl_points = 0,
                                  .auto_tp_points = 0})},
      {"B armed confirms the staged order", 66, 0, &armed,
       apply(act::ConfirmStagedOrder{.target_ticket = 1'000'007})},
      {"S armed confirms the staged order", 83, 0, &armed,
       apply(act::ConfirmStagedOrder{.target_ticket = 1'000'007})},
      {"Enter armed confirms the staged order", 13, 0, &armed,
       apply(act::ConfirmStagedOrder{.target_ticket = 1'000'007})},
      {"Enter confirms the smallest ticket's legs", 13, 0, &with_legs,
       KeyApply{confirm_legs, journal, false}},
      {"Enter with nothing to confirm", 13, 0, &idle, std::monostate{}},
      {"A key outside the table", 65, 0, &idle, std::monostate{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_key_action(c.code, c.value, *c.context), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::engine
