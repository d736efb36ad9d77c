#include "launch/conclude.hpp"

#include <utility>
#include <variant>

#include "common/timer.hpp"
#include "domain/intents.hpp"
#include "engine/requests.hpp"

namespace velmora::launch {

namespace {

bool refused_as_busy(const domain::SimIntentResult& result) {
  const auto* rejected = std::get_if<domain::outcomes::Rejected>(&result.outcome);
  return rejected != nullptr && rejected->reason == "EngineBackpressure";
}

}  // namespace

common::Task<void> conclude_session_task(std::shared_ptr<engine::EngineHandles> handles,
                                         std::uint64_t generation,
                                         std::function<bool(std::uint64_t)> end_session_state,
                                         ConcludeTimings timings) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    domain::SimIntent intent;
    intent.origin = domain::IntentOrigin::Chart;
    intent.action = domain::actions::ConcludeSession{};
    auto sending = engine::send_engine_request(std::move(intent), handles->request_sender());
    const domain::SimIntentResult result = co_await std::move(sending);
    // A busy engine has not seen the conclusion: it gets a little time to make room, as long
    // as its session is still the current one, so its end-of-session work is not lost.
    if (!refused_as_busy(result) || attempt >= timings.busy_retries ||
        engine::engine_generation() != generation) {
      break;
    }
    co_await common::sleep_for(timings.busy_pause);
  }
  if (end_session_state) end_session_state(generation);
  handles.reset();
}

}  // namespace velmora::launch
