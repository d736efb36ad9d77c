// Cost of writing a frame-sized record (1,000 deals) as compact text, the work done for every
// domain update (about 30 times a second while a session plays), and as pretty text for a
// checkpoint; reading the checkpoint back; and, as the baseline of the same run, nlohmann's
// dump of the same content.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/state_frame.hpp"

namespace velmora::domain {
namespace {

// Builds one fixed frame: five open positions with their metrics, `deal_count` closed deals, one
// pending order, one pointer leg, and set committed-staging, stats and challenge blocks, so every
// writer has every section to write.
StateFrame make_frame(int deal_count) {
  StateFrame f;
  f.session_id = 3;
  f.timeline_id = 2;
  f.sim_time_msc = 1700000000123;
  f.tick_cursor = 48213377;
  f.bid = 1.08451;
  f.ask = 1.08463;
  f.playback_state = PlaybackState::Playing;
  f.speed_multiplier = 60;
  f.account = {100000, 101234.56, 101190.12, 543.21, 100646.91,
               100,    -44.44,    1190.12,   312.5,  -18.75};
  // Even `i` opens a Buy and odd `i` a Sell; the tickets run from 2000 to 2004.
  for (int i = 0; i < 5; ++i) {
    f.positions.push_back({static_cast<std::uint64_t>(2000 + i), "EURUSD",
                           i % 2 ? VirtualOrderType::Sell : VirtualOrderType::Buy, 0.37 + i,
                           1.08123 + i * 1e-4, 1700000000, 1700000000123 + i, 1.07912, std::nullopt,
                           -12.34 * i, -0.75, 19676});
    f.position_metrics.push_back({static_cast<std::uint64_t>(2000 + i), 1.08123, 1.07912,
                                  std::nullopt, -78.07, 0.0771, 0, std::nullopt, -21.1,
                                  std::nullopt});
  }
  std::vector<VirtualDeal> deals;
  std::vector<double> net;
  // Each deal gets ticket `2i+1` and position ticket `2i`, and its times move on one minute per
  // deal. Volume cycles through 0.1 to 0.7 and the close reason through six values. For example,
  // `i = 3` gives ticket 7, position 6, a Sell of 0.4 lots and profit (0 - 1) * 12.345 + 0.03 =
  // -12.315.
  for (int i = 0; i < deal_count; ++i) {
    VirtualDeal d{static_cast<std::uint64_t>(i * 2 + 1),
                  static_cast<std::uint64_t>(i * 2),
                  "EURUSD",
                  i % 2 ? VirtualOrderType::Sell : VirtualOrderType::Buy,
                  0.1 * (1 + i % 7),
                  1.07 + i * 1.3e-5,
                  1.07 + i * 1.7e-5,
                  static_cast<std::uint32_t>(1690000000 + i * 60),
                  static_cast<std::uint32_t>(1690000000 + i * 60 + 45),
                  1690000000000 + i * 60000LL + 123,
                  1690000000000 + i * 60000LL + 45678,
                  (i % 3 - 1) * 12.345 + i * 0.01,
                  0.7 * (1 + i % 7),
                  i % 5 == 0 ? -0.42 : 0.0,
                  static_cast<DealCloseReason>(i % 6)};
    // The net P&L is read before `d` is moved into `deals`. This keeps `deal_net_pnl`
    // index-aligned with `deals`.
    net.push_back(d.net_pnl());
    deals.push_back(std::move(d));
  }
  f.deals = SharedList<VirtualDeal>(std::move(deals));
  f.deal_net_pnl = SharedList<double>(std::move(net));
  // Gives `2 * deal_count + 10`, which is above the highest deal ticket `2 * deal_count - 1`. With
  // 1,000 deals that is 2010 against 1999.
  f.next_ticket_seq = static_cast<std::uint64_t>(deal_count) * 2 + 10;
  f.committed_staging = CommittedStagingSnapshot{7,
                                                 VirtualOrderType::Buy,
                                                 SizingMode::Percent,
                                                 1.0,
                                                 1.0791,
                                                 0.47,
                                                 101.2,
                                                 0.1,
                                                 0,
                                                 1.0912,
                                                 240.1,
                                                 2.37,
                                                 std::nullopt,
                                                 0,
                                                 false,
                                                 false};
  f.engine_intent_seq = 812;
  f.domain_revision = 90311;
  f.causality = {2, 1700000000000, 48213000, 812};
  f.pending_orders = {{3001, "EURUSD", VirtualOrderType::Sell, PendingKind::Limit, 0.5, 1.0912,
                       1.0951, 1.0833, 1699999000, 1699999000456}};
  f.performance_stats = PerformanceStats{1000,  520,  480,   52,    9876.5, 8686.4, 1190.1, 1.137,
                                         812.3, 0.81, 18.99, 18.09, 1.19,   1.19,   1.19,   -0.04};
  f.pointer_legs = {{2001, true, 1.0789}};
  f.persistent_session_id = "s1700000000000_3";
  f.session_start_msc = 1690000000000;
  f.captured_wall_msc = 1712345678901;
  f.symbol = "EURUSD";
  f.digits = 5;
  f.pip_size = 0.0001;
  ChallengeState c;
  c.rule_set_id = "two_step";
  c.rule_set_name = "Two-step";
  c.limits = {10, 5, 10, 4, false};
  c.initial_balance = 100000;
  c.verdict = ChallengeVerdict{std::nullopt, 1700000000000, 110500, 0};
  f.challenge = c;
  f.schema_version = 1;
  return f;
}

// The frame is a function-local static, so it is built once on first use, outside any timed loop.
// Every benchmark in the file reads the same instance.
const StateFrame& frame() {
  static const StateFrame f = make_frame(1000);
  return f;
}

// Times only `write_state_frame`. `bytes` keeps the size from the last iteration, and the same
// frame gives the same size every time.
void BM_WriteFrameCompact(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_state_frame(frame());
    bytes = text.size();
    // Keeps the written text observable, so the write cannot be dropped as unused.
    benchmark::DoNotOptimize(text.data());
  }
  // Throughput is iterations times the text size. For example, 10,000 iterations of a 300,000-byte
  // text count as 3e9 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteFrameCompact)->Unit(benchmark::kMicrosecond);

// The same measurement as the compact writer, but for the indented checkpoint text.
void BM_WriteFramePretty(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_state_frame_pretty(frame());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteFramePretty)->Unit(benchmark::kMicrosecond);

void BM_ReadFrameCheckpoint(benchmark::State& state) {
  // The checkpoint text is made once, before the timed loop. Only `read_state_frame` is timed.
  const std::string text = json::to_pretty(frame());
  for (auto _ : state) {
    auto back = read_state_frame(text);
    // A failed read hands its error text to the benchmark, which marks the run as skipped instead
    // of reporting a time.
    if (!back) state.SkipWithError(back.error().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFrameCheckpoint)->Unit(benchmark::kMicrosecond);

// Baseline: the same content already held as an ordered JSON value, only dumped.
void BM_BaselineNlohmannDump(benchmark::State& state) {
  // The frame is serialized and parsed once, untimed. `ordered_json` keeps the keys in parsed
  // order, so each `dump` writes the same content in the same field order as the compact writer.
  const auto value = nlohmann::ordered_json::parse(json::to_compact(frame()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BaselineNlohmannDump)->Unit(benchmark::kMicrosecond);

// Baseline: copying a text of the frame's size (the floor of any writer).
void BM_BaselineCopyText(benchmark::State& state) {
  // The compact text is made once. Each iteration times only a string copy of that size, for
  // comparison with the writers.
  const std::string text = json::to_compact(frame());
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineCopyText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::domain
