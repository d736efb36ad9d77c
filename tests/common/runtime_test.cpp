#include "common/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/channel.hpp"
#include "common/notify.hpp"
#include "common/panic.hpp"
#include "common/select.hpp"
#include "common/timer.hpp"
#include "common/watch.hpp"

namespace velmora::common {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

template <class T>
T run(Task<T> task) {
  auto outcome = block_on(std::move(task));
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// Thrown by the failing tasks; says when the runtime has let go of it, that is when the task
// boundary has finished reporting.
struct Released {
  std::promise<void> done;
  ~Released() { done.set_value(); }
};
struct Failure : std::runtime_error {
  Failure(std::string text, std::shared_ptr<Released> released)
      : std::runtime_error(std::move(text)), released_(std::move(released)) {}
  std::shared_ptr<Released> released_;
};

TEST(Spawn, AFailingTaskIsReportedAndOnlyThatTaskEnds) {
  auto released = std::make_shared<Released>();
  auto reported = released->done.get_future();

  auto failing = [released = std::move(released)]() mutable -> Task<void> {
    throw Failure("boom", std::move(released));
    co_return;
  };
  testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  spawn(std::move(failing));
  ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  EXPECT_THAT(stderr_text, HasSubstr("[PANIC] thread=runtime-worker location="));
  EXPECT_THAT(stderr_text, HasSubstr("runtime_test.cpp:" + std::to_string(line) + ":"));
  EXPECT_THAT(stderr_text, HasSubstr("message=boom backtrace="));

  // The runtime goes on serving tasks.
  EXPECT_EQ(run([]() -> Task<int> { co_return 41 + 1; }()), 42);

  // A detached blocking job is contained the same way.
  released = std::make_shared<Released>();
  reported = released->done.get_future();
  auto failing_job = [released = std::move(released)]() mutable {
    throw Failure("job boom", std::move(released));
  };
  testing::internal::CaptureStderr();
  spawn_blocking(std::move(failing_job));
  ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[PANIC] thread=blocking-worker location="));
}

TEST(Spawn, AResultTaskTurnsItsFailureIntoText) {
  testing::internal::CaptureStderr();
  auto result = spawn_with_result([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("disk gone");
  }());
  auto outcome = result.blocking_receive();
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), "task failed: disk gone");
  EXPECT_THAT(stderr_text, HasSubstr("message=disk gone"));  // reported before the answer

  auto fine = spawn_with_result([]() -> Task<std::string> { co_return "ok"; }());
  EXPECT_EQ(fine.blocking_receive(), TaskResult<std::string>("ok"));
}

TEST(Spawn, BlockingJobsRunOffTheTaskThreadsAndDoNotHoldEachOtherUp) {
  const auto names = run([]() -> Task<std::pair<std::string, std::string>> {
    auto name_job = [] { return current_thread_name(); };
    auto job = co_await run_blocking(std::move(name_job));
    co_return std::pair(current_thread_name(), job.value());
  }());
  EXPECT_EQ(names.first, "runtime-worker");
  EXPECT_EQ(names.second, "blocking-worker");

  // Every job waits for all the others: this ends only if each job gets its own thread.
  constexpr int kJobs = 24;
  std::latch all_running(kJobs);
  std::vector<OneshotReceiver<TaskResult<TaskResult<int>>>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(spawn_with_result(run_blocking([&all_running, i] {
      all_running.arrive_and_wait();
      return i;
    })));
  }
  for (int i = 0; i < kJobs; ++i) {
    auto outcome = results[i].blocking_receive();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, TaskResult<int>(i));
  }

  testing::internal::CaptureStderr();
  auto failing = []() -> int { throw std::runtime_error("no space"); };
  auto failed = run(run_blocking(std::move(failing)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, TaskResult<int>(std::unexpected("task failed: no space")));
}

TEST(Spawn, ADedicatedThreadIsNamedAndItsFailureContained) {
  std::string name;
  testing::internal::CaptureStderr();
  {
    auto thread = start_thread("zelk-checkpoint-writer", [&name] {
      name = current_thread_name();
      throw std::runtime_error("writer failed");
    });
  }  // joined
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(name, "zelk-checkpoint-writer");
  EXPECT_THAT(stderr_text, HasSubstr("[PANIC] thread=zelk-checkpoint-writer location="));
  EXPECT_THAT(stderr_text, HasSubstr("message=writer failed"));
}

