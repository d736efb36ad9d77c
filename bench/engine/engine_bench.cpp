// The engine's replay clock driven headless through its own code (advance_replay_clock, the
// publish step and the slow-pass probe) with a synthetic wall clock, on dense synthetic days
// written by the archive writer and read back by the archive reader:
//   - throughput in applied ticks per second with 0, 10 and 100 open positions, 50 pending
//     orders and a running challenge (goal: 5 million per second with 100 positions);
//   - pass latency (p50, p99, max) at 1x, 100x and 3,000x on a busy day, counting passes over
//     the 12 ms budget and passes that would write a "[stall]" line;
//   - resident memory of a one-month session fed by the real prefetch thread, which the tick
//     buffer limit and the look-ahead bound however long the session is.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/tick_reader.hpp"
#include "archive_writer.hpp"
#include "common/days.hpp"
#include "engine/engine_start.hpp"
#include "engine/frames.hpp"
#include "engine/prefetch.hpp"
#include "engine/publish.hpp"
#include "engine/replay_clock.hpp"
#include "engine/slow_log.hpp"
#include "engine/terminal_lists.hpp"
#include "link/outbound.hpp"
#include "support/temp_dir.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/instruments.hpp"
#include "zelk_core/orders.hpp"

namespace {

using namespace velmora;
using namespace velmora::engine;
namespace aw = velmora::archive_writer;
namespace core = zelk::core;

constexpr std::uint32_t kDay = 19'731;  // 2024-01-09, a Tuesday
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kDayStart = std::int64_t{kDay} * kDayMs;
constexpr std::size_t kDenseDayTicks = 2'000'000;
constexpr std::size_t kBusyDayTicks = 1'000'000;

using Scratch = velmora::testing::TempDir;

Scratch& scratch() {
  static Scratch s("bench");
  return s;
}

// An archive of consecutive synthetic days, written once per process and size.
std::filesystem::path archive_of(std::uint32_t first_day, std::uint32_t days, std::size_t per_day) {
  const auto path = scratch().path() /
                    ("sim_ticks_" + std::to_string(days) + "x" + std::to_string(per_day) + ".zelk");
  if (std::filesystem::exists(path)) return path;
  std::vector<aw::WriterTick> ticks;
  ticks.reserve(days * per_day);
  for (std::uint32_t d = 0; d < days; ++d) {
    const auto day = aw::synthetic_fx_day(first_day + d, per_day, 17 + d);
    ticks.insert(ticks.end(), day.begin(), day.end());
  }
  if (!aw::write_file(path, aw::archive_from_ticks(ticks))) std::abort();
  return path;
}

const std::vector<archive::TickRecord>& day_of(std::size_t ticks) {
  static std::map<std::size_t, std::vector<archive::TickRecord>> days;
  auto& day = days[ticks];
  if (day.empty()) {
    auto opened = archive::open_tick_archive_path(archive_of(kDay, 1, ticks));
    if (!opened) std::abort();
    day = archive::read_archive_day(*opened, kDay);
  }
  return day;
}

struct SyntheticWall {
  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  EngineClocks clocks() const {
    auto wall = now;
    return {.wall_msc = [wall] { return wall->load(); },
            .monotonic = [] { return common::Clock::now(); }};
  }
  std::uint64_t advance(std::int64_t ms) {
    return static_cast<std::uint64_t>(now->fetch_add(ms) + ms);
  }
};

EngineStart dense_session(std::int64_t start_msc, std::int64_t end_msc) {
  EngineStart s;
  s.engine_session_id = 1;
  s.persistent_session_id = "s_bench_0";
  s.starting_balance = 100'000;
  s.leverage = 100;
  s.instrument = core::conversion_context_new(*core::find_instrument("EURUSD"), 1.0, 1.1);
  s.start_msc = start_msc;
  s.end_msc = end_msc;
  s.first_quote = Quote{1.1, 1.1001};
  s.fx_table = std::make_shared<const core::FxRateTable>();
  const core::ChallengeRuleSet* rules = core::find_challenge_rule_set("ftmo_style_2step_100k");
  if (rules)
    s.challenge = core::challenge_rule_set_of(core::challenge_state_new(*rules, start_msc)).value();
  return s;
}

// Positions of 0.01 lots around the market with far stops and targets, and pending orders far
// away: they are revalued on every tick and never close.
void open_book(EngineState& state, int positions, int pending, double price) {
  const auto seconds = static_cast<std::uint32_t>(state.sim_time_msc / 1000);
  for (int i = 0; i < positions; ++i) {
    const bool buy = i % 2 == 0;
    (void)core::broker_open_order(
        state.account, {.symbol = "EURUSD",
                        .side = buy ? core::VirtualOrderType::Buy : core::VirtualOrderType::Sell,
                        .volume = 0.01,
                        .price = price,
                        .stop_loss = buy ? price - 0.05 : price + 0.05,
                        .take_profit = buy ? price + 0.05 : price - 0.05,
                        .seconds = seconds,
                        .time_msc = state.sim_time_msc,
                        .bid = price,
                        .ask = price});
  }
  for (int i = 0; i < pending; ++i) {
    const bool buy = i % 2 == 0;
    (void)core::broker_place_pending(
        state.account, {.symbol = "EURUSD",
                        .side = buy ? core::VirtualOrderType::Buy : core::VirtualOrderType::Sell,
                        .kind = core::PendingKind::Limit,
                        .volume = 0.01,
                        .trigger = buy ? price - 0.05 : price + 0.05,
                        .seconds = seconds,
                        .time_msc = state.sim_time_msc,
                        .bid = price,
                        .ask = price});
  }
}

// One replay of a day: the engine built and its book opened, the day cut into the chunks the
// prefetch thread would send.
struct DayReplay {
  DayReplay(const std::vector<archive::TickRecord>& day, int positions, std::uint32_t speed,
            bool ends = true)
      : parts(build_engine(dense_session(day.front().time_msc, ends ? day.back().time_msc + 1 : 0),
                           wall.clocks())),
        sender(parts.handle->prefetch_sender()) {
    EngineState& s = parts.state;
    s.cells->prefetch_done.store(false);
    open_book(s, positions, 50, day.front().bid);
    s.playback_state = domain::PlaybackState::Playing;
    s.speed_multiplier = speed;
    load(day, 0);
    send_end = ends;
  }

