// The import of a 50,000-row server master (read, canonical read, validation, store written and
// made durable, provenance) and the session calendar load at launch (the store read and
// filtered), each beside Python's json.load of the same file, timed in the same run. The quick
// readers' share is shown beside the full reader's for the same bytes. Skips with a message when
// python3 is not installed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "calendar/canonical.hpp"
#include "calendar/event_store.hpp"
#include "calendar/hashes.hpp"
#include "calendar/import.hpp"
#include "calendar/quick_scan.hpp"
#include "calendar/session_calendar.hpp"
#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace cal = velmora::calendar;

namespace {

constexpr std::size_t kRows = 50'000;
constexpr std::int64_t kFirstMsc = 1'262'304'000'000;  // 2010-01-01

// Rows like a real master's: releases spread over years, several at the same minute, names of
// 20 to 50 bytes, figures with units, some blank, a few with quotes or non-ASCII letters.
std::string make_master() {
  static constexpr const char* kCurrencies[] = {"USD", "EUR", "GBP", "JPY",
                                                "AUD", "CAD", "CHF", "NZD"};
  static constexpr const char* kNames[] = {
      "Non-Farm Employment Change",
      "Core CPI m/m",
      "Federal Funds Rate",
      "Unemployment Claims",
      "ISM Manufacturing PMI",
      "German Flash Services PMI",
      "BOE Official Bank Rate",
      "Retail Sales m/m",
      "Trade Balance",
      "Crude Oil Inventories",
      "Prelim GDP q/q",
      "ECB President Lagarde Speaks",
      "Consumer Confidence",
      "Building Permits",
      "Ifo Business Climate",
      "\\\"Beige Book\\\" Release",
      "Índice de Preços ao Consumidor",
      "Tankan Manufacturing Index",
  };
  static constexpr const char* kFigures[] = {"0.3%",  "215K", "-1.2%", "",      "5.25%", "52.1",
                                             "-3.4M", "1.8B", "0.0%",  "104.2", "",      "12.5K"};
  std::mt19937 rng(7);
  std::string text = "[\n";
  std::int64_t t = kFirstMsc;
  for (std::size_t i = 0; i < kRows; ++i) {
    if (rng() % 3 != 0) t += 60'000 * (1 + rng() % 240);
    if (i > 0) text += ",\n";
    text += fmt::format(
        "  {{\n    \"id\": \"ff-{:08x}-{}\",\n    \"time_msc\": {},\n    \"currency\": \"{}\",\n"
        "    \"impact\": {},\n    \"name\": \"{}\",\n    \"actual\": \"{}\",\n"
        "    \"forecast\": \"{}\",\n    \"previous\": \"{}\",\n    \"revised\": {}\n  }}",
        rng(), i, t, kCurrencies[rng() % 8], 1 + rng() % 3, kNames[rng() % 18],
        kFigures[rng() % 12], kFigures[rng() % 12], kFigures[rng() % 12],
        rng() % 10 == 0 ? "\"0.2%\"" : "null");
  }
  text += "\n]";
  return text;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The median seconds of Python's json.load of `path` over `rounds` loads, or a negative value
// when Python cannot run.
double python_json_load_seconds(const std::filesystem::path& path, int rounds) {
  const std::string command = fmt::format(
      "python3 -c 'import json,sys,time\n"
      "ts=[]\n"
      "for _ in range({}):\n"
      "  t=time.perf_counter()\n"
      "  with open(sys.argv[1],\"rb\") as f: json.load(f)\n"
      "  ts.append(time.perf_counter()-t)\n"
      "ts.sort(); print(ts[len(ts)//2])' '{}' 2>/dev/null",
      rounds, path.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
  if (::pclose(pipe) != 0) return -1;
  return seconds;
}

struct World {
  velmora::testing::TempDir folder{"bench-calendar"};
  std::filesystem::path master;
  std::filesystem::path workspace;
  std::string master_text;
  std::string store_text;
  double python_master_s = -1;
  double python_store_s = -1;
  std::string problem;
};

World& world() {
  static World w;
  static const bool ready = [] {
    w.master = w.folder.path() / "calendar_master.json";
    w.workspace = w.folder.path() / "workspace";
    std::filesystem::create_directories(w.workspace);
    w.master_text = make_master();
    write_text(w.master, w.master_text);
    const auto installed = cal::import_calendar_file(w.master, w.workspace);
    if (!installed) {
      w.problem = "the master did not import: " + installed.error();
      return true;
    }
    const auto store = velmora::common::read_file(w.workspace / cal::kStoreFileName);
    w.store_text.assign(store->begin(), store->end());
    w.python_master_s = python_json_load_seconds(w.master, 7);
    w.python_store_s = python_json_load_seconds(w.workspace / cal::kStoreFileName, 7);
    if (w.python_master_s <= 0 || w.python_store_s <= 0) w.problem = "python3 did not run";
    return true;
  }();
  (void)ready;
  return w;
}

template <class F>
double median_seconds(benchmark::State& state, F&& run) {
  std::vector<double> times;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    run();
    const double one = seconds_since(t);
    state.SetIterationTime(one);
    times.push_back(one);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(benchmark::State& state, const char* what, double ours, double python, double goal) {
  state.counters["ms"] = ours * 1000;
  state.counters["python_json_load_ms"] = python * 1000;
  state.counters["times_faster"] = python / ours;
  std::printf(
      "%s: %.2f ms, Python json.load of the same file %.2f ms: %.1fx faster (goal >= %.0fx)\n",
      what, ours * 1000, python * 1000, python / ours, goal);
}

void BM_ImportMaster(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  bool ok = true;
  const double s = median_seconds(
      state, [&] { ok = ok && cal::import_calendar_file(w.master, w.workspace).has_value(); });
  if (!ok) state.SkipWithError("an import failed");
  report(state,
         fmt::format("import of a {}-row master ({:.1f} MB)", kRows,
                     static_cast<double>(w.master_text.size()) / 1e6)
             .c_str(),
         s, w.python_master_s, 5);
  // The same import into a folder in memory, where making the store durable costs nothing: the
  // part of the time that is the disk's.
  const std::filesystem::path shm = "/dev/shm";
  if (!std::filesystem::is_directory(shm)) return;
  const std::filesystem::path memory = shm / fmt::format("velmora-bench-calendar-{}", ::getpid());
  std::filesystem::create_directories(memory);
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const auto t = std::chrono::steady_clock::now();
    ok = ok && cal::import_calendar_file(w.master, memory).has_value();
    times.push_back(seconds_since(t));
  }
  std::filesystem::remove_all(memory);
  std::sort(times.begin(), times.end());
  const double m = times[times.size() / 2];
  state.counters["in_memory_ms"] = m * 1000;
  std::printf("  the same import into a folder in memory: %.2f ms (%.1fx faster than json.load)\n",
              m * 1000, w.python_master_s / m);
}
BENCHMARK(BM_ImportMaster)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_SessionLoad(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  std::size_t kept = 0;
  const std::int64_t start = kFirstMsc + 400LL * 86'400'000;
  const double s = median_seconds(state, [&] {
    kept =
        cal::load_session_calendar_now(w.workspace, "EURUSD", start, start + 30LL * 86'400'000, 7)
            .size();
  });
  state.counters["events_kept"] = static_cast<double>(kept);
  report(state,
         fmt::format("session load of the {:.1f} MB store", w.store_text.size() / 1e6).c_str(), s,
         w.python_store_s, 10);
}
BENCHMARK(BM_SessionLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Where an import's time goes, step by step, on the same master.
void BM_ImportSteps(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  double read = 0, parse = 0, validate = 0, encode = 0, digest = 0, install = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    const auto bytes = velmora::common::read_file(w.master);
    read += seconds_since(t);
    t = std::chrono::steady_clock::now();
    auto master = cal::parse_canonical_calendar(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    parse += seconds_since(t);
    t = std::chrono::steady_clock::now();
    const auto report = cal::validate_and_dedupe(std::move(master->events));
    validate += seconds_since(t);
    t = std::chrono::steady_clock::now();
    const std::string text = cal::encode_calendar_store(report.events);
    encode += seconds_since(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal::sha256_hex(*bytes));
    benchmark::DoNotOptimize(cal::sha256_hex(text));
    digest += seconds_since(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal::install_calendar_events(w.workspace, report.events));
    install += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations()) / 1000;
  std::printf(
      "import steps: read %.2f ms, canonical read %.2f ms, validation %.2f ms, store text %.2f ms, "
      "two digests %.2f ms, install (text, write, flush, rename) %.2f ms\n",
      read / n, parse / n, validate / n, encode / n, digest / n, install / n);
}
BENCHMARK(BM_ImportSteps)->Unit(benchmark::kMillisecond)->Iterations(5);

// The readers alone on bytes in memory: the quick pass against the full reader it falls back to.
void BM_Readers(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  std::size_t rows = 0;
  const bool taken = cal::quick::scan_master(w.master_text, [&rows](const auto&) { ++rows; });
  std::printf("the quick pass takes the master: %s (%zu rows)\n", taken ? "yes" : "no", rows);
  double quick_master = 0, full_master = 0, quick_store = 0, full_store = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal::parse_canonical_calendar(w.master_text));
    quick_master += seconds_since(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal::parse_canonical_calendar_fully(w.master_text));
    full_master += seconds_since(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal::read_calendar_store(w.store_text));
    quick_store += seconds_since(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal::read_calendar_store_fully(w.store_text));
    full_store += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations()) / 1000;
  std::printf("master read: quick %.2f ms, full %.2f ms; store read: quick %.2f ms, full %.2f ms\n",
              quick_master / n, full_master / n, quick_store / n, full_store / n);
}
BENCHMARK(BM_Readers)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
