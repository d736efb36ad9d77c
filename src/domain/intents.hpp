/*
 * Declares the intent record and its 26 action alternatives, plus the tables the json reader needs
 * to fill them. IntentOrigin reads through its name table, and every struct-shaped action reads
 * through a describe overload that lists its members. SimAction is read by a hand-written Codec
 * specialization: it takes the variant's name and finds its index in kSimActionNames. It then
 * dispatches on the alternative's VariantKind to read no data, one bare value into its value
 * field, or an object of named members. SimIntent's own table uses that codec for its action
 * member.
 */
#pragma once
// Engine intents: who asks (`IntentOrigin`), what they had seen, and the `SimAction` to run.
// Intents arrive as parsed command arguments and are only read, never written.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json/record.hpp"
#include "domain/enums.hpp"
#include "domain/order_records.hpp"

namespace velmora::domain {

enum class IntentOrigin : std::uint8_t {
  Helmdeck = 0,
  Mt5Terminal = 1,
  SystemScheduler = 2,
  Chart = 3
};

inline constexpr json::EnumName<IntentOrigin> kIntentOriginNames[] = {
    {"Helmdeck", IntentOrigin::Helmdeck},
    {"Mt5Terminal", IntentOrigin::Mt5Terminal},
    {"SystemScheduler", IntentOrigin::SystemScheduler},
    {"Chart", IntentOrigin::Chart}};

// Tag-selected hook that hands json::EnumNames the name table together with
// IntentOrigin::Helmdeck.
constexpr json::EnumNames<IntentOrigin> enum_names(std::type_identity<IntentOrigin>) {
  return {kIntentOriginNames, IntentOrigin::Helmdeck};
}

// Shape of a variant's data: none, one bare value, or named members.
enum class VariantKind : std::uint8_t { kUnit, kNewtype, kStruct };

namespace actions {

// Gives each action its wire name, its data shape and defaulted equality; the wire name is the
// stringized type name, so renaming a struct renames the variant it is read from. Each use
// supplies the final semicolon.
#define VELMORA_ACTION(Name, Kind)                        \
  static constexpr std::string_view kName = #Name;        \
  static constexpr VariantKind kKind = VariantKind::Kind; \
  bool operator==(const Name&) const = default

struct SetPlaybackState {
  VELMORA_ACTION(SetPlaybackState, kNewtype);
  // Newtype actions must keep their data in a member named value, because the SimAction codec
  // reads action.value directly.
  PlaybackState value = PlaybackState::Stopped;
};
struct SetSpeedMultiplier {
  VELMORA_ACTION(SetSpeedMultiplier, kNewtype);
  std::uint32_t value = 0;
};
struct StepReplay {
  VELMORA_ACTION(StepReplay, kStruct);
  std::uint32_t step_seconds = 0;
  bool auto_pause = false;
};
struct StepBackward {
  VELMORA_ACTION(StepBackward, kStruct);
  std::uint32_t step_seconds = 0;
  bool auto_pause = false;
};
struct ArmOrderStaging {
  VELMORA_ACTION(ArmOrderStaging, kStruct);
  VirtualOrderType order_type = VirtualOrderType::Buy;
  SizingMode mode = SizingMode::Lots;
  double sizing_value = 0;
  std::int32_t auto_sl_points = 0;
  std::int32_t auto_tp_points = 0;
};
struct UpdateStagedPrice {
  VELMORA_ACTION(UpdateStagedPrice, kStruct);
  std::uint64_t target_ticket = 0;
  double price = 0;
};
struct UpdateStagedTakeProfit {
  VELMORA_ACTION(UpdateStagedTakeProfit, kStruct);
  std::uint64_t target_ticket = 0;
  double price = 0;
};
struct ConfirmStagedOrder {
  VELMORA_ACTION(ConfirmStagedOrder, kStruct);
  std::uint64_t target_ticket = 0;
};
struct CancelStaging {
  VELMORA_ACTION(CancelStaging, kStruct);
  std::uint64_t target_ticket = 0;
};
struct ArmPendingOrderStaging {
  VELMORA_ACTION(ArmPendingOrderStaging, kStruct);
  VirtualOrderType order_type = VirtualOrderType::Buy;
  PendingKind kind = PendingKind::Stop;
  SizingMode mode = SizingMode::Lots;
  double sizing_value = 0;
};
struct ArmPendingOrderModification {
  VELMORA_ACTION(ArmPendingOrderModification, kStruct);
  std::uint64_t ticket = 0;
};
struct SeedStagedOrderLeg {
  VELMORA_ACTION(SeedStagedOrderLeg, kStruct);
  std::uint64_t target_ticket = 0;
  bool is_sl = false;
};
struct UpdateStagedPendingPrice {
  VELMORA_ACTION(UpdateStagedPendingPrice, kStruct);
  std::uint64_t target_ticket = 0;
  double price = 0;
};
struct CancelPendingOrder {
  VELMORA_ACTION(CancelPendingOrder, kStruct);
  std::uint64_t ticket = 0;
};
struct ClearPositionStop {
  VELMORA_ACTION(ClearPositionStop, kStruct);
  std::uint64_t ticket = 0;
  bool is_sl = false;
};
struct SetPositionBreakEven {
  VELMORA_ACTION(SetPositionBreakEven, kStruct);
  std::uint64_t ticket = 0;
};
struct ClosePositionPartialByPercent {
  VELMORA_ACTION(ClosePositionPartialByPercent, kStruct);
  std::uint64_t ticket = 0;
  double percent = 0;
};
struct ClosePositionFull {
  VELMORA_ACTION(ClosePositionFull, kStruct);
  std::uint64_t ticket = 0;
};
struct CloseBulkPositions {
  VELMORA_ACTION(CloseBulkPositions, kStruct);
  std::uint32_t filter_mode = 0;
};
struct SeedModificationLeg {
  VELMORA_ACTION(SeedModificationLeg, kStruct);
  std::uint64_t ticket = 0;
  bool is_sl = false;
};
struct ConfirmPointerLevels {
  VELMORA_ACTION(ConfirmPointerLevels, kStruct);
  std::uint64_t ticket = 0;
  std::optional<double> confirmed_sl;
  std::optional<double> confirmed_tp;
};
struct CancelPointerLevels {
  VELMORA_ACTION(CancelPointerLevels, kStruct);
  std::uint64_t ticket = 0;
};
struct InitializeSession {
  VELMORA_ACTION(InitializeSession, kStruct);
  std::uint64_t session_id = 0;
  double initial_balance = 0;
  std::uint32_t leverage = 0;
};
struct ConcludeSession {
  // Unit actions carry no fields and have no describe overload; the codec handles them with
  // read_unit_data alone.
  VELMORA_ACTION(ConcludeSession, kUnit);
};
struct SaveCheckpoint {
  VELMORA_ACTION(SaveCheckpoint, kStruct);
  std::string checkpoint_name;
};
struct ContinueAsPractice {
  VELMORA_ACTION(ContinueAsPractice, kUnit);
};

#undef VELMORA_ACTION

// Member tables of the struct variants (the record name is never shown: their data is read
// only from an object).
template <class A, class M>
constexpr auto one_member(std::string_view name, M A::*ptr) {
  // A and M are deduced from the member pointer, so one_member("ticket",
  // &CancelPendingOrder::ticket) builds a one-entry table named "CancelPendingOrder".
  return json::record<A>(A::kName, json::member(name, ptr));
}

// Each struct action needs an overload like this one, because read_record_object fills the action
// from an object through it; newtype and unit actions have none.
constexpr auto describe(std::type_identity<StepReplay>) {
  using R = StepReplay;
  return json::record<R>(R::kName, json::member("step_seconds", &R::step_seconds),
                         json::member("auto_pause", &R::auto_pause));
}
constexpr auto describe(std::type_identity<StepBackward>) {
  using R = StepBackward;
  return json::record<R>(R::kName, json::member("step_seconds", &R::step_seconds),
                         json::member("auto_pause", &R::auto_pause));
}
constexpr auto describe(std::type_identity<ArmOrderStaging>) {
  using R = ArmOrderStaging;
  return json::record<R>(R::kName, json::member("order_type", &R::order_type),
                         json::member("mode", &R::mode),
                         json::member("sizing_value", &R::sizing_value),
                         json::member("auto_sl_points", &R::auto_sl_points, json::kDefault),
                         json::member("auto_tp_points", &R::auto_tp_points, json::kDefault));
}
constexpr auto describe(std::type_identity<UpdateStagedPrice>) {
  using R = UpdateStagedPrice;
  return json::record<R>(R::kName, json::member("target_ticket", &R::target_ticket),
                         json::member("price", &R::price));
}
constexpr auto describe(std::type_identity<UpdateStagedTakeProfit>) {
  using R = UpdateStagedTakeProfit;
  return json::record<R>(R::kName, json::member("target_ticket", &R::target_ticket),
                         json::member("price", &R::price));
}
// Single-member tables go through one_member, which reuses the action's kName as the record name.
constexpr auto describe(std::type_identity<ConfirmStagedOrder>) {
  return one_member("target_ticket", &ConfirmStagedOrder::target_ticket);
}
constexpr auto describe(std::type_identity<CancelStaging>) {
  return one_member("target_ticket", &CancelStaging::target_ticket);
}
constexpr auto describe(std::type_identity<ArmPendingOrderStaging>) {
  using R = ArmPendingOrderStaging;
  return json::record<R>(R::kName, json::member("order_type", &R::order_type),
                         json::member("kind", &R::kind), json::member("mode", &R::mode),
                         json::member("sizing_value", &R::sizing_value));
}
constexpr auto describe(std::type_identity<ArmPendingOrderModification>) {
  return one_member("ticket", &ArmPendingOrderModification::ticket);
}
constexpr auto describe(std::type_identity<SeedStagedOrderLeg>) {
  using R = SeedStagedOrderLeg;
  return json::record<R>(R::kName, json::member("target_ticket", &R::target_ticket),
                         json::member("is_sl", &R::is_sl));
}
constexpr auto describe(std::type_identity<UpdateStagedPendingPrice>) {
  using R = UpdateStagedPendingPrice;
  return json::record<R>(R::kName, json::member("target_ticket", &R::target_ticket),
                         json::member("price", &R::price));
}
constexpr auto describe(std::type_identity<CancelPendingOrder>) {
  return one_member("ticket", &CancelPendingOrder::ticket);
}
constexpr auto describe(std::type_identity<ClearPositionStop>) {
  using R = ClearPositionStop;
  return json::record<R>(R::kName, json::member("ticket", &R::ticket),
                         json::member("is_sl", &R::is_sl));
}
constexpr auto describe(std::type_identity<SetPositionBreakEven>) {
  return one_member("ticket", &SetPositionBreakEven::ticket);
}
constexpr auto describe(std::type_identity<ClosePositionPartialByPercent>) {
  using R = ClosePositionPartialByPercent;
  return json::record<R>(R::kName, json::member("ticket", &R::ticket),
                         json::member("percent", &R::percent));
}
constexpr auto describe(std::type_identity<ClosePositionFull>) {
  return one_member("ticket", &ClosePositionFull::ticket);
}
constexpr auto describe(std::type_identity<CloseBulkPositions>) {
  return one_member("filter_mode", &CloseBulkPositions::filter_mode);
}
constexpr auto describe(std::type_identity<SeedModificationLeg>) {
  using R = SeedModificationLeg;
  return json::record<R>(R::kName, json::member("ticket", &R::ticket),
                         json::member("is_sl", &R::is_sl));
}
constexpr auto describe(std::type_identity<ConfirmPointerLevels>) {
  using R = ConfirmPointerLevels;
  return json::record<R>(R::kName, json::member("ticket", &R::ticket),
                         json::member("confirmed_sl", &R::confirmed_sl, json::kDefault),
                         json::member("confirmed_tp", &R::confirmed_tp, json::kDefault));
}
constexpr auto describe(std::type_identity<CancelPointerLevels>) {
  return one_member("ticket", &CancelPointerLevels::ticket);
}
constexpr auto describe(std::type_identity<InitializeSession>) {
  using R = InitializeSession;
  return json::record<R>(R::kName, json::member("session_id", &R::session_id),
                         json::member("initial_balance", &R::initial_balance),
                         json::member("leverage", &R::leverage));
}
constexpr auto describe(std::type_identity<SaveCheckpoint>) {
  return one_member("checkpoint_name", &SaveCheckpoint::checkpoint_name);
}

}  // namespace actions

// The 26 actions, in their fixed declaration order.
using SimAction = std::variant<
    actions::SetPlaybackState, actions::SetSpeedMultiplier, actions::StepReplay,
    actions::StepBackward, actions::ArmOrderStaging, actions::UpdateStagedPrice,
    actions::UpdateStagedTakeProfit, actions::ConfirmStagedOrder, actions::CancelStaging,
    actions::ArmPendingOrderStaging, actions::ArmPendingOrderModification,
    actions::SeedStagedOrderLeg, actions::UpdateStagedPendingPrice, actions::CancelPendingOrder,
    actions::ClearPositionStop, actions::SetPositionBreakEven,
    actions::ClosePositionPartialByPercent, actions::ClosePositionFull, actions::CloseBulkPositions,
    actions::SeedModificationLeg, actions::ConfirmPointerLevels, actions::CancelPointerLevels,
    actions::InitializeSession, actions::ConcludeSession, actions::SaveCheckpoint,
    actions::ContinueAsPractice>;

// An immediately invoked template lambda expands the indices 0 to 25 and takes each alternative's
// kName, so kSimActionNames[2] is "StepReplay". Adding an alternative to SimAction adds its name
// with no edit here.
inline constexpr auto kSimActionNames = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, SimAction>::kName...};
}
(std::make_index_sequence<std::variant_size_v<SimAction>>{});

