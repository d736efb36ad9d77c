#pragma once
// Order staging: a risk-sized market order, every new pending order and every edit of a pending
// order first becomes a staged order, a proposal the trader adjusts (stop-loss, take-profit,
// trigger) and then confirms or cancels. At most one exists per engine.
#include <cstdint>

#include "domain/intents.hpp"
#include "engine/actions.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

// Whether the action is one of the staging actions this file handles: ArmOrderStaging,
// UpdateStagedPrice, UpdateStagedTakeProfit, ConfirmStagedOrder, CancelStaging,
// ArmPendingOrderStaging, ArmPendingOrderModification, SeedStagedOrderLeg and
// UpdateStagedPendingPrice.
bool is_staging_action(const domain::SimAction& action);

// Applies one staging action (after the challenge gate).
ActionResult apply_staging_action(EngineState& state, const domain::SimAction& action,
                                  std::int64_t sim_time_msc);

// Recomputes the staged order's figures after a stop-loss or take-profit leg of `ticket` moved.
void refresh_staged_figures(EngineState& state, std::uint64_t ticket, bool is_sl, double price);

}  // namespace velmora::engine