  // Cuts the day, `shift_days` later, into chunks of the prefetch's size.
  void load(const std::vector<archive::TickRecord>& day, std::int64_t shift_days) {
    chunks.clear();
    next = 0;
    const std::int64_t shift = shift_days * kDayMs;
    for (std::size_t i = 0; i < day.size(); i += kPrefetchChunkTicks) {
      const auto end = std::min(day.size(), i + kPrefetchChunkTicks);
      PrefetchTicks chunk{{day.begin() + static_cast<std::ptrdiff_t>(i),
                           day.begin() + static_cast<std::ptrdiff_t>(end)},
                          0};
      for (auto& t : chunk.ticks) {
        t.time_msc += shift;
        t.second += static_cast<std::uint32_t>(shift / 1000);
      }
      chunks.push_back(std::move(chunk));
    }
    last_time = day.back().time_msc + shift;
  }

  // As the prefetch thread would: into the free slots of the queue's 16, and none while the
  // buffer is at its limit.
  void top_up() {
    EngineState& s = parts.state;
    while (next < chunks.size()) {
      if (s.cells->buffered_ticks.load() >= s.cells->buffer_limit.load()) return;
      if (auto sent = sender.try_offer(chunks[next]); !sent) {
        if (sent.error() == common::SendFailure::Full) break;
        std::abort();
      }
      ++next;
    }
    if (send_end && next == chunks.size() && !end_sent) {
      end_sent = sender.try_send(PrefetchEnd{0}).has_value();
    }
  }
  // Every loaded tick was handed over and applied.
  bool done() const {
    const EngineState& s = parts.state;
    // The last chunk may still wait in the queue after it was sent.
    return next == chunks.size() && (!send_end || s.cells->prefetch_done.load()) &&
           !s.tick_buffer.empty() && s.tick_buffer.back().time_msc == last_time &&
           s.buffer_cursor >= s.tick_buffer.size();
  }
  bool pass(std::int64_t wall_step_ms) {
    top_up();
    return advance_replay_clock(parts.state, wall.advance(wall_step_ms));
  }

