#pragma once
// Order staging: a risk-sized market order, every new pending order and every edit of a pending
// order first becomes a staged order, a proposal the trader adjusts (stop-loss, take-profit,
// trigger) and then confirms or cancels. At most one exists per engine.
//
// Three shapes occur: a staged market order (target ticket 0, no pending kind, always sized by
// risk), a staged new pending order (target ticket 0, a pending kind) and a staged edit of a
// pending order (target ticket = the order, sized in lots). The pointer legs of a new order are
// kept under ticket 0, those of an edit under the order's ticket.
//
// Everything here runs on the engine loop task, after the challenge gate of the action
// executor. A refusal leaves the staged order, the pointer legs and the account as they were.
#include <cstdint>

#include "domain/enums.hpp"
#include "domain/intents.hpp"
#include "engine/actions.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

// Whether the action is one of the staging actions this file handles: ArmOrderStaging,
// UpdateStagedPrice, UpdateStagedTakeProfit, ConfirmStagedOrder, CancelStaging,
// ArmPendingOrderStaging, ArmPendingOrderModification, SeedStagedOrderLeg and
// UpdateStagedPendingPrice.
bool is_staging_action(const domain::SimAction& action);

// Applies one staging action at `sim_time_msc` (after the challenge gate). One overload per
// staging action, so an action without its handler does not compile.
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::ArmOrderStaging& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::UpdateStagedPrice& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::UpdateStagedTakeProfit& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::ConfirmStagedOrder& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state, const domain::actions::CancelStaging& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::ArmPendingOrderStaging& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::ArmPendingOrderModification& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::SeedStagedOrderLeg& action,
                                  std::int64_t sim_time_msc);
ActionResult apply_staging_action(EngineState& state,
                                  const domain::actions::UpdateStagedPendingPrice& action,
                                  std::int64_t sim_time_msc);

// Whether a staged order exists and `ticket` names it: 0 names any staged order, and a staged
// new order (target ticket 0) answers to any ticket.
bool staged_order_matches(const EngineState& state, std::uint64_t ticket);

// The immediate market order of ArmOrderStaging with configured stop and target distances (in
// points) or in lots: checks the distances, sizes the order and opens it at the entry side of
// the quote. A target too close to the market is dropped; a stop too close refuses the order.
ActionResult validate_staged_order(EngineState& state, domain::VirtualOrderType side,
                                   domain::SizingMode mode, double value,
                                   std::int32_t auto_sl_points, std::int32_t auto_tp_points,
                                   std::int64_t sim_time_msc);

// Recomputes the staged order's figures after a stop-loss or take-profit leg of `ticket` moved:
// a moved stop re-sizes the order (lots, risk); either move recomputes the reward and the
// reward-to-risk ratio from the take-profit leg. Nothing changes without a matching staged order
// or without a usable entry price.
void refresh_staged_figures(EngineState& state, std::uint64_t ticket, bool is_sl, double price);

}  // namespace velmora::engine
