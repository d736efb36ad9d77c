/*
 * Implements the intent readers by handing each value to the generic json::from_value for its
 * type, and names an action by its active variant index.
 */
#include "domain/intents.hpp"

#include "common/json/value_reader.hpp"

namespace velmora::domain {

std::string_view action_name(const SimAction& action) {
  // Entry i of kSimActionNames is alternative i's kName, so a StepReplay action yields
  // "StepReplay".
  return kSimActionNames[action.index()];
}

std::expected<SimIntent, std::string> read_sim_intent(const nlohmann::json& value) {
  return json::from_value<SimIntent>(value);
}

std::expected<IntentOrigin, std::string> read_intent_origin(const nlohmann::json& value) {
  return json::from_value<IntentOrigin>(value);
}

std::expected<SimAction, std::string> read_sim_action(const nlohmann::json& value) {
  return json::from_value<SimAction>(value);
}

}  // namespace velmora::domain
