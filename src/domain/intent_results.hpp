/*
 * Defines the outcome alternatives and the result record the engine sends back, along with the
 * member tables used to write them. Each alternative carries a static kName, which
 * IntentOutcomeCodec writes as the wrapping key. It also has a describe overload, chosen by its
 * std::type_identity tag, that names its members. SimIntentResult's table sends its outcome member
 * through IntentOutcomeCodec rather than the default member writer, so the outcome nests as a
 * named object inside the result.
 */
#pragma once
// The answer of the engine to one intent: which intent, which session, the revision reached and
// how the intent ended. Results are only written (compact text).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json/record.hpp"
#include "domain/intents.hpp"

namespace velmora::domain {

namespace outcomes {

struct Accepted {
  static constexpr std::string_view kName = "Accepted";
  std::uint64_t ticket = 0;
  double execution_price = 0;
  bool operator==(const Accepted&) const = default;
};

struct Staged {
  static constexpr std::string_view kName = "Staged";
  std::uint64_t intent_id = 0;
  double proposed_price = 0;
  double calculated_lots = 0;
  bool operator==(const Staged&) const = default;
};

struct Rejected {
  static constexpr std::string_view kName = "Rejected";
  std::string reason;
  bool operator==(const Rejected&) const = default;
};

struct Failed {
  static constexpr std::string_view kName = "Failed";
  std::int32_t error_code = 0;
  std::string message;
  bool operator==(const Failed&) const = default;
};

// Member tables are selected by tag, so no instance is needed; the record name passed is each
// alternative's kName, and the member strings are the keys written.
constexpr auto describe(std::type_identity<Accepted>) {
  using R = Accepted;
  return json::record<R>(R::kName, json::member("ticket", &R::ticket),
                         json::member("execution_price", &R::execution_price));
}
constexpr auto describe(std::type_identity<Staged>) {
  using R = Staged;
  return json::record<R>(R::kName, json::member("intent_id", &R::intent_id),
                         json::member("proposed_price", &R::proposed_price),
                         json::member("calculated_lots", &R::calculated_lots));
}
constexpr auto describe(std::type_identity<Rejected>) {
  using R = Rejected;
  return json::record<R>(R::kName, json::member("reason", &R::reason));
}
constexpr auto describe(std::type_identity<Failed>) {
  using R = Failed;
  return json::record<R>(R::kName, json::member("error_code", &R::error_code),
                         json::member("message", &R::message));
}

}  // namespace outcomes

using IntentOutcome =
    std::variant<outcomes::Accepted, outcomes::Staged, outcomes::Rejected, outcomes::Failed>;

// An outcome is an object with one member named after the variant, holding the variant's data.
struct IntentOutcomeCodec {
  static void write(json::Writer& w, const IntentOutcome& outcome);
};

struct SimIntentResult {
  std::uint64_t engine_intent_seq = 0;
  std::uint64_t client_request_id = 0;
  // Defaults to Helmdeck, the first IntentOrigin, when a result is built without naming its
  // origin.
  IntentOrigin origin = IntentOrigin::Helmdeck;
  std::uint64_t session_id = 0;
  std::uint64_t resulting_revision = 0;
  IntentOutcome outcome;

  // Defaulted equality also compares the outcome variant, so two results differ when their
  // alternatives or those alternatives' fields differ.
  bool operator==(const SimIntentResult&) const = default;
};

constexpr auto describe(std::type_identity<SimIntentResult>) {
  using R = SimIntentResult;
  using json::member;
  // The explicit codec argument on "outcome" is what sends the variant through IntentOutcomeCodec;
  // every other member uses the writer's default for its type.
  return json::record<R>("SimIntentResult", member("engine_intent_seq", &R::engine_intent_seq),
                         member("client_request_id", &R::client_request_id),
                         member("origin", &R::origin), member("session_id", &R::session_id),
                         member("resulting_revision", &R::resulting_revision),
                         member<IntentOutcomeCodec>("outcome", &R::outcome));
}

std::string write_sim_intent_result(const SimIntentResult& result);

// Appends the member "outcome" to an object being written.
void write_intent_outcome(json::Writer& w, const IntentOutcome& outcome);

}  // namespace velmora::domain
