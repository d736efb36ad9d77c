// The engine loop's cost of a live bar that must take its start from the archive: the first bar
// update after a new subscription (or a rewind) on a dense archive of a million ticks a day,
// with the buffer starting at 06:00 of the replay day as after a trim and the clock at 12:00.
// Per timeframe, with the day cache of the history bars cold (it serves another archive) and
// warm (the chart has loaded this archive's history). The archive is read on a thread of its
// own: loop_ms counts only the loop's calls, sent_after_ms the wall time until the update went
// out (the benchmark waits for the read, untimed). Goal: loop_ms under loop_goal_ms (10) for
// every timeframe.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/bar_loader.hpp"
#include "archive/tick_reader.hpp"
#include "archive/tick_source.hpp"
#include "archive_writer.hpp"
#include "engine/bar_emitter.hpp"
#include "engine/engine_start.hpp"
#include "support/temp_dir.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/instruments.hpp"

namespace {

using namespace velmora;
using namespace velmora::engine;
namespace aw = velmora::archive_writer;
namespace core = zelk::core;

constexpr std::uint32_t kReplayDay = 19'731;           // Tuesday 2024-01-09
constexpr std::uint32_t kMonthStart = kReplayDay - 8;  // 2024-01-01
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kTicksPerDay = 1'000'000;

using Scratch = velmora::testing::TempDir;

// The month up to the replay day, written once per process.
const std::filesystem::path& dense_month() {
  static Scratch scratch("bench");
  static const std::filesystem::path path = [] {
    const auto p = scratch.path() / "sim_ticks_EURUSD.zelk";
    std::vector<aw::WriterTick> ticks;
    ticks.reserve(std::size_t{kReplayDay - kMonthStart + 1} * kTicksPerDay);
    for (std::uint32_t d = kMonthStart; d <= kReplayDay; ++d) {
      const auto day = aw::synthetic_fx_day(d, kTicksPerDay, 29 + d);
      ticks.insert(ticks.end(), day.begin(), day.end());
    }
    if (!aw::write_file(p, aw::archive_from_ticks(ticks))) std::abort();
    return p;
  }();
  return path;
}

EngineStart session_at(std::int64_t start_msc) {
  EngineStart s;
  s.engine_session_id = 1;
  s.persistent_session_id = "s_bench_0";
  s.starting_balance = 100'000;
  s.leverage = 100;
  s.instrument = core::conversion_context_new(*core::find_instrument("EURUSD"), 1.0, 1.1);
  s.start_msc = start_msc;
  s.first_quote = Quote{1.1, 1.1001};
  s.fx_table = std::make_shared<const core::FxRateTable>();
  return s;
}

void BM_LiveBarStart(benchmark::State& state, const char* timeframe, bool warm_cache) {
  const auto& path = dense_month();
  const std::int64_t day_start = std::int64_t{kReplayDay} * kDayMs;
  const std::int64_t clock = day_start + 12 * 3'600'000;
  EngineParts parts = build_engine(session_at(day_start), EngineClocks::system());
  EngineState& s = parts.state;
  s.tick_source = archive::make_tick_source(path);
  {
    auto archive = archive::open_tick_archive_path(path);
    if (!archive) {
      state.SkipWithError("cannot open the archive");
      return;
    }
    const auto day = archive::read_archive_day(*archive, kReplayDay);
    std::vector<archive::TickRecord> kept;
    for (const auto& t : day) {
      if (t.time_msc >= day_start + 6 * 3'600'000) kept.push_back(t);
    }
    s.tick_buffer.replace(std::move(kept));
  }
  s.buffer_cursor = 0;
  while (s.buffer_cursor < s.tick_buffer.size() &&
         s.tick_buffer[s.buffer_cursor].time_msc <= clock) {
    ++s.buffer_cursor;
  }
  s.sim_time_msc = clock;
  s.buffer_trimmed = 6 * kTicksPerDay / 24;
  s.front_trimmed = true;

  if (warm_cache) {
    archive::LoadBarsRequest rq;
    rq.archive_path = path;
    rq.timeframe = "MN1";
    rq.to_msc = clock;
    rq.replay_cap_msc = clock;
    if (!archive::load_bars(rq)) state.SkipWithError("the history load failed");
  }
  const archive::ArchiveIdentity other{"/elsewhere/sim_ticks_X.zelk", 1, 1, 1};
  std::int64_t last_emit = 0;
  std::size_t updates = 0;
  const EventSink sink = [&updates](std::string_view, std::string) { ++updates; };
  double total_ms = 0;
  double worst_ms = 0;
  double total_ready_ms = 0;
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    if (!warm_cache) (void)archive::day_bar_cache().entry(other, 0);
    apply_bar_subscription(timeframe);
    state.ResumeTiming();
    // The loop's share: the call that finds the bar needs the archive, then (once the read is
    // done; the loop replays meanwhile) the call that builds and sends it.
    const auto asked = std::chrono::steady_clock::now();
    emit_bar_update(s, sink, true, true, last_emit);
    double ms = since(asked);
    if (s.bar_start.read) {
      state.PauseTiming();
      while (!bar_start_ready(s)) s.bar_start.wake->blocking_wait();
      state.ResumeTiming();
      const auto resumed = std::chrono::steady_clock::now();
      emit_bar_update(s, sink, true, false, last_emit);
      ms += since(resumed);
    }
    total_ready_ms += since(asked);
    total_ms += ms;
    worst_ms = std::max(worst_ms, ms);
  }
  apply_bar_subscription(std::nullopt);
  if (updates != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("an update was not sent");
  const auto iterations =
      static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(state.iterations()), 1));
  state.counters["loop_ms"] = total_ms / iterations;
  state.counters["worst_ms"] = worst_ms;
  state.counters["loop_goal_ms"] = 10;
  state.counters["sent_after_ms"] = total_ready_ms / iterations;
}

void register_all() {
  for (const char* tf : {"M1", "H1", "D1", "W1", "MN1"}) {
    for (const bool warm : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string("BM_LiveBarStart/") + tf + (warm ? "/warm_cache" : "/cold_cache")).c_str(),
          [tf, warm](benchmark::State& st) { BM_LiveBarStart(st, tf, warm); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
}
[[maybe_unused]] const bool kRegistered = (register_all(), true);

}  // namespace
