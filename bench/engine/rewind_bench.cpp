// Rewind latency, one fresh engine per measured rewind (only the rewind is timed):
//   - to a ring frame a few ticks before the landing;
//   - to a keyframe with about 50,000 ticks to replay after it;
//   - deep loads of 30 and of 366 archive days (dense enough to matter, sparse enough that the
//     366-day span stays under the 2,097,152-tick bound), replaying every tick from the start;
//   - journals of 1,000 and 10,000 trading intents re-applied over an hour of ticks.
// Goals: ring-frame and keyframe rewinds under 50 ms (the slow-line threshold), a 30-day deep
// load under 500 ms. The counter over_50ms says whether a rewind wrote a "[stall]" line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/tick_reader.hpp"
#include "archive/tick_source.hpp"
#include "archive_writer.hpp"
#include "engine/actions.hpp"
#include "engine/engine_start.hpp"
#include "engine/frames.hpp"
#include "engine/replay_clock.hpp"
#include "engine/rewind.hpp"
#include "support/temp_dir.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/instruments.hpp"

namespace {

using namespace velmora;
using namespace velmora::engine;
namespace aw = velmora::archive_writer;
namespace core = zelk::core;
namespace act = domain::actions;

constexpr std::uint32_t kFirstDay = 19'731;  // 2024-01-09
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kStart = std::int64_t{kFirstDay} * kDayMs + 10 * 3'600'000;

using Scratch = velmora::testing::TempDir;

Scratch& scratch() {
  static Scratch s("rewind-bench");
  return s;
}

// An archive of `days` synthetic days from the first day, written once per process and shape.
std::filesystem::path archive_of(std::uint32_t days, std::size_t per_day) {
  const auto path = scratch().path() /
                    ("sim_ticks_" + std::to_string(days) + "x" + std::to_string(per_day) + ".zelk");
  if (std::filesystem::exists(path)) return path;
  std::vector<aw::WriterTick> ticks;
  ticks.reserve(days * per_day);
  for (std::uint32_t d = 0; d < days; ++d) {
    const auto day = aw::synthetic_fx_day(kFirstDay + d, per_day, 31 + d);
    ticks.insert(ticks.end(), day.begin(), day.end());
  }
  if (!aw::write_file(path, aw::archive_from_ticks(ticks))) std::abort();
  return path;
}

EngineClocks bench_clocks() {
  return {.wall_msc = [] { return std::int64_t{1'700'000'000'000}; },
          .monotonic = [] { return common::Clock::now(); }};
}

EngineStart session_at(std::int64_t start_msc) {
  EngineStart s;
  s.engine_session_id = 1;
  s.persistent_session_id = "s_bench_rewind";
  s.starting_balance = 100'000;
  s.leverage = 100;
  s.instrument = core::conversion_context_new(*core::find_instrument("EURUSD"), 1.0, 1.1);
  s.start_msc = start_msc;
  s.first_quote = Quote{1.1, 1.1001};
  s.fx_table = std::make_shared<const core::FxRateTable>();
  return s;
}

// `count` ticks `step_ms` apart from `first`, the bid wandering over 60 points.
std::vector<archive::TickRecord> tick_run(std::int64_t first, std::int64_t step_ms,
                                          std::size_t count) {
  std::vector<archive::TickRecord> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t t = first + static_cast<std::int64_t>(i) * step_ms;
    const double bid = 1.1 + static_cast<double>((i * 7) % 60) * 0.00001;
    out.push_back({.time_msc = t,
                   .bid = bid,
                   .ask = bid + 0.0001,
                   .second = static_cast<std::uint32_t>(t / 1000)});
  }
  return out;
}

// Hands the ticks over in prefetch-sized chunks, as the prefetch thread would.
void feed(EngineParts& parts, const std::vector<archive::TickRecord>& ticks) {
  auto sender = parts.handle->prefetch_sender();
  for (std::size_t i = 0; i < ticks.size(); i += kPrefetchChunkTicks) {
    const auto end = std::min(ticks.size(), i + kPrefetchChunkTicks);
    PrefetchTicks chunk{{ticks.begin() + static_cast<std::ptrdiff_t>(i),
                         ticks.begin() + static_cast<std::ptrdiff_t>(end)},
                        0};
    if (!sender.try_send(std::move(chunk))) std::abort();
    refill_tick_buffer(parts.state);
  }
  if (!sender.try_send(PrefetchEnd{0})) std::abort();
  refill_tick_buffer(parts.state);
}

// Times one rewind into the benchmark's manual clock and counts the rewinds that took longer
// than the slow-line threshold.
void time_rewind(benchmark::State& state, EngineParts& parts, std::uint32_t step) {
  const auto started = std::chrono::steady_clock::now();
  auto landed = rewind_engine(parts.state, step, true);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!landed) {
    state.SkipWithError(landed.error().c_str());
    return;
  }
  state.SetIterationTime(seconds);
  state.counters["over_50ms"] += seconds > kSlowRewindMs / 1'000 ? 1 : 0;
  state.counters["ticks_at_landing"] = static_cast<double>(parts.state.market_event_seq);
}