std::string_view action_name(const SimAction& action);

struct SimIntent {
  IntentOrigin origin = IntentOrigin::Helmdeck;
  std::uint64_t client_request_id = 0;
  std::uint64_t target_session_id = 0;
  std::uint64_t observed_revision = 0;
  std::int64_t client_timestamp_msc = 0;
  // Holds exactly one of the 26 actions; a default SimIntent holds SetPlaybackState with
  // PlaybackState::Stopped, the first alternative.
  SimAction action;

  bool operator==(const SimIntent&) const = default;
};

}  // namespace velmora::domain

namespace velmora::json {

// Declared in this header so that every translation unit reading a SimIntent's action member uses
// this codec; the variant is chosen by its name, not by a numeric index.
template <>
struct Codec<domain::SimAction> {
  template <class Src>
  static bool read(Src& s, domain::SimAction& out) {
    std::string name;
    bool has_data = false;
    // read_variant_head supplies the variant name and whether data follows it; has_data is passed
    // on to end_variant so the same shape is closed.
    if (!read_variant_head(s, name, has_data)) return false;
    std::size_t index = 0;
    // Linear search by name over the 26 entries; "StepBackward" stops at index 3, and a name that
    // matches nothing leaves index equal to the size.
    while (index < domain::kSimActionNames.size() && domain::kSimActionNames[index] != name)
      ++index;
    // The error lists every accepted name, as "unknown variant `X`, expected one of
    // `SetPlaybackState`, `SetSpeedMultiplier`, ...".
    if (index == domain::kSimActionNames.size())
      return s.fail(unknown_variant(name, domain::kSimActionNames));
    // end_variant runs only after the alternative was read successfully, because && stops at the
    // first false.
    return read_at(s, out, index, has_data,
                   std::make_index_sequence<std::variant_size_v<domain::SimAction>>{}) &&
           end_variant(s, has_data);
  }

