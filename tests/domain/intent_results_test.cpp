/*
 * Checks the exact JSON text written for simulated intent results. The text is a fixed envelope of
 * engine sequence, request id, origin name, session id and revision, followed by an outcome
 * written as a single-key object named after its variant. The tests also check that an origin read
 * from an intent is written back by its name, and that the outcome writer can add its member to an
 * object the caller has already opened.
 */
#include "domain/intent_results.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora::domain {
namespace {

TEST(IntentResults, ResultTexts) {
  // Each case pairs an outcome with the exact text expected after "outcome":. A NaN price is
  // expected as null, INT32_MIN is expected written in full as -2147483648, and quotes,
  // backslashes and newlines in a reason are expected escaped.
  struct Case {
    IntentOutcome outcome;
    const char* text;
  } cases[] = {
      {outcomes::Staged{7, 1.0845, 0.5},
       R"({"Staged":{"intent_id":7,"proposed_price":1.0845,"calculated_lots":0.5}})"},
      {outcomes::Staged{7, std::nan(""), 0.5},
       R"({"Staged":{"intent_id":7,"proposed_price":null,"calculated_lots":0.5}})"},
      {outcomes::Accepted{9, 1.0847}, R"({"Accepted":{"ticket":9,"execution_price":1.0847}})"},
      {outcomes::Rejected{"StaleSession"}, R"({"Rejected":{"reason":"StaleSession"}})"},
      {outcomes::Rejected{"a \"quoted\" \\ line\nbreak"},
       R"({"Rejected":{"reason":"a \"quoted\" \\ line\nbreak"}})"},
      {outcomes::Failed{INT32_MIN, "boom"},
       R"({"Failed":{"error_code":-2147483648,"message":"boom"}})"},
  };
  for (const auto& c : cases) {
    // The envelope values stay fixed (12, 5, Helmdeck, 3, 40), so only the outcome text differs
    // between cases; the trailing "}" closes the outer object.
    const SimIntentResult result{12, 5, IntentOrigin::Helmdeck, 3, 40, c.outcome};
    EXPECT_EQ(write_sim_intent_result(result),
              std::string(R"({"engine_intent_seq":12,"client_request_id":5,"origin":"Helmdeck",)"
                          R"("session_id":3,"resulting_revision":40,"outcome":)") +
                  c.text + "}");
  }
}

TEST(IntentResults, OriginIsWrittenByName) {
  // The origin is given in map form {"Chart":null}, but it must be written back as the plain
  // string "Chart".
  const auto intent = read_sim_intent(nlohmann::json::parse(
      R"({"origin":{"Chart":null},"client_request_id":1,"target_session_id":0,)"
      R"("observed_revision":0,"client_timestamp_msc":0,"action":"ConcludeSession"})"));
  ASSERT_TRUE(intent) << intent.error();
  const SimIntentResult result{1, intent->client_request_id, intent->origin, 2,
                               3, outcomes::Accepted{0, 0}};
  EXPECT_NE(write_sim_intent_result(result).find(R"("origin":"Chart")"), std::string::npos);
}

TEST(IntentResults, OutcomeAppendsToAnOpenObject) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.u64_value(1);
  // write_intent_outcome writes its own "outcome" key, so the caller only opens and closes the
  // surrounding object.
  write_intent_outcome(w, outcomes::Rejected{"NoIntent"});
  w.end_object();
  EXPECT_EQ(w.text(), R"({"id":1,"outcome":{"Rejected":{"reason":"NoIntent"}}})");
}

}  // namespace
}  // namespace velmora::domain