TEST(Notify, KeepsOnePermitWhenNobodyWaits) {
  Notify wake;
  EXPECT_FALSE(wake.try_acquire());
  wake.notify_one();
  wake.notify_one();  // still one permit
  EXPECT_TRUE(wake.try_acquire());
  EXPECT_FALSE(wake.try_acquire());

  wake.notify_one();
  run(wake.notified());  // takes the kept permit without waiting
  EXPECT_FALSE(wake.try_acquire());

  // A waiter that is already waiting gets the notification itself.
  auto waiting = spawn_with_result(wake.notified());
  std::this_thread::sleep_for(20ms);
  wake.notify_one();
  auto outcome = waiting.blocking_receive();
  EXPECT_TRUE(outcome && *outcome);
  EXPECT_FALSE(wake.try_acquire());

  std::thread sleeper([&wake] { wake.blocking_wait(); });
  std::this_thread::sleep_for(20ms);
  wake.notify_one();
  sleeper.join();
}

TEST(AsyncMutex, OneHolderAtATime) {
  AsyncMutex mutex;
  int counter = 0;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  constexpr int kTasks = 16;
  std::vector<OneshotReceiver<TaskResult<void>>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(spawn_with_result([](AsyncMutex& mutex, int& counter) -> Task<void> {
      auto guard = co_await mutex.lock();
      const int seen = counter;
      co_await sleep_for(1ms);  // another holder would overwrite the count meanwhile
      counter = seen + 1;
    }(mutex, counter)));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter, 0);  // all wait behind the held lock
  held.reset();
  for (auto& d : done) {
    auto outcome = d.blocking_receive();
    EXPECT_TRUE(outcome && *outcome);
  }
  EXPECT_EQ(counter, kTasks);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Interval, NextTickSkipsMissedTicks) {
  const Clock::time_point t0{};
  struct Case {
    Clock::duration now;
    Clock::duration next;
  };
  const Case cases[] = {
      {0ms, 100ms},                   // on time
      {99ms, 100ms},                  // a little late: the next one stays on time
      {100ms, 200ms},                 // a whole period late: that tick is skipped
      {350ms, 400ms},                 // three ticks missed: the next grid point, no burst
      {400ms, 500ms}, {-5ms, 100ms},  // taken early (a reset grid): one period on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(t0, 100ms, t0 + c.now), t0 + c.next)
        << "now=" << std::chrono::duration_cast<std::chrono::milliseconds>(c.now).count();
  }

  Interval interval(100ms, t0);
  EXPECT_EQ(interval.try_tick(t0 - 1ms), std::nullopt);
  EXPECT_EQ(interval.try_tick(t0), t0);
  EXPECT_EQ(interval.try_tick(t0 + 99ms), std::nullopt);
  EXPECT_EQ(interval.try_tick(t0 + 350ms), t0 + 100ms);  // one late tick, delivered at once
  EXPECT_EQ(interval.deadline(), t0 + 400ms);
  EXPECT_EQ(interval.try_tick(t0 + 399ms), std::nullopt);
  interval.reset_at(t0 + 450ms);
  EXPECT_EQ(interval.try_tick(t0 + 460ms), t0 + 450ms);
  EXPECT_EQ(interval.deadline(), t0 + 550ms);
}

constexpr auto kPeriod = 40ms;

TEST(Interval, AStalledConsumerGetsOneTickAtOnceThenTheGrid) {
  struct Seen {
    Clock::time_point start, first, late, stall_end, after_late, next, after_next;
  };
  const Seen s = run([]() -> Task<Seen> {
    Seen s;
    s.start = Clock::now();
    Interval interval(kPeriod);
    s.first = co_await interval.tick();   // due at once
    co_await sleep_for(kPeriod * 7 / 2);  // the consumer stalls for 3.5 periods
    s.stall_end = Clock::now();
    s.late = co_await interval.tick();
    s.after_late = Clock::now();
    s.next = co_await interval.tick();
    s.after_next = Clock::now();
    co_return s;
  }());

  const auto grid = [&](Clock::time_point t) { return (t - s.first) % kPeriod == 0ns; };
  EXPECT_GE(s.first, s.start);
  // The missed tick is the one scheduled one period after the first, handed over at once.
  EXPECT_EQ(s.late, s.first + kPeriod);
  EXPECT_LT(s.late, s.stall_end);
  // The ticks in between are skipped: the next one lies on the grid after the stall, within one
  // period of the moment the late tick was taken, and is not delivered before it is due.
  EXPECT_TRUE(grid(s.next));
  EXPECT_GT(s.next, s.stall_end);
  EXPECT_LE(s.next, s.after_late + kPeriod);
  EXPECT_GE(s.after_next, s.next);

  // A reset moves the next tick one period past the reset.
  const auto [before, deadline, after] =
      run([]() -> Task<std::tuple<Clock::time_point, Clock::time_point, Clock::time_point>> {
        Interval interval(kPeriod);
        co_await interval.tick();
        const auto before = Clock::now();
        interval.reset();
        const auto after = Clock::now();
        const auto deadline = interval.deadline();
        const auto ticked = co_await interval.tick();
        EXPECT_EQ(ticked, deadline);
        co_return std::tuple(before, deadline, after);
      }());
  EXPECT_GE(deadline, before + kPeriod);
  EXPECT_LE(deadline, after + kPeriod);
}

