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

#include "domain/account_records.hpp"
#include "domain/enums.hpp"
#include "domain/frame_members.hpp"
#include "domain/order_records.hpp"
#include "domain/performance_records.hpp"
#include "domain/staging_records.hpp"

namespace velmora::domain {
namespace {

// The members of a state frame, built from the shared records.
struct FramePayload {
  std::uint64_t session_id = 0;
  std::uint64_t timeline_id = 0;
  std::int64_t sim_time_msc = 0;
  std::uint64_t tick_cursor = 0;
  double bid = 0;
  double ask = 0;
  PlaybackState playback_state = PlaybackState::Stopped;
  std::uint32_t speed_multiplier = 0;
  VirtualAccount account;
  std::vector<VirtualPosition> positions;
  SharedList<VirtualDeal> deals;
  std::uint64_t next_ticket_seq = 0;
  std::optional<CommittedStagingSnapshot> committed_staging;
  std::int32_t modification_refusal_code = 0;
  std::uint64_t engine_intent_seq = 0;
  std::uint64_t domain_revision = 0;
  CausalityTuple causality;
  std::vector<VirtualPendingOrder> pending_orders;
  std::optional<PerformanceStats> performance_stats;
  std::vector<ProtectionProjection> protection_projections;
  std::vector<ProtectionProjection> position_metrics;
  std::uint64_t active_pointer_ticket = 0;
  std::vector<PointerLeg> pointer_legs;
  std::optional<PendingFillRejection> pending_fill_rejection;
  std::string persistent_session_id;
  std::int64_t session_start_msc = 0;
  std::int64_t captured_wall_msc = 0;
  std::string symbol;
  std::uint32_t digits = 0;
  double pip_size = 0;
  std::optional<ChallengeState> challenge;
  std::uint32_t schema_version = 0;
  SharedList<double> deal_net_pnl;
};

constexpr auto describe(std::type_identity<FramePayload>) {
  using R = FramePayload;
  using json::kDefault;
  using json::kOmitWhenEmpty;
  using json::kOptional;
  using json::member;
  return json::record<R>(
      "FramePayload", member("session_id", &R::session_id, kDefault),
      member("timeline_id", &R::timeline_id), member("sim_time_msc", &R::sim_time_msc),
      member("tick_cursor", &R::tick_cursor), member("bid", &R::bid), member("ask", &R::ask),
      member("playback_state", &R::playback_state),
      member("speed_multiplier", &R::speed_multiplier), member("account", &R::account),
      member("positions", &R::positions), member("deals", &R::deals),
      member("next_ticket_seq", &R::next_ticket_seq),
      member("committed_staging", &R::committed_staging, kOptional),
      member("modification_refusal_code", &R::modification_refusal_code, kDefault),
      member("engine_intent_seq", &R::engine_intent_seq),
      member("domain_revision", &R::domain_revision), member("causality", &R::causality),
      member("pending_orders", &R::pending_orders, kDefault),
      member("performance_stats", &R::performance_stats, kDefault),
      member("protection_projections", &R::protection_projections, kDefault),
      member("position_metrics", &R::position_metrics, kDefault, kOmitWhenEmpty),
      member("active_pointer_ticket", &R::active_pointer_ticket, kDefault),
      member("pointer_legs", &R::pointer_legs, kDefault),
      member("pending_fill_rejection", &R::pending_fill_rejection, kDefault),
      member("persistent_session_id", &R::persistent_session_id, kDefault),
      member("session_start_msc", &R::session_start_msc, kDefault),
      member("captured_wall_msc", &R::captured_wall_msc, kDefault),
      member("symbol", &R::symbol, kDefault), member("digits", &R::digits, kDefault),
      member("pip_size", &R::pip_size, kDefault),
      member("challenge", &R::challenge, kDefault, kOmitWhenEmpty),
      member("schema_version", &R::schema_version, kDefault),
      member("deal_net_pnl", &R::deal_net_pnl, kDefault));
}

FramePayload make_frame(int deal_count) {
  FramePayload f;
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
    net.push_back(d.net_pnl());
    deals.push_back(std::move(d));
  }
  f.deals = SharedList<VirtualDeal>(std::move(deals));
  f.deal_net_pnl = SharedList<double>(std::move(net));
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

const FramePayload& frame() {
  static const FramePayload f = make_frame(1000);
  return f;
}

void BM_WriteFrameCompact(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_compact(frame());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteFrameCompact)->Unit(benchmark::kMicrosecond);

void BM_WriteFramePretty(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_pretty(frame());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteFramePretty)->Unit(benchmark::kMicrosecond);

void BM_ReadFrameCheckpoint(benchmark::State& state) {
  const std::string text = json::to_pretty(frame());
  for (auto _ : state) {
    auto back = json::from_text<FramePayload>(text);
    if (!back) state.SkipWithError(back.error().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFrameCheckpoint)->Unit(benchmark::kMicrosecond);

// Baseline: the same content already held as an ordered JSON value, only dumped.
void BM_BaselineNlohmannDump(benchmark::State& state) {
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
