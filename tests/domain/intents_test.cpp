/*
 * Tests reading simulator actions and whole intents from parsed JSON. An action is either a bare
 * variant name for actions without data, or a single-key object whose value is null, a scalar or a
 * struct of members. Enum values take names or integer codes, depending on the type. An intent is
 * read either from an object with named members or from a six-element array in declaration order.
 * The failure cases fix the exact error messages, including which problem is reported first when
 * several are present.
 */
#include "domain/intents.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace velmora::domain {
namespace {

// nlohmann::json::parse throws on malformed text, so every case text here must itself be valid
// JSON; only the domain readers' errors are under test.
nlohmann::json parse(std::string_view text) {
  return nlohmann::json::parse(text);
}

// Returns "<no error>" on success, so a text that is wrongly accepted shows up as a mismatched
// message rather than as an access to a missing error.
std::string action_error(std::string_view text) {
  const auto r = read_sim_action(parse(text));
  return r ? "<no error>" : r.error();
}

TEST(Intents, ActionForms) {
  using namespace actions;
  // Several spellings map to one action. For example, PlaybackState is accepted as "Playing", "2"
  // or 2; SizingMode as "Percent", "LOTS" or {"CASH":null}; and order type as "Sell", "BUY" or 0.
  // Left-out members read as defaults (auto SL/TP 0, an absent confirmed level), and an explicit
  // null confirmed_sl means the same as leaving it out. The unknown member "volume" is ignored,
  // and the integer -0 is read as ticket 0.
  struct Case {
    const char* text;
    SimAction action;
  } cases[] = {
      {R"("ConcludeSession")", ConcludeSession{}},
      {R"({"ConcludeSession": null})", ConcludeSession{}},
      {R"("ContinueAsPractice")", ContinueAsPractice{}},
      {R"({"SetPlaybackState": "Playing"})", SetPlaybackState{PlaybackState::Playing}},
      {R"({"SetPlaybackState": "2"})", SetPlaybackState{PlaybackState::Playing}},
      {R"({"SetPlaybackState": 2})", SetPlaybackState{PlaybackState::Playing}},
      {R"({"SetSpeedMultiplier": 60})", SetSpeedMultiplier{60}},
      {R"({"StepReplay": {"step_seconds": 10, "auto_pause": true}})", StepReplay{10, true}},
      {R"({"StepBackward": {"auto_pause": false, "step_seconds": 4294967295}})",
       StepBackward{4294967295u, false}},
      {R"({"ArmOrderStaging": {"order_type": "Sell", "mode": "Percent", "sizing_value": 1}})",
       ArmOrderStaging{VirtualOrderType::Sell, SizingMode::Percent, 1.0, 0, 0}},
      {R"({"ArmOrderStaging": {"order_type": 0, "mode": {"CASH": null}, "sizing_value": 50.5,
           "auto_sl_points": -150, "auto_tp_points": 300}})",
       ArmOrderStaging{VirtualOrderType::Buy, SizingMode::Cash, 50.5, -150, 300}},
      {R"({"ArmPendingOrderStaging": {"order_type": "BUY", "kind": {"Limit": null},
           "mode": "LOTS", "sizing_value": 0.1}})",
       ArmPendingOrderStaging{VirtualOrderType::Buy, PendingKind::Limit, SizingMode::Lots, 0.1}},
      {R"({"UpdateStagedPrice": {"target_ticket": 0, "price": 0}})", UpdateStagedPrice{0, 0.0}},
      {R"({"ConfirmPointerLevels": {"ticket": 7}})", ConfirmPointerLevels{7, {}, {}}},
      {R"({"ConfirmPointerLevels": {"ticket": 7, "confirmed_sl": null}})",
       ConfirmPointerLevels{7, {}, {}}},
      {R"({"ConfirmPointerLevels": {"ticket": 7, "confirmed_sl": 1.105}})",
       ConfirmPointerLevels{7, 1.105, {}}},
      {R"({"ClosePositionFull": {"ticket": 3, "volume": 1}})", ClosePositionFull{3}},
      {R"({"ClosePositionFull": {"ticket": -0}})", ClosePositionFull{0}},
      {R"({"CloseBulkPositions": {"filter_mode": 2}})", CloseBulkPositions{2}},
      {R"({"InitializeSession": {"session_id": 9, "initial_balance": 1e5, "leverage": 100}})",
       InitializeSession{9, 100000.0, 100}},
      {R"({"SaveCheckpoint": {"checkpoint_name": "auto_checkpoint"}})",
       SaveCheckpoint{"auto_checkpoint"}},
  };
  for (const auto& c : cases) {
    const auto r = read_sim_action(parse(c.text));
    // ASSERT rather than EXPECT, because the next line dereferences the result, which is only
    // valid when the read succeeded.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.action) << c.text;
  }
}