  SyntheticWall wall;
  EngineParts parts;
  common::Sender<PrefetchChunk> sender;
  std::vector<PrefetchChunk> chunks;
  std::size_t next = 0;
  std::int64_t last_time = 0;
  bool send_end = true;
  bool end_sent = false;
};

// Applied ticks per second through the pacing step at 3,000x with half a second of wall time
// credited per pass (the most a pass counts), so every pass applies what became due. One session
// replays the day again and again, a day later each time, as a long session does: its buffer
// and book are warm, and the nights are crossed by the gap jump.
void BM_ReplayThroughput(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  const auto& day = day_of(kDenseDayTicks);
  DayReplay replay(day, positions, 3'000, false);
  if (replay.parts.state.account.positions.size() != static_cast<std::size_t>(positions)) {
    state.SkipWithError("the book did not open");
    return;
  }
  (void)replay.pass(0);  // the anchor
  // A first day untimed: the buffer grows to its working size once per session (the pages it
  // touches then are a start-up cost, not the replay's).
  const auto cold_started = std::chrono::steady_clock::now();
  while (!replay.done()) (void)replay.pass(500);
  const double cold_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_started)
          .count();
  std::int64_t shift = 1;
  replay.load(day, shift);
  std::uint64_t passes = 0;
  const std::uint64_t applied_before = replay.parts.state.market_event_seq;
  for (auto _ : state) {
    while (!replay.done()) {
      (void)replay.pass(500);
      ++passes;
    }
    state.PauseTiming();
    replay.load(day, ++shift);
    state.ResumeTiming();
  }
  const EngineState& s = replay.parts.state;
  if (s.challenge->state.status != domain::ChallengeStatus::Active ||
      s.account.positions.size() != static_cast<std::size_t>(positions)) {
    state.SkipWithError("the book or the challenge changed during the run");
  }
  const auto applied = static_cast<double>(s.market_event_seq - applied_before);
  state.counters["ticks_per_s"] = benchmark::Counter(applied, benchmark::Counter::kIsRate);
  state.counters["ticks_per_pass"] =
      applied / static_cast<double>(std::max<std::uint64_t>(passes, 1));
  state.counters["first_day_ms"] = cold_ms;
}
BENCHMARK(BM_ReplayThroughput)
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

// BM_ReplayThroughput's replay over every tick of the archive named by VELMORA_BENCH_ARCHIVE (a
// file the archive writer made; registered only when it is set), for comparing the whole
// program's replay of that archive (bench/web/whole-program.mjs) with the engine's own. The
// archive is replayed again and again, its span later each time. paced_ticks_per_s is what a
// replay at 3,000x asks of the engine: the archive's ticks over its span at that speed.
void BM_ReplayArchive(benchmark::State& state) {
  const char* path = std::getenv("VELMORA_BENCH_ARCHIVE");
  auto opened = archive::open_tick_archive_path(path != nullptr ? path : "");
  if (!opened) {
    state.SkipWithError("cannot open the archive named by VELMORA_BENCH_ARCHIVE");
    return;
  }
  std::vector<archive::TickRecord> ticks;
  for (std::uint32_t d = opened->start_day; d <= opened->end_day && d >= opened->start_day; ++d) {
    const auto day = archive::read_archive_day(*opened, d);
    ticks.insert(ticks.end(), day.begin(), day.end());
  }
  if (ticks.size() < 2) {
    state.SkipWithError("the archive holds no ticks");
    return;
  }
  const std::int64_t span_ms = ticks.back().time_msc - ticks.front().time_msc + 1;
  const std::int64_t span_days = span_ms / kDayMs + 1;
  DayReplay replay(ticks, 0, 3'000, false);
  (void)replay.pass(0);  // the anchor
  while (!replay.done()) (void)replay.pass(500);
  std::int64_t shift = span_days;
  replay.load(ticks, shift);
  const std::uint64_t applied_before = replay.parts.state.market_event_seq;
  for (auto _ : state) {
    while (!replay.done()) (void)replay.pass(500);
    state.PauseTiming();
    shift += span_days;
    replay.load(ticks, shift);
    state.ResumeTiming();
  }
  const auto applied = static_cast<double>(replay.parts.state.market_event_seq - applied_before);
  state.counters["ticks_per_s"] = benchmark::Counter(applied, benchmark::Counter::kIsRate);
  state.counters["archive_ticks"] = static_cast<double>(ticks.size());
  state.counters["paced_ticks_per_s"] =
      static_cast<double>(ticks.size()) * 3'000.0 * 1'000.0 / static_cast<double>(span_ms);
}
[[maybe_unused]] const bool kReplayArchiveRegistered = [] {
  if (const char* path = std::getenv("VELMORA_BENCH_ARCHIVE"); path != nullptr && *path != '\0') {
    benchmark::RegisterBenchmark("BM_ReplayArchive", BM_ReplayArchive)
        ->MinTime(3.0)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// CPU time of the calling thread: a loaded machine's preemptions do not count.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Closed deals for a session's history: appended to the account as the broker books them.
void book_deals(EngineState& state, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    domain::VirtualDeal d;
    d.ticket = 5'000'000 + i;
    d.position_ticket = 4'000'000 + i;
    d.symbol = "EURUSD";
    d.deal_type = i % 2 ? domain::VirtualOrderType::Sell : domain::VirtualOrderType::Buy;
    d.volume = 0.1 * static_cast<double>(1 + i % 7);
    d.open_price = 1.07 + static_cast<double>(i) * 1.3e-5;
    d.close_price = 1.07 + static_cast<double>(i) * 1.7e-5;
    d.open_time_msc = kDayStart - 30 * kDayMs + static_cast<std::int64_t>(i) * 60'000;
    d.close_time_msc = d.open_time_msc + 45'678;
    d.open_time = static_cast<std::uint32_t>(d.open_time_msc / 1000);
    d.close_time = static_cast<std::uint32_t>(d.close_time_msc / 1000);
    d.profit = static_cast<double>(static_cast<int>(i % 3) - 1) * 12.345;
    d.commission = 0.7;
    d.close_reason = static_cast<domain::DealCloseReason>(i % 5);
    state.account.deals.push_back(std::move(d));
  }
}

// The terminal link's outbound channels as the pipe server would drain them.
struct DrainedTerminal {
  DrainedTerminal() {
    auto [c, cr] = common::make_channel<protocol::PipeCommand>(link::kCommandCapacity);
    auto [p, pr] = common::make_channel<link::PositionsTransfer>(link::kSnapshotCapacity);
    auto [d, dr] = common::make_channel<link::DealsList>(link::kSnapshotCapacity);
    auto [l, lr] = common::make_channel<link::DisplayListTransfer>(link::kSnapshotCapacity);
    auto [k, kr] = common::make_channel<protocol::CalendarSnapshot>(link::kSnapshotCapacity);
    command = std::move(c), command_rx = std::move(cr);
    positions = std::move(p), positions_rx = std::move(pr);
    deals = std::move(d), deals_rx = std::move(dr);
    display = std::move(l), display_rx = std::move(lr);
    calendar = std::move(k), calendar_rx = std::move(kr);
  }
  TerminalSenders senders() { return {&command, &positions, &deals, &display, &calendar}; }
  void drain() {
    while (command_rx.try_receive()) {
    }
    while (positions_rx.try_receive()) {
    }
    while (deals_rx.try_receive()) {
    }
    while (display_rx.try_receive()) {
    }
    while (calendar_rx.try_receive()) {
    }
  }
  common::Sender<protocol::PipeCommand> command;
  common::Sender<link::PositionsTransfer> positions;
  common::Sender<link::DealsList> deals;
  common::Sender<link::DisplayListTransfer> display;
  common::Sender<protocol::CalendarSnapshot> calendar;
  common::Receiver<protocol::PipeCommand> command_rx;
  common::Receiver<link::PositionsTransfer> positions_rx;
  common::Receiver<link::DealsList> deals_rx;
  common::Receiver<link::DisplayListTransfer> display_rx;
  common::Receiver<protocol::CalendarSnapshot> calendar_rx;
};

// One "sim://domain-update": the newest frame written as its JSON, with 0, 1,000 and 10,000
// closed deals and 100 open positions (goal: at most 2 ms with 1,000 deals on one core).
void BM_DomainUpdate(benchmark::State& state) {
  SyntheticWall wall;
  EngineParts parts = build_engine(dense_session(kDayStart, 0), wall.clocks());
  open_book(parts.state, 100, 50, 1.1);
  book_deals(parts.state, static_cast<std::size_t>(state.range(0)));
  capture_engine_frame(parts.state);
  std::size_t bytes = 0;
  const EventSink sink = [&bytes](std::string_view, std::string payload) {
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  };
  for (auto _ : state) emit_domain_update(sink, parts.state.frames.newest());
  state.counters["json_kib"] = static_cast<double>(bytes) / 1024.0;
  state.counters["deals"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DomainUpdate)->Arg(0)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The terminal's display list of a book of 100 positions (with stops and targets) and 50
// pending orders, built and fingerprinted as every MT5 publish does.
void BM_DisplayList(benchmark::State& state) {
  SyntheticWall wall;
  EngineParts parts = build_engine(dense_session(kDayStart, 0), wall.clocks());
  open_book(parts.state, 100, 50, 1.1);
  std::size_t items = 0;
  for (auto _ : state) {
    const auto list = build_display_list(parts.state);
    items = list.size();
    benchmark::DoNotOptimize(display_list_fingerprint(list));
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_DisplayList)->Unit(benchmark::kMicrosecond);

// One rebuild of the calendar window as the publish step does it when the clock moves over an
// event: the rows of a fortnight with 170 events, the terminal's snapshot, the change test, the
// windows' JSON and the published list.
void BM_CalendarWindow(benchmark::State& state) {
  std::vector<domain::SessionCalendarEvent> events;
  for (int i = 0; i < 170; ++i) {
    events.push_back({"USD", "Non-Farm Employment Change", "216K", "180K", "199K",
                      kDayStart + static_cast<std::int64_t>(i) * 2 * 3'600'000, 3});
  }
  const std::int64_t clock = kDayStart + 170 * 3'600'000;
  for (auto _ : state) {
    auto rows = domain::format_released_event_label(events, clock);
    auto snapshot = calendar_snapshot(rows, clock, 1, 1);
    CalendarFingerprint fingerprint;
    benchmark::DoNotOptimize(calendar_list_changed(fingerprint, rows));
    auto json = domain::chart_calendar_events_json(rows);
    benchmark::DoNotOptimize(json.data());
    benchmark::DoNotOptimize(snapshot.items.data());
  }
}
BENCHMARK(BM_CalendarWindow)->Unit(benchmark::kMicrosecond);

// BM_ReplayThroughput's replay at 3,000x with the publish step after every pass as the loop runs
// it in MT5 mode: the domain update (on every pass, as each credits 500 ms of wall time: far more
// often than the loop's one per 32 ms), the time-sync command and the terminal lists into
// channels emptied between passes, the calendar window over an event every two hours.
// Arguments: open positions, closed deals. Compare its ticks_per_s with BM_ReplayThroughput's of
// the same positions (goal: within 10 %); publish_share_pct is the publish step's thread CPU time
// against the replay's.
void BM_ReplayThroughputPublishing(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  const auto& day = day_of(kDenseDayTicks);
  DayReplay replay(day, positions, 3'000, false);
  EngineState& s = replay.parts.state;
  book_deals(s, static_cast<std::size_t>(state.range(1)));
  // An event every two hours for the whole run (each iteration replays the day a day later).
  for (int i = 0; i < 60 * 12; ++i) {
    s.calendar.push_back({"USD", "Retail Sales", "1.5", "1.2", "1.0",
                          day.front().time_msc + static_cast<std::int64_t>(i) * 7'200'000, 2});
  }
  DrainedTerminal terminal;
  PublishContext publish{
      .emit = [](std::string_view,
                 std::string payload) { benchmark::DoNotOptimize(payload.data()); },
      .mode = SessionMode::Mt5,
      .terminal = [&terminal] { return terminal.senders(); }};
  PublishBookkeeping bookkeeping;
  const std::uint64_t generation = engine_generation();
  std::uint64_t published_passes = 0;
  double replay_cpu_ms = 0;
  double publish_cpu_ms = 0;
  const auto pass = [&] {
    const double t0 = thread_cpu_ms();
    const bool changed = replay.pass(500);
    const double t1 = thread_cpu_ms();
    PublishTimings timings;
    publish_engine_state(s, publish, generation, bookkeeping, changed, false, timings);
    terminal.drain();
    publish_cpu_ms += thread_cpu_ms() - t1;
    replay_cpu_ms += t1 - t0;
    published_passes += timings.ui_ms > 0 ? 1 : 0;
  };
  pass();
  while (!replay.done()) pass();
  std::int64_t shift = 1;
  replay.load(day, shift);
  const std::uint64_t applied_before = s.market_event_seq;
  replay_cpu_ms = publish_cpu_ms = 0;
  published_passes = 0;
  for (auto _ : state) {
    while (!replay.done()) pass();
    state.PauseTiming();
    replay.load(day, ++shift);
    state.ResumeTiming();
  }
  const auto applied = static_cast<double>(s.market_event_seq - applied_before);
  state.counters["ticks_per_s"] = benchmark::Counter(applied, benchmark::Counter::kIsRate);
  state.counters["domain_updates"] = static_cast<double>(published_passes);
  state.counters["publish_ms_per_pass"] =
      publish_cpu_ms / static_cast<double>(std::max<std::uint64_t>(published_passes, 1));
  state.counters["publish_share_pct"] = 100.0 * publish_cpu_ms / std::max(replay_cpu_ms, 1e-9);
}
BENCHMARK(BM_ReplayThroughputPublishing)
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({100, 1'000})
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Pacing passes as the loop runs them (16 ms of wall time apart): the replay step, the publish
// of "sim://domain-update" (its JSON written, then dropped) and the slow-pass probe.
void BM_PassLatency(benchmark::State& state) {
  const auto speed = static_cast<std::uint32_t>(state.range(0));
  const auto& day = day_of(kBusyDayTicks);
  constexpr std::size_t kMaxPasses = 20'000;
  std::vector<double> pass_ms;
  std::uint64_t over_budget = 0;
  std::uint64_t stalls = 0;
  for (auto _ : state) {
    DayReplay replay(day, 100, speed);
    PublishContext publish{.emit = [](std::string_view, std::string payload) {
      benchmark::DoNotOptimize(payload.data());
    }};
    PublishBookkeeping bookkeeping;
    ProbeState probe;
    const std::uint64_t generation = engine_generation();
    (void)replay.pass(0);
    pass_ms.clear();
    for (std::size_t i = 0; i < kMaxPasses && !replay.done(); ++i) {
      const auto started = std::chrono::steady_clock::now();
      const bool changed = replay.pass(16);
      const double execute_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      PublishTimings timings;
      publish_engine_state(replay.parts.state, publish, generation, bookkeeping, changed, false,
                           timings);
      StallPass pass;
      pass.source = PassSource::Pacing;
      pass.changed = changed;
      pass.execute_ms = execute_ms;
      pass.timings = timings;
      const double total = execute_ms + timings.ui_ms + timings.positions_ms + timings.deals_ms +
                           timings.pipe_sync_ms + timings.other_ms;
      log_engine_stall(probe, pass, {}, static_cast<std::uint64_t>(common::now_utc_ms()));
      pass_ms.push_back(total);
      over_budget += execute_ms > 12.0 ? 1 : 0;
      stalls += total > 100.0 ? 1 : 0;
    }
  }
  state.counters["passes"] = static_cast<double>(pass_ms.size());
  state.counters["p50_ms"] = percentile(pass_ms, 0.50);
  state.counters["p99_ms"] = percentile(pass_ms, 0.99);
  state.counters["max_ms"] =
      pass_ms.empty() ? 0 : *std::max_element(pass_ms.begin(), pass_ms.end());
  state.counters["over_12ms"] = static_cast<double>(over_budget);
  state.counters["stall_lines"] = static_cast<double>(stalls);
}
BENCHMARK(BM_PassLatency)
    ->Arg(1)
    ->Arg(100)
    ->Arg(3'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A dense day as real data has it: every chunk's first tick shares the millisecond of the tick
// before it, so each chunk starts at the buffer's last time instead of after it.
std::vector<archive::TickRecord> with_shared_seams(std::vector<archive::TickRecord> day) {
  for (std::size_t i = kPrefetchChunkTicks; i < day.size(); i += kPrefetchChunkTicks) {
    day[i].time_msc = day[i - 1].time_msc;
    day[i].second = day[i - 1].second;
  }
  return day;
}

// A session's start at 3,000x on a day of a million ticks: the prefetch has queued its 16 chunks
// before the first pass and refills the slots the engine frees, the passes run 16 ms of wall time
// apart. Goals: no pass over 100 ms (max_pass_ms beside max_pass_goal_ms), and the first day
// within 1.5x the time of the next, warm day (first_over_warm beside first_over_warm_goal).
void BM_SessionStart(benchmark::State& state) {
  static const auto day = with_shared_seams(day_of(kBusyDayTicks));
  double first_ms = 0;
  double warm_ms = 0;
  double max_ms = 0;
  double first_second_max_ms = 0;
  double worst_ratio = 0;
  double worst_cpu_ratio = 0;
  double max_cpu_ms = 0;
  for (auto _ : state) {
    DayReplay replay(day, 100, 3'000, false);
    (void)replay.pass(0);  // the anchor: the first chunks are taken here
    // Wall and thread CPU time: on a shared machine a pass may wait for a core, which only the
    // wall time shows.
    const auto replay_day = [&](bool first, double& cpu_total) {
      double total = 0;
      for (std::size_t i = 0; !replay.done(); ++i) {
        const double cpu_started = thread_cpu_ms();
        const auto started = std::chrono::steady_clock::now();
        (void)replay.pass(16);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        const double cpu = thread_cpu_ms() - cpu_started;
        total += ms;
        cpu_total += cpu;
        max_ms = std::max(max_ms, ms);
        max_cpu_ms = std::max(max_cpu_ms, cpu);
        if (first && i < 63) first_second_max_ms = std::max(first_second_max_ms, ms);
      }
      return total;
    };
    double first_cpu = 0;
    double warm_cpu = 0;
    const double first = replay_day(true, first_cpu);
    replay.load(day, 1);
    const double warm = replay_day(false, warm_cpu);
    // The worst of the sessions run.
    if (first / std::max(warm, 1e-9) >= worst_ratio) {
      worst_ratio = first / std::max(warm, 1e-9);
      first_ms = first;
      warm_ms = warm;
    }
    worst_cpu_ratio = std::max(worst_cpu_ratio, first_cpu / std::max(warm_cpu, 1e-9));
  }
  state.counters["first_over_warm_cpu"] = worst_cpu_ratio;
  state.counters["max_pass_cpu_ms"] = max_cpu_ms;
  state.counters["first_day_ms"] = first_ms;
  state.counters["warm_day_ms"] = warm_ms;
  state.counters["first_over_warm"] = worst_ratio;
  state.counters["first_over_warm_goal"] = 1.5;
  state.counters["first_second_max_ms"] = first_second_max_ms;
  state.counters["max_pass_ms"] = max_ms;
  state.counters["max_pass_goal_ms"] = 100;
}
BENCHMARK(BM_SessionStart)->Iterations(3)->Unit(benchmark::kMillisecond);

// VmRSS or VmHWM of this process in MiB.
double proc_status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  }
  return 0;
}

// A month of busy days replayed at 3,000x with the real prefetch thread reading the archive:
// the resident size stays bounded by the tick buffer's limit and the chunk queue, not by the
// month.
void BM_MonthSessionMemory(benchmark::State& state) {
  constexpr std::uint32_t kDays = 31;
  constexpr std::size_t kPerDay = 400'000;
  const auto path = archive_of(kDay, kDays, kPerDay);
  for (auto _ : state) {
    const double rss_before = proc_status_mib("VmRSS:");
    SyntheticWall wall;
    const std::int64_t start = kDayStart;
    const std::int64_t end = kDayStart + kDays * kDayMs;
    EngineParts parts = build_engine(dense_session(start, end), wall.clocks());
    EngineState& s = parts.state;
    open_book(s, 100, 50, 1.1);
    s.cells->prefetch_done.store(false);
    auto archive = archive::open_tick_archive_path(path);
    if (!archive) {
      state.SkipWithError("cannot open the archive");
      return;
    }
    if (!spawn_tick_prefetch(PrefetchStart{std::move(*archive), s.cells,
                                           parts.handle->prefetch_sender(), archive_day_of(start),
                                           archive_day_of(end)})) {
      state.SkipWithError("cannot start the prefetch thread");
      return;
    }
    s.playback_state = domain::PlaybackState::Playing;
    s.speed_multiplier = 3'000;
    (void)advance_replay_clock(s, wall.advance(0));
    double rss_peak = rss_before;
    std::uint64_t buffered_peak = 0;
    std::size_t passes = 0;
    while (s.playback_state == domain::PlaybackState::Playing) {
      (void)advance_replay_clock(s, wall.advance(500));
      buffered_peak = std::max<std::uint64_t>(buffered_peak, s.tick_buffer.size());
      if (++passes % 64 == 0) rss_peak = std::max(rss_peak, proc_status_mib("VmRSS:"));
      if (s.tick_buffer.size() == s.buffer_cursor && !s.cells->prefetch_done.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // the reader is behind
      }
    }
    rss_peak = std::max(rss_peak, proc_status_mib("VmRSS:"));
    state.counters["days"] = kDays;
    state.counters["ticks_applied"] = static_cast<double>(s.market_event_seq);
    state.counters["buffer_peak_ticks"] = static_cast<double>(buffered_peak);
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_peak_mib"] = rss_peak;
    state.counters["session_rss_mib"] = rss_peak - rss_before;
    std::printf(
        "month session: %u days, %.0f ticks applied, buffer peak %llu ticks, "
        "resident %.1f MiB before, %.1f MiB at peak\n",
        kDays, static_cast<double>(s.market_event_seq),
        static_cast<unsigned long long>(buffered_peak), rss_before, rss_peak);
  }
}
BENCHMARK(BM_MonthSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
