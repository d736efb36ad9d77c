#pragma once
// Pointer levels: prices the trader points at (chart drags, terminal pointer input) become
// pointer legs, proposed stop-loss and take-profit levels per ticket that frames show with their
// projected risk and reward until they are confirmed or cancelled.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/account_records.hpp"
#include "domain/enums.hpp"
#include "domain/intents.hpp"
#include "engine/actions.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

// A pointer key: ticket in bits 0-55, stage in bits 56-59, leg in bits 60-63.
inline constexpr std::uint64_t kPointerTicketMask = (std::uint64_t{1} << 56) - 1;
inline constexpr std::uint8_t kLegStopLoss = 2;
inline constexpr std::uint8_t kLegTakeProfit = 3;
inline constexpr std::uint8_t kLegTrigger = 4;
inline constexpr std::uint8_t kStageRecordAndRefresh = 4;

struct PointerKey {
  std::uint64_t ticket = 0;
  std::uint8_t stage = 0;
  std::uint8_t leg = 0;
  bool operator==(const PointerKey&) const = default;
};

constexpr PointerKey split_pointer_key(std::uint64_t key) {
  return {key & kPointerTicketMask, static_cast<std::uint8_t>((key >> 56) & 0xF),
          static_cast<std::uint8_t>(key >> 60)};
}
constexpr std::uint64_t make_pointer_key(std::uint64_t ticket, std::uint8_t stage,
                                         std::uint8_t leg) {
  return (std::uint64_t{leg} << 60) | (std::uint64_t{stage} << 56) | (ticket & kPointerTicketMask);
}
// The key of a chart report: record and refresh, the stop-loss or take-profit leg.
constexpr std::uint64_t chart_pointer_key(std::uint64_t ticket, bool is_sl) {
  return make_pointer_key(ticket, kStageRecordAndRefresh, is_sl ? kLegStopLoss : kLegTakeProfit);
}

// What one ticket's projection is computed from.
struct TicketFigures {
  std::uint64_t ticket = 0;
  domain::VirtualOrderType side = domain::VirtualOrderType::Buy;
  double entry = 0;
  double volume = 0;
  std::optional<double> stop;
  std::optional<double> take;
  double valuation = 0;  // the price that converts the money of a USD-based pair
};

// Risk and reward of a ticket's stop and target, with the pips from the entry.
domain::ProtectionProjection project_ticket_protection(const EngineState& state,
                                                       const TicketFigures& figures);

// One projection per ticket with pointer legs (an open position, a pending order or the staged
// order), ascending by ticket; legs of tickets that no longer exist are skipped.
std::vector<domain::ProtectionProjection> build_protection_projections(const EngineState& state);

// Records a pointed price by its key; true when the state changed. A price that is not finite
// is refused (false, nothing stored); before storing, the legs of tickets that no longer exist
// are dropped, so a sender of made-up tickets cannot grow the map.
bool report_pointer_price(EngineState& state, std::uint64_t key, double price,
                          std::int64_t sim_time_msc);

// Copies the chart's current drag candidate into the state; true when the state changed. The
// candidate carries a bare ticket and its line: it is recorded under the key of a chart report
// (record and refresh, the stop-loss or take-profit leg), which also becomes the active
// pointer's key.
bool sync_drag_candidate(EngineState& state);

// Whether pointer legs may belong to a ticket: an open position, a pending order or the staged
// order's target; ticket 0 (the staged new order) while any order is staged.
bool pointer_ticket_exists(const EngineState& state, std::uint64_t ticket);

// Drops the legs of tickets that no longer exist (closed, cancelled or filled, a staged order
// gone). The frame capture calls it, so frames never carry such legs.
void prune_pointer_legs(EngineState& state);

// The modification refusal code of a rejection text (first match wins): TooClose 1,
// InvalidSide 2, Frozen 3, InvalidPrice or InvalidTriggerPrice 4, NoIntent 5, else 9.
std::int32_t refusal_code_of(std::string_view reason);
void set_refusal_code_from_reason(EngineState& state, std::string_view reason);

// The pointer actions (after the challenge gate). Seeding starts editing a level of an open
// position: its current level, else one at the configured distance.
ActionResult seed_modification_leg(EngineState& state,
                                   const domain::actions::SeedModificationLeg& action);
// Without typed levels applies the ticket's pointer legs; with one or both typed levels applies
// those (exactly 0 removes a level, any other value that is not a positive finite number is
// refused with "InvalidPrice"). Refusals set the modification refusal code and change nothing
// else; success resets it to 0.
ActionResult confirm_pointer_levels(EngineState& state,
                                    const domain::actions::ConfirmPointerLevels& action);
// Drops the ticket's legs and the active pointer, and resets the refusal code.
ActionResult cancel_pointer_levels(EngineState& state,
                                   const domain::actions::CancelPointerLevels& action);

}  // namespace velmora::engine