TEST(Intents, ActionFailures) {
  // Each rejected text is paired with its exact message. Worth noting: 2.0 is refused where 2 is
  // accepted, 4294967296 is one past the u32 range, and a null for a member that would default
  // when absent is refused. Variant and enum names are case-sensitive, an object with zero keys or
  // with two keys fails the single-key rule, and the float -0.0 is refused as a ticket while the
  // integer -0 is accepted.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"ConcludeSession": {}})", "invalid type: map, expected unit"},
      {R"("StepReplay")", "invalid type: unit variant, expected struct variant"},
      {R"({"StepReplay": [10, true]})", "invalid type: sequence, expected struct variant"},
      {R"({"StepReplay": null})", "invalid type: null, expected struct variant"},
      {R"({"SetPlaybackState": 2.0})",
       "invalid type: floating point `2.0`, expected PlaybackState as integer 0, 1, 2 or string "
       "Stopped/Paused/Playing"},
      {R"({"SetPlaybackState": "paused"})", "unknown PlaybackState: paused"},
      {R"({"SetPlaybackState": 3})", "invalid PlaybackState: 3"},
      {R"({"SetSpeedMultiplier": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"SetSpeedMultiplier": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("SetSpeedMultiplier")", "invalid type: unit variant, expected newtype variant"},
      {R"({"ArmOrderStaging": {"order_type": "Sell", "mode": "Percent", "sizing_value": 1,
           "auto_sl_points": null}})",
       "invalid type: null, expected i32"},
      {R"({"ArmOrderStaging": {"order_type": "sell", "mode": "Percent", "sizing_value": 1}})",
       "unknown VirtualOrderType: sell"},
      {R"({"ArmOrderStaging": {"order_type": 1, "mode": "percent", "sizing_value": 1}})",
       "unknown variant `percent`, expected one of `LOTS`, `Lots`, `PERCENT`, `Percent`, `CASH`, "
       "`Cash`"},
      {R"({"ArmOrderStaging": {"order_type": 1, "mode": 1, "sizing_value": 1}})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"ArmPendingOrderStaging": {"order_type": 0, "kind": "limit", "mode": "LOTS",
           "sizing_value": 1}})",
       "unknown variant `limit`, expected `Stop` or `Limit`"},
      {R"({"ArmPendingOrderStaging": {"order_type": 0, "kind": {}, "mode": "LOTS",
           "sizing_value": 1}})",
       "invalid value: map, expected map with a single key"},
      {R"({"ConfirmPointerLevels": {}})", "missing field `ticket`"},
      {R"({"ClosePositionFull": {"ticket": -3}})", "invalid value: integer `-3`, expected u64"},
      {R"({"ClosePositionFull": {"ticket": -0.0}})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"ClosePositionFull": {"ticket": 3}, "CancelStaging": {"target_ticket": 3}})",
       "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[\"ConcludeSession\"]", "invalid type: sequence, expected string or map"},
      {R"("concludeSession")",
       "unknown variant `concludeSession`, expected one of `SetPlaybackState`, "
       "`SetSpeedMultiplier`, `StepReplay`, `StepBackward`, `ArmOrderStaging`, "
       "`UpdateStagedPrice`, `UpdateStagedTakeProfit`, `ConfirmStagedOrder`, `CancelStaging`, "
       "`ArmPendingOrderStaging`, `ArmPendingOrderModification`, `SeedStagedOrderLeg`, "
       "`UpdateStagedPendingPrice`, `CancelPendingOrder`, `ClearPositionStop`, "
       "`SetPositionBreakEven`, `ClosePositionPartialByPercent`, `ClosePositionFull`, "
       "`CloseBulkPositions`, `SeedModificationLeg`, `ConfirmPointerLevels`, "
       "`CancelPointerLevels`, `InitializeSession`, `ConcludeSession`, `SaveCheckpoint`, "
       "`ContinueAsPractice`"},
      // Members are examined in byte order of their names: `price` before `target_ticket`.
      {R"({"UpdateStagedPrice": {"target_ticket": -1, "price": "x"}})",
       "invalid type: string \"x\", expected f64"},
      {R"({"UpdateStagedPrice": {"target_ticket": 1, "price": null}})",
       "invalid type: null, expected f64"},
      {R"({"SaveCheckpoint": {"checkpoint_name": 5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"SeedModificationLeg": {"ticket": 1, "is_sl": "true"}})",
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_error(c.text), c.error) << c.text;
  // The list holds 26 names, the same set the unknown-variant message above lists, so the count
  // and that message must change together.
  EXPECT_EQ(kSimActionNames.size(), 26u);
}

