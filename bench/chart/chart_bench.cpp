// One page of the chart's history as `get_bars` builds it: 50,000 M1 bars (the most a load may
// answer) from an archive of 40 days with a tick every 15 seconds, the engine's clock asked
// through its state-query queue, and the answer's JSON text. Google Benchmark's time per
// iteration is the time per page; "cold" starts from an empty day cache, "warm" from a full one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "archive_writer.hpp"
#include "chart/bar_history.hpp"
#include "common/channel.hpp"
#include "engine/engine_cell.hpp"

namespace {

namespace aw = velmora::archive_writer;
namespace vc = velmora::chart;
namespace ve = velmora::engine;

constexpr std::uint32_t kFirstDay = 19'700;
constexpr std::uint32_t kDays = 40;
constexpr std::int64_t kDayMs = 86'400'000;
const std::int64_t kClock = std::int64_t{kFirstDay + kDays} * kDayMs - 1;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    std::vector<aw::WriterTick> ticks;
    for (std::uint32_t d = kFirstDay; d < kFirstDay + kDays; ++d) {
      for (std::uint32_t s = 0; s < 86'400; s += 15) {
        const auto bid = static_cast<std::int32_t>(110'000 + (s / 15 * 7) % 97);
        ticks.push_back({d * 86'400u + s, bid, bid + 12});
      }
    }
    archive_ = path_ / "sim_ticks_EURUSD.zelk";
    if (!aw::write_file(archive_, aw::archive_from_ticks(ticks))) std::abort();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& archive() const { return archive_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path archive_;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// An engine that answers every state query at once with a frame at the clock.
class ClockEngine : public ve::EngineHandles {
 public:
  ClockEngine() {
    auto [tx, rx] = velmora::common::make_channel<ve::StateQueryReply>(16);
    queries_ = std::move(tx);
    server_ = std::jthread([rx = std::move(rx)]() mutable {
      while (auto reply = rx.blocking_receive()) {
        ve::EngineFrame frame;
        frame.sim_time_msc = kClock;
        reply->send(std::move(frame));
      }
    });
  }
  ~ClockEngine() override {
    queries_ = {};  // the server's receive ends with the last sender
  }
  void signal_stop() override {}
  ve::SessionMode session_mode() const override { return ve::SessionMode::Chart; }
  std::expected<void, std::string> store_drag_candidate(std::optional<ve::DragCandidate>) override {
    return {};
  }
  velmora::common::Sender<ve::StateQueryReply> state_query_sender() const override {
    return queries_;
  }

 private:
  velmora::common::Sender<ve::StateQueryReply> queries_;
  std::jthread server_;
};

vc::BarHistoryServices services(const std::shared_ptr<ClockEngine>& engine,
                                velmora::archive::DayBarCache& cache) {
  vc::BarHistoryServices s;
  s.chart_archive = [path = scratch().archive()] { return std::optional(path); };
  s.engine = [engine] { return engine; };
  s.cache = &cache;
  return s;
}

vc::BarLoadRequest page_request() {
  vc::BarLoadRequest r;
  r.timeframe = "M1";
  r.to_msc = kClock;
  r.limit = vc::kMaxBarsPerLoad;
  return r;
}

void run_page(benchmark::State& state, const vc::BarHistoryServices& s) {
  const auto bars = vc::get_bars(page_request(), s);
  if (!bars || bars->size() != vc::kMaxBarsPerLoad) {
    state.SkipWithError("the page did not hold 50,000 bars");
    return;
  }
  benchmark::DoNotOptimize(vc::write_bar_points(*bars));
}

void BM_GetBarsPageCold(benchmark::State& state) {
  const auto engine = std::make_shared<ClockEngine>();
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<velmora::archive::DayBarCache>();
    state.ResumeTiming();
    run_page(state, services(engine, *cache));
  }
  state.counters["bars_per_page"] = static_cast<double>(vc::kMaxBarsPerLoad);
}
BENCHMARK(BM_GetBarsPageCold)->Unit(benchmark::kMillisecond);

void BM_GetBarsPageWarm(benchmark::State& state) {
  const auto engine = std::make_shared<ClockEngine>();
  velmora::archive::DayBarCache cache;
  const auto s = services(engine, cache);
  run_page(state, s);
  for (auto _ : state) run_page(state, s);
  state.counters["bars_per_page"] = static_cast<double>(vc::kMaxBarsPerLoad);
}
BENCHMARK(BM_GetBarsPageWarm)->Unit(benchmark::kMillisecond);

}  // namespace