 private:
  template <class Src, std::size_t... I>
  static bool read_at(Src& s, domain::SimAction& out, std::size_t index, bool has_data,
                      std::index_sequence<I...>) {
    bool ok = false;
    ((I == index ? (ok = read_alternative<Src, std::variant_alternative_t<I, domain::SimAction>>(
                        s, out, has_data),
                    true)
                 : false) ||
     ...);
    return ok;
  }

  // Builds the action in a local and moves it into out only after every step succeeds, so a failed
  // read leaves out unchanged.
  template <class Src, class A>
  static bool read_alternative(Src& s, domain::SimAction& out, bool has_data) {
    // Starts from the defaults written in the struct.
    A action{};
    if constexpr (A::kKind == domain::VariantKind::kUnit) {
      // Unit actions fill no fields, so success depends only on read_unit_data.
      if (!read_unit_data(s, has_data)) return false;
    } else {
      // This is the expected shape used in messages; a struct action given a bare name fails with
      // "invalid type: unit variant, expected struct variant".
      constexpr std::string_view kExpected =
          A::kKind == domain::VariantKind::kNewtype ? "newtype variant" : "struct variant";
      if (!has_data) return s.fail(invalid_type("unit variant", kExpected));
      // Moves the source onto the variant's data: past the `:` in text input, or onto the pending
      // member in a tree source.
      if (!s.member_value()) return false;
      if constexpr (A::kKind == domain::VariantKind::kNewtype) {
        // The bare value goes through the codec of value's declared type, for example
        // PlaybackState for SetPlaybackState.
        if (!Codec<decltype(action.value)>::read(s, action.value)) return false;
      } else {
        // Non-objects are named in the error, as in "invalid type: integer `5`, expected struct
        // variant".
        if (s.peek() != Kind::kObject) return s.fail_invalid_type(kExpected);
        if (!read_record_object(s, action)) return false;
      }
    }
    out = std::move(action);
    return true;
  }
};

}  // namespace velmora::json

namespace velmora::domain {

// Every SimIntent member is listed plainly; "action" is read with the Codec<SimAction>
// specialization above.
constexpr auto describe(std::type_identity<SimIntent>) {
  using R = SimIntent;
  using json::member;
  return json::record<R>(
      "SimIntent", member("origin", &R::origin), member("client_request_id", &R::client_request_id),
      member("target_session_id", &R::target_session_id),
      member("observed_revision", &R::observed_revision),
      member("client_timestamp_msc", &R::client_timestamp_msc), member("action", &R::action));
}

// Readers of the command argument `intent` and its parts; each failure is one text.
[[nodiscard]] std::expected<SimIntent, std::string> read_sim_intent(const nlohmann::json& value);
[[nodiscard]] std::expected<IntentOrigin, std::string> read_intent_origin(
    const nlohmann::json& value);
[[nodiscard]] std::expected<SimAction, std::string> read_sim_action(const nlohmann::json& value);

}  // namespace velmora::domain
