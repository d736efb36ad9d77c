// The conclusion of a chart session whose window closed: the engine's own conclusion first,
// a busy engine given time, and a newer session left alone.
#include "launch/conclude.hpp"

#include <gtest/gtest.h>

#include "engine/engine_records.hpp"
#include "launch/chart_launch.hpp"
#include "launch_fixture.hpp"

namespace velmora::launch {
namespace {

using testing::Outcome;
using testing::RunningLaunch;

// An engine whose request queue the test holds: only its queue and mode matter here.
class QueueOnlyEngine : public engine::EngineHandles {
 public:
  // Holds a sender whose receiver the test keeps, so whatever the conclusion sends lands in a
  // queue the test can fill or drain.
  explicit QueueOnlyEngine(common::Sender<engine::EngineRequest> requests)
      : requests_(std::move(requests)) {}
  void signal_stop() override {}
  engine::SessionMode session_mode() const override { return engine::SessionMode::Chart; }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate>) override {
    return {};
  }
  // Each call hands out the same held sender, so every request the conclusion makes reaches the
  // test's receiver.
  common::Sender<engine::EngineRequest> request_sender() const override { return requests_; }

 private:
  common::Sender<engine::EngineRequest> requests_;
};

class Conclude : public testing::LaunchTest {
 protected:
  // Stands in for the session teardown: records every generation asked to end, then takes the
  // engine handle only if that generation is still the installed one, answering whether it did.
  std::function<bool(std::uint64_t)> ending() {
    return [this](std::uint64_t generation) {
      ended_.push_back(generation);
      return engine::take_engine_handle_if(generation);
    };
  }
  // Drives the conclusion task to completion on this thread and fails the test if it reports an
  // error; default timings unless a test passes its own.
  void run(std::shared_ptr<engine::EngineHandles> handles, std::uint64_t generation,
           ConcludeTimings timings = {}) {
    auto outcome =
        common::block_on(conclude_session_task(std::move(handles), generation, ending(), timings));
    ASSERT_TRUE(outcome) << outcome.error();
  }
  std::vector<std::uint64_t> ended_;
};

TEST_F(Conclude, TheEngineConcludesThenTheSessionIsTornDown) {
  RunningLaunch launch(launch_chart_session(arguments(), services()));
  ASSERT_TRUE(launch.answer());
  // Captured while the session runs, since the conclusion takes the handle away.
  const auto handles = engine::clone_engine_handles();
  const std::uint64_t generation = engine::engine_generation();
  run(handles, generation);
  EXPECT_EQ(ended_, std::vector<std::uint64_t>{generation});
  EXPECT_FALSE(engine::clone_engine_handles());
}

TEST_F(Conclude, ABusyEngineGetsTimeThenTheSessionEndsEvenWithoutItsConclusion) {
  // A queue of one slot: the filler below fills it, so the conclusion's first send finds no room.
  auto [tx, rx] = common::make_channel<engine::EngineRequest>(1);
  auto busy = std::make_shared<QueueOnlyEngine>(tx);
  engine::EngineRequest filler;
  ASSERT_TRUE(tx.try_send(std::move(filler)));
  engine::install_engine_handles(busy);
  const std::uint64_t generation = engine::engine_generation();

  // Room is made while the task waits: the conclusion gets through and is answered.
  std::thread engine_side([&rx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)rx.try_receive();  // the filler
    auto conclude = rx.blocking_receive_for(testing::kPatience);
    ASSERT_TRUE(conclude);
    EXPECT_TRUE(std::holds_alternative<domain::actions::ConcludeSession>(conclude->intent.action));
    EXPECT_EQ(conclude->intent.origin, domain::IntentOrigin::Chart);
    conclude->reply.send(domain::SimIntentResult{});
  });
  // A thousand retries about a millisecond apart span well past the engine thread's 20 ms delay,
  // so the conclusion gets in and is answered within them.
  run(busy, generation, {.busy_retries = 1'000, .busy_pause = std::chrono::milliseconds(1)});
  engine_side.join();
  EXPECT_EQ(ended_, std::vector<std::uint64_t>{generation});

  // An engine that stays busy: after the retries the session is torn down all the same.
  engine::EngineRequest filler2;
  // Fills the queue again with nothing left to drain it, so every retry fails.
  ASSERT_TRUE(tx.try_send(std::move(filler2)));
  // Reinstalls the same engine as a fresh generation, which the second run concludes.
  engine::install_engine_handles(busy);
  const std::uint64_t second = engine::engine_generation();
  // Only three tries 1 ms apart, after which the session is still ended without the engine's
  // answer.
  run(busy, second, {.busy_retries = 3, .busy_pause = std::chrono::milliseconds(1)});
  EXPECT_EQ(ended_.back(), second);
  EXPECT_FALSE(engine::clone_engine_handles());
}

TEST_F(Conclude, ASessionStartedAfterTheWindowClosedKeepsRunning) {
  auto shared = services();
  RunningLaunch first(launch_chart_session(arguments(), shared));
  ASSERT_TRUE(first.answer());
  const auto old_handles = engine::clone_engine_handles();
  const std::uint64_t old_generation = engine::engine_generation();
  engine::take_engine_handle();
  RunningLaunch second(launch_chart_session(arguments(), shared));
  ASSERT_TRUE(second.answer());
  const auto current = engine::clone_engine_handles();

  // The old generation no longer matches the installed one, so the ending call takes nothing and
  // the second session's handle and session id survive.
  run(old_handles, old_generation);
  EXPECT_EQ(engine::clone_engine_handles(), current);
  EXPECT_NE(link::current_session_id().load(), 0u);
}

}  // namespace
}  // namespace velmora::launch
