// Throughput of the per-tick account update with 0, 10 and 100 open positions and as many
// pending orders, none of which trigger: the steady state of a replay.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/days.hpp"
#include "zelk_core/broker.hpp"
#include "zelk_core/instruments.hpp"
#include "zelk_core/orders.hpp"

namespace {

using namespace zelk::core;

BrokerAccount account_with(int count, std::int64_t t) {
  ConversionContext ctx = conversion_context_new(*find_instrument("EURUSD"), 1.0, 1.1);
  BrokerAccount a(ctx, 1'000'000, 100);
  const auto seconds = static_cast<std::uint32_t>(t / 1000);
  for (int i = 0; i < count; ++i) {
    const bool buy = i % 2 == 0;
    const double price = 1.1 + (i % 7) * 0.0001;
    // Levels far from the market, so that nothing closes during the run.
    (void)broker_open_order(a, {.symbol = "EURUSD",
                                .side = buy ? VirtualOrderType::Buy : VirtualOrderType::Sell,
                                .volume = 0.1,
                                .price = price,
                                .stop_loss = buy ? 1.0 : 1.2,
                                .take_profit = buy ? 1.2 : 1.0,
                                .seconds = seconds,
                                .time_msc = t,
                                .bid = price,
                                .ask = price});
    (void)broker_place_pending(a, {.symbol = "EURUSD",
                                   .side = buy ? VirtualOrderType::Buy : VirtualOrderType::Sell,
                                   .kind = PendingKind::Limit,
                                   .volume = 0.1,
                                   .trigger = buy ? 1.05 : 1.15,
                                   .seconds = seconds,
                                   .time_msc = t,
                                   .bid = 1.1,
                                   .ask = 1.1});
  }
  return a;
}

// Ticks within one day, 20 a second, the bid walking over 16 points.
template <void (*Tick)(BrokerAccount&, const BrokerTick&)>
void run_ticks(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::int64_t start = velmora::common::days_from_civil(2024, 1, 9) * 86'400'000 + 3'600'000;
  BrokerAccount a = account_with(count, start);
  if (a.positions.size() != static_cast<std::size_t>(count) ||
      a.pending_orders.size() != static_cast<std::size_t>(count)) {
    state.SkipWithError("fixture did not open every position and order");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    const double bid = 1.1 + static_cast<double>(i % 16) * 0.00001;
    const std::int64_t t = start + (i % 1'000'000) * 50;
    Tick(a, {.bid = bid,
             .ask = bid + 0.00002,
             .seconds = static_cast<std::uint32_t>(t / 1000),
             .time_msc = t});
    ++i;
    benchmark::DoNotOptimize(a.figures.equity);
  }
  state.counters["ticks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The tick the engine runs.
void BM_BrokerOnTick(benchmark::State& state) {
  run_ticks<broker_on_tick>(state);
}
BENCHMARK(BM_BrokerOnTick)->Arg(0)->Arg(10)->Arg(100);

// The straightforward tick it is tested against: the baseline of the ratio.
void BM_BrokerOnTickReference(benchmark::State& state) {
  run_ticks<broker_on_tick_reference>(state);
}
BENCHMARK(BM_BrokerOnTickReference)->Arg(0)->Arg(10)->Arg(100);

}  // namespace