// Plays ticks one by one from the cursor up to `until`, as the pacing would, capturing a frame
// every `frame_every` ticks.
void play(EngineState& s, std::int64_t until, std::size_t frame_every) {
  std::size_t applied = 0;
  while (s.buffer_cursor < s.tick_buffer.size() &&
         s.tick_buffer[s.buffer_cursor].time_msc <= until) {
    const auto tick = s.tick_buffer[s.buffer_cursor];
    (void)apply_tick(s, tick);
    ++s.buffer_cursor;
    s.sim_time_msc = tick.time_msc;
    if (++applied % frame_every == 0) capture_engine_frame(s);
  }
  s.sim_time_msc = until;
}

// Ten ticks a second; a frame every seven ticks, as a fast replay captures them: the newest
// frame before a whole-second landing lies at most six ticks before it.
void BM_RewindToRingFrame(benchmark::State& state) {
  const auto ticks = tick_run(kStart, 100, 6'000);
  for (auto _ : state) {
    EngineParts parts = build_engine(session_at(kStart), bench_clocks());
    feed(parts, ticks);
    play(parts.state, kStart + 590'500, 7);
    time_rewind(state, parts, 5);
  }
}
BENCHMARK(BM_RewindToRingFrame)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// Twenty ticks a second; the replay clock keeps a keyframe at 50,000 applied ticks and no frame
// is captured after the start, so the landing 49,780 ticks after that keyframe replays them all.
void BM_RewindToKeyframe(benchmark::State& state) {
  const auto ticks = tick_run(kStart, 50, 110'000);
  for (auto _ : state) {
    EngineParts parts = build_engine(session_at(kStart), bench_clocks());
    feed(parts, ticks);
    EngineState& s = parts.state;
    while (s.sim_time_msc < kStart + 4'980'000) {
      if (!step_replay_forward(s, 60, true)) std::abort();
    }
    if (!step_replay_forward(s, 10, true)) std::abort();  // 4,990 s: the next keyframe is unmade
    if (s.keyframes.size() != 1) std::abort();
    time_rewind(state, parts, 1);
  }
}
BENCHMARK(BM_RewindToKeyframe)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The session began `days` ago; the buffer holds only today (the rest was trimmed), so the
// rewind reads every day again from the archive and replays them from the start.
void BM_RewindDeepLoad(benchmark::State& state) {
  const auto days = static_cast<std::uint32_t>(state.range(0));
  const auto per_day = static_cast<std::size_t>(state.range(1));
  const auto path = archive_of(days, per_day);
  auto opened = archive::open_tick_archive_path(path);
  if (!opened) std::abort();
  const std::uint32_t today = kFirstDay + days - 1;
  const auto last_day = archive::read_archive_day(*opened, today);
  const std::int64_t first_tick = archive::read_archive_day(*opened, kFirstDay).front().time_msc;
  for (auto _ : state) {
    EngineStart start = session_at(first_tick);
    start.archive = path;
    EngineParts parts = build_engine(std::move(start), bench_clocks());
    feed(parts, last_day);
    EngineState& s = parts.state;
    s.front_trimmed = true;
    s.sim_time_msc = std::int64_t{today} * kDayMs + 12 * 3'600'000 + 500;
    time_rewind(state, parts, 60);
    state.counters["ticks_loaded"] = static_cast<double>(s.tick_buffer.size());
  }
}
BENCHMARK(BM_RewindDeepLoad)
    ->Args({30, 60'000})
    ->Args({366, 5'000})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Executes one intent as the engine loop does (admitted and journaled when it succeeds).
void execute(EngineState& s, domain::SimAction action) {
  auto [reply, answer] = common::make_oneshot<domain::SimIntentResult>();
  domain::SimIntent intent;
  intent.action = std::move(action);
  (void)execute_sim_action(s, EngineRequest{std::move(intent), std::move(reply)});
}

// An hour of ticks, ten a second, with `intents` trading intents along it (0.01 lots bought and
// closed again, in turn) before the landing a minute before the hour's end; the only snapshot
// before them is the start, so the rewind replays 59 minutes and every intent, and the account
// ends up with half as many deals.
void BM_RewindJournal(benchmark::State& state) {
  const auto intents = static_cast<std::size_t>(state.range(0));
  const auto ticks = tick_run(kStart, 100, 36'000);
  for (auto _ : state) {
    EngineParts parts = build_engine(session_at(kStart), bench_clocks());
    feed(parts, ticks);
    EngineState& s = parts.state;
    for (std::size_t i = 0; i < intents; ++i) {
      play(s, kStart + static_cast<std::int64_t>(i * 3'500'000 / intents), SIZE_MAX);
      if (i % 2 == 0) {
        execute(s, act::ArmOrderStaging{.order_type = domain::VirtualOrderType::Buy,
                                        .mode = domain::SizingMode::Lots,
                                        .sizing_value = 0.01});
      } else {
        execute(s, act::ClosePositionFull{.ticket = 0});
      }
    }
    if (s.timeline.journal().size() != intents) std::abort();
    play(s, kStart + 3'600'500, SIZE_MAX);
    time_rewind(state, parts, 60);
    if (s.account.deals.size() != intents / 2) std::abort();
  }
  state.counters["intents"] = static_cast<double>(intents);
}
BENCHMARK(BM_RewindJournal)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