TEST(Sleep, LastsAtLeastItsDuration) {
  const auto start = Clock::now();
  run(sleep_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

// The engine loop's shape: stop signal, requests, wake-up, pacing tick, in this order.
TEST(Select, ServesReadySourcesInTheFixedOrder) {
  auto [stop_tx, stop_rx] = make_watch<bool>(false);
  auto [request_tx, request_rx] = make_channel<int>(256);
  Notify wake;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(request_tx.try_send(i));
  wake.notify_one();
  ASSERT_TRUE(stop_tx.send(false));  // a change that does not ask to stop

  const auto served = run([](WatchReceiver<bool>& stop, Receiver<int>& requests,
                             Notify& wake) -> Task<std::vector<std::string>> {
    std::vector<std::string> served;
    Interval pacing(16ms);  // its first tick is due at once as well
    Select select;
    select.add(stop, requests, wake);
    while (served.size() < 6) {
      if (stop.has_changed()) {
        served.push_back(stop.get_and_update() ? "stop" : "stop-signal");
      } else if (auto request = requests.try_receive()) {
        served.push_back("request " + std::to_string(*request));
      } else if (wake.try_acquire()) {
        served.push_back("wake");
      } else if (pacing.try_tick()) {
        served.push_back("tick");
      } else {
        co_await select.wait_until(pacing.deadline());
      }
    }
    co_return served;
  }(stop_rx, request_rx, wake));

  EXPECT_EQ(served, (std::vector<std::string>{"stop-signal", "request 1", "request 2", "request 3",
                                              "wake", "tick"}));
}

TEST(Select, WakesOnEachSourceAndEndsWhenTheQueueCloses) {
  auto [request_tx, request_rx] = make_channel<int>(16);
  auto [stop_tx, stop_rx] = make_watch<bool>(false);
  Notify wake;

  struct Outcome {
    std::vector<std::string> served;
    int passes = 0;
  };
  auto loop = spawn_with_result(
      [](Receiver<int> requests, WatchReceiver<bool> stop, Notify& wake) -> Task<Outcome> {
        Outcome out;
        Select select;
        select.add(stop, requests, wake);
        for (;; ++out.passes) {
          if (stop.has_changed()) {
            if (stop.get_and_update()) co_return out;
          } else if (auto request = requests.try_receive()) {
            out.served.push_back("request " + std::to_string(*request));
          } else if (request.error() == ReceiveFailure::Closed) {
            out.served.push_back("closed");
            co_return out;
          } else if (wake.try_acquire()) {
            out.served.push_back("wake");
          } else {
            co_await select.wait();  // nothing ready: no time limit, no polling
          }
        }
      }(std::move(request_rx), std::move(stop_rx), wake));

  // Each event comes while the loop waits; sending from a plain thread wakes the task.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(request_tx.try_send(1));
  std::this_thread::sleep_for(20ms);
  wake.notify_one();
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(request_tx); }

  auto outcome = loop.blocking_receive();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->served, (std::vector<std::string>{"request 1", "wake", "closed"}));
  EXPECT_LT((*outcome)->passes, 20);  // woken by changes, not spinning
}

TEST(Select, ADedicatedThreadCanWaitTheSameWay) {
  auto [tx, rx] = make_channel<int>(16);
  std::vector<int> got;
  std::thread consumer([&got, rx = std::move(rx)]() mutable {
    Select select;
    select.add(rx);
    for (;;) {
      auto item = rx.try_receive();
      if (item) {
        got.push_back(*item);
      } else if (item.error() == ReceiveFailure::Closed) {
        return;
      } else {
        select.blocking_wait_until(Clock::now() + 10s);
      }
    }
  });
  run([](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      const auto sent = co_await tx.send(i);
      EXPECT_TRUE(sent);
      if (i % 10 == 0) co_await sleep_for(1ms);
    }
  }(std::move(tx)));
  consumer.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velmora::common
