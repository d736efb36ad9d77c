/*
 * Writes intent results as JSON: an outcome becomes a one-member object keyed by its alternative's
 * name, and a whole result becomes compact text.
 */
#include "domain/intent_results.hpp"

namespace velmora::domain {

void IntentOutcomeCodec::write(json::Writer& w, const IntentOutcome& outcome) {
  std::visit(
      [&w](const auto& variant) {
        w.begin_object();
        // The key comes from the deduced alternative's static kName, so a Staged outcome is
        // written under "Staged".
        w.key(std::remove_cvref_t<decltype(variant)>::kName);
        json::write_record(w, variant);
        w.end_object();
      },
      outcome);
}

std::string write_sim_intent_result(const SimIntentResult& result) {
  return json::to_compact(result);
}

void write_intent_outcome(json::Writer& w, const IntentOutcome& outcome) {
  w.key("outcome");
  IntentOutcomeCodec::write(w, outcome);
}

}  // namespace velmora::domain
