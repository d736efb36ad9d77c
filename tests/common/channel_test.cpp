#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/oneshot.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"

namespace velmora::common {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(Task<T> task) {
  auto outcome = block_on(std::move(task));
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SendFailure::Full);
  EXPECT_EQ(send_failure_text(refused.error()), "no available capacity");

  // Taking one item frees exactly one slot.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(tx.try_send(4).error(), SendFailure::Full);

  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(5).error(), SendFailure::Closed);
  EXPECT_EQ(send_failure_text(SendFailure::Closed), "channel closed");
  // A send that would wait fails at once too.
  EXPECT_EQ(run(tx.send(6)).error(), SendFailure::Closed);
  EXPECT_EQ(tx.blocking_send(7).error(), SendFailure::Closed);
}

TEST(Channel, ConsumerSeesClosedOnlyWhenEverySenderLeftAndTheQueueIsDrained) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));  // never full
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_FALSE(copy.is_closed());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.try_receive(), i);
  EXPECT_EQ(rx.try_receive().error(), ReceiveFailure::Empty);  // a copy is still there

  ASSERT_TRUE(copy.try_send(7));
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_EQ(rx.try_receive().error(), ReceiveFailure::Closed);
  EXPECT_EQ(run(rx.receive()), std::nullopt);
  EXPECT_EQ(rx.blocking_receive(), std::nullopt);
}

TEST(Channel, CloseRefusesSendsButKeepsWhatIsQueued) {
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_EQ(tx.try_send(2).error(), SendFailure::Closed);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive().error(), ReceiveFailure::Empty);  // the sender still exists
}

TEST(Channel, DroppingTheReceiverDropsQueuedReplySlots) {
  auto [tx, rx] = make_channel<OneshotSender<int>>(4);
  auto [reply, answer] = make_oneshot<int>();
  ASSERT_TRUE(tx.try_send(std::move(reply)));
  EXPECT_EQ(answer.try_receive().error(), ReceiveFailure::Empty);
  { auto gone = std::move(rx); }
  // The asker learns at once that nobody will answer.
  EXPECT_EQ(answer.try_receive().error(), ReceiveFailure::Closed);
  EXPECT_EQ(answer.blocking_receive(), std::nullopt);
}

TEST(Channel, BlockingSendWaitsForAFreeSlot) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.blocking_send(2));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // the queue is still full, so it cannot have gone through
  EXPECT_EQ(rx.blocking_receive(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.try_receive(), 2);
}

TEST(Channel, TimedSendGivesUpOnlyAfterItsTimeLimit) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));

  const auto start = Clock::now();
  EXPECT_EQ(run(tx.send_for(2, 60ms)).error(), SendFailure::TimedOut);
  EXPECT_GE(Clock::now() - start, 60ms);

  // A slot freed while the send waits lets it through long before its limit.
  auto pending = spawn_with_result(tx.send_for(3, 30s));
  EXPECT_EQ(rx.blocking_receive(), 1);
  auto outcome = pending.blocking_receive();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(**outcome);
  EXPECT_EQ(rx.try_receive(), 3);

  // A receiver that leaves while a send waits ends that send with `closed`.
  ASSERT_TRUE(tx.try_send(4));
  auto stranded = spawn_with_result(tx.send(5));
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  outcome = stranded.blocking_receive();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(outcome->value().error(), SendFailure::Closed);
}

TEST(Channel, ReceiveWithATimeLimitAnswersEmpty) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.blocking_receive_for(20ms).error(), ReceiveFailure::Empty);
  EXPECT_EQ(run(rx.receive_for(20ms)).error(), ReceiveFailure::Empty);
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(run(rx.receive_for(20ms)), 8);
}

constexpr int kProducers = 4;
constexpr int kEach = 2000;

TEST(Channel, ManyProducersEachKeepTheirOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);

  // The consumer is a task; the producers are threads blocked by the small capacity.
  auto consumer = spawn_with_result([](Receiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.receive()) {
      const int producer = item->first;
      if (item->second != next[producer]) co_return std::vector<int>{};  // out of order
      ++next[producer];
    }
    co_return next;
  }(std::move(rx)));

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : producers) t.join();

  auto counts = consumer.blocking_receive();
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ(**counts, std::vector<int>(kProducers, kEach));
}

TEST(Oneshot, DeliversOneAnswerOrTellsThatNoneWillCome) {
  {
    auto [reply, answer] = make_oneshot<std::string>();
    std::thread answerer([reply = std::move(reply)]() mutable { EXPECT_TRUE(reply.send("done")); });
    EXPECT_EQ(run(answer.receive()), "done");
    answerer.join();
    EXPECT_EQ(answer.try_receive().error(), ReceiveFailure::Closed);  // only once
  }
  {
    // The answering side drops its sender without answering, while the asker waits.
    auto [reply, answer] = make_oneshot<int>();
    auto waiting = spawn_with_result(answer.receive());
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(reply); }
    auto outcome = waiting.blocking_receive();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, std::nullopt);
  }
  {
    auto [reply, answer] = make_oneshot<int>();
    EXPECT_EQ(answer.blocking_receive_for(10ms).error(), ReceiveFailure::Empty);
    EXPECT_FALSE(reply.is_closed());
    { auto gone = std::move(answer); }
    EXPECT_TRUE(reply.is_closed());
    EXPECT_FALSE(reply.send(1));  // nobody waits any more
  }
}

TEST(Watch, VersionsReadersAndClosure) {
  auto [tx, rx] = make_watch<bool>(false);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 1u);

  ASSERT_TRUE(tx.send(true));
  ASSERT_TRUE(tx.send(false));  // only the newest value is kept
  EXPECT_EQ(tx.version(), 2u);
  EXPECT_TRUE(rx.has_changed());
  auto copy = rx;  // shares what was seen
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(rx.get_and_update());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());  // it starts at the current version
  EXPECT_EQ(tx.receiver_count(), 3u);

  // A change waited for from a task.
  auto waiting = spawn_with_result(late.changed());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send(true));
  auto woke = waiting.blocking_receive();
  ASSERT_TRUE(woke && *woke);
  EXPECT_TRUE(**woke);
  EXPECT_TRUE(late.get());

  // The writer leaves: an unseen change is still reported once, then the end.
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_FALSE(run(rx.changed()));

  // No reader left: a write fails.
  auto [tx2, rx2] = make_watch<int>(0);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.receiver_count(), 0u);
  EXPECT_EQ(tx2.send(1).error(), SendFailure::Closed);
  EXPECT_EQ(tx2.version(), 0u);
}

}  // namespace
}  // namespace velmora::common
