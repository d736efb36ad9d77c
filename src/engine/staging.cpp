#include "engine/staging.hpp"

#include <variant>

namespace velmora::engine {

namespace act = domain::actions;

bool is_staging_action(const domain::SimAction& action) {
  return std::holds_alternative<act::ArmOrderStaging>(action) ||
         std::holds_alternative<act::UpdateStagedPrice>(action) ||
         std::holds_alternative<act::UpdateStagedTakeProfit>(action) ||
         std::holds_alternative<act::ConfirmStagedOrder>(action) ||
         std::holds_alternative<act::CancelStaging>(action) ||
         std::holds_alternative<act::ArmPendingOrderStaging>(action) ||
         std::holds_alternative<act::ArmPendingOrderModification>(action) ||
         std::holds_alternative<act::SeedStagedOrderLeg>(action) ||
         std::holds_alternative<act::UpdateStagedPendingPrice>(action);
}

ActionResult apply_staging_action(EngineState& state, const domain::SimAction& action,
                                  std::int64_t sim_time_msc) {
  return apply_unbuilt_action(state, action, sim_time_msc);
}

void refresh_staged_figures(EngineState&, std::uint64_t, bool, double) {}

}  // namespace velmora::engine