// The shared valid intent in object form. client_timestamp_msc is -5 to show that this member is
// signed. IntentFailures derives its broken inputs by editing this text.
constexpr std::string_view kIntent =
    R"({"origin":"Chart","client_request_id":5,"target_session_id":0,"observed_revision":40,)"
    R"("client_timestamp_msc":-5,"action":{"CancelStaging":{"target_ticket":2}}})";

TEST(Intents, IntentEnvelope) {
  const auto r = read_sim_intent(parse(kIntent));
  ASSERT_TRUE(r) << r.error();
  // The struct members are in array order: origin, client_request_id, target_session_id,
  // observed_revision, client_timestamp_msc, action.
  EXPECT_EQ(*r, (SimIntent{IntentOrigin::Chart, 5, 0, 40, -5, actions::CancelStaging{2}}));
  EXPECT_EQ(action_name(r->action), "CancelStaging");

  const auto array =
      read_sim_intent(parse(R"([{"Mt5Terminal": null}, 1, 2, 3, 4, "ConcludeSession"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (SimIntent{IntentOrigin::Mt5Terminal, 1, 2, 3, 4, actions::ConcludeSession{}}));

  EXPECT_EQ(read_intent_origin(parse(R"("SystemScheduler")")).value(),
            IntentOrigin::SystemScheduler);
  // Origin names are case-sensitive, so the lower-case spelling is refused and the message lists
  // all four accepted names.
  EXPECT_EQ(read_intent_origin(parse(R"("helmdeck")")).error(),
            "unknown variant `helmdeck`, expected one of `Helmdeck`, `Mt5Terminal`, "
            "`SystemScheduler`, `Chart`");
}

TEST(Intents, IntentFailures) {
  // Erases the named members from a copy of the valid intent and returns the read error. With both
  // origin and action gone, origin is reported: it comes first in declaration order, although
  // "action" sorts first by name.
  auto without = [](std::initializer_list<const char*> names) {
    nlohmann::json v = nlohmann::json::parse(kIntent);
    for (const char* n : names) v.erase(n);
    return read_sim_intent(v).error();
  };
  EXPECT_EQ(without({"action"}), "missing field `action`");
  EXPECT_EQ(without({"origin", "action"}), "missing field `origin`");

  nlohmann::json negative = parse(kIntent);
  // client_request_id is a u64, so -1 is refused with a range message rather than a type message.
  negative["client_request_id"] = -1;
  EXPECT_EQ(read_sim_intent(negative).error(), "invalid value: integer `-1`, expected u64");

  // Seven values are too many. An empty array reports the expected count of six, and a string or
  // null is refused as the wrong type for the whole struct.
  EXPECT_EQ(read_sim_intent(parse(R"([{"Mt5Terminal": null}, 1, 2, 3, 4, "ConcludeSession", 7])"))
                .error(),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read_sim_intent(parse("[]")).error(),
            "invalid length 0, expected struct SimIntent with 6 elements");
  EXPECT_EQ(read_sim_intent(parse(R"("x")")).error(),
            "invalid type: string \"x\", expected struct SimIntent");
  EXPECT_EQ(read_sim_intent(parse("null")).error(),
            "invalid type: null, expected struct SimIntent");
}

}  // namespace
}  // namespace velmora::domain
