// Channel costs against a plain locked deque measured in the same run: a non-waiting send and
// take on one thread, a refused send on a full queue, and items per second from a producer
// thread to a consumer (thread or task) through a small bounded queue.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <thread>

#include "common/channel.hpp"
#include "common/runtime.hpp"

namespace velmora::common {
namespace {

void BM_LockedDequeBaseline(benchmark::State& state) {
  std::mutex mutex;
  std::deque<int> items;
  int value = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      items.push_back(value++);
    }
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(items.front());
    items.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedDequeBaseline);

void BM_TrySendTryReceive(benchmark::State& state) {
  auto [tx, rx] = make_channel<int>(256);
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tx.try_send(value++));
    benchmark::DoNotOptimize(rx.try_receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendTryReceive);

// The same with a Select listening, as in the engine loop: every send wakes it.
void BM_TrySendTryReceiveWithSelect(benchmark::State& state) {
  auto [tx, rx] = make_channel<int>(256);
  Select select;
  select.add(rx);
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tx.try_send(value++));
    benchmark::DoNotOptimize(rx.try_receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendTryReceiveWithSelect);

void BM_TrySendFull(benchmark::State& state) {
  auto [tx, rx] = make_channel<int>(256);
  for (int i = 0; i < 256; ++i) (void)tx.try_send(i);
  for (auto _ : state) benchmark::DoNotOptimize(tx.try_send(1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendFull);

constexpr int kBatch = 100'000;

void BM_ThreadToThread(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = make_channel<int>(capacity);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kBatch; ++i) (void)tx.blocking_send(i);
    });
    long sum = 0;
    while (auto item = rx.blocking_receive()) sum += *item;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ThreadToThread)->Arg(16)->Arg(256)->UseRealTime();

void BM_ThreadToTask(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = make_channel<int>(capacity);
    auto consumer = spawn_with_result([](Receiver<int> rx) -> Task<long> {
      long sum = 0;
      while (auto item = co_await rx.receive()) sum += *item;
      co_return sum;
    }(std::move(rx)));
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kBatch; ++i) (void)tx.blocking_send(i);
    });
    producer.join();
    benchmark::DoNotOptimize(consumer.blocking_receive());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ThreadToTask)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
}  // namespace velmora::common
