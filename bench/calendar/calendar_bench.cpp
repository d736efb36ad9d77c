// The import of a 50,000-row server master (read, canonical read, validation, store written and
// made durable, provenance) and the session calendar load at launch (the store read and
// filtered), each beside Python's json.load of the same file, our rounds and its loads
// alternating in the same run. The quick readers' share is shown beside the full reader's for the
// same bytes. Skips with a message when python3 is not installed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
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

// Python's json.load of a file, one load per request, in a process kept for the whole run so
// that each of our rounds can be timed right beside one of its loads: the load on the machine
// swings the reference as much as it swings us, so only times taken side by side compare.
class PythonJsonLoad {
 public:
  PythonJsonLoad() {
    static constexpr const char* kScript =
        "import json,sys,time\n"
        "for line in sys.stdin:\n"
        "  t=time.perf_counter()\n"
        "  with open(line.rstrip('\\n'),'rb') as f: json.load(f)\n"
        "  print(time.perf_counter()-t, flush=True)\n";
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* args[] = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                    const_cast<char*>(kScript), nullptr};
    const bool started = posix_spawnp(&pid_, "python3", &actions, nullptr, args, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (!started) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      pid_ = -1;
      return;
    }
    requests_ = ::fdopen(to_child[1], "w");
    answers_ = ::fdopen(from_child[0], "r");
  }
  ~PythonJsonLoad() {
    if (requests_ != nullptr) std::fclose(requests_);  // end of input ends the loop
    if (answers_ != nullptr) std::fclose(answers_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonJsonLoad(const PythonJsonLoad&) = delete;
  PythonJsonLoad& operator=(const PythonJsonLoad&) = delete;

  // Seconds of one json.load of `path` read from disk, or a negative value when Python fails.
  double load(const std::filesystem::path& path) {
    if (requests_ == nullptr || answers_ == nullptr) return -1;
    std::fprintf(requests_, "%s\n", path.c_str());
    std::fflush(requests_);
    double seconds = -1;
    if (std::fscanf(answers_, "%lf", &seconds) != 1) return -1;
    return seconds;
  }

 private:
  pid_t pid_ = -1;
  FILE* requests_ = nullptr;
  FILE* answers_ = nullptr;
};

struct World {
  velmora::testing::TempDir folder{"bench-calendar"};
  std::filesystem::path master;
  std::filesystem::path workspace;
  std::string master_text;
  std::string store_text;
  PythonJsonLoad python;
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
    if (w.python.load(w.master) <= 0) w.problem = "python3 did not run";
    return true;
  }();
  (void)ready;
  return w;
}

// The machine's load average over the last minute, printed beside each comparison.
double load_average() {
  double one = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct SideBySide {
  double ours = 0;    // median seconds of our rounds
  double python = 0;  // median seconds of the json.load rounds, each taken just before one of ours
};

// Rounds of `run` alternating with json.load of `reference`; a failed Python load ends the run.
template <class F>
SideBySide side_by_side(benchmark::State& state, World& w, const std::filesystem::path& reference,
                        F&& run) {
  std::vector<double> ours, python;
  for (auto _ : state) {
    state.PauseTiming();
    python.push_back(w.python.load(reference));
    state.ResumeTiming();
    const auto t = std::chrono::steady_clock::now();
    run();
    const double one = seconds_since(t);
    state.SetIterationTime(one);
    ours.push_back(one);
  }
  if (std::ranges::any_of(python, [](double s) { return s <= 0; })) return {};
  return {median(ours), median(python)};
}

void report(benchmark::State& state, const char* what, SideBySide t, double goal) {
  if (t.ours <= 0) {
    state.SkipWithError("python3 failed during the run");
    return;
  }
  state.counters["ms"] = t.ours * 1000;
  state.counters["python_json_load_ms"] = t.python * 1000;
  state.counters["times_faster"] = t.python / t.ours;
  std::printf(
      "%s: %.2f ms, Python json.load of the same file %.2f ms: %.1fx faster (goal >= %.0fx; "
      "load average %.2f)\n",
      what, t.ours * 1000, t.python * 1000, t.python / t.ours, goal, load_average());
}

void BM_ImportMaster(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  bool ok = true;
  const SideBySide t = side_by_side(state, w, w.master, [&] {
    ok = ok && cal::import_calendar_file(w.master, w.workspace).has_value();
  });
  if (!ok) state.SkipWithError("an import failed");
  report(state,
         fmt::format("import of a {}-row master ({:.1f} MB)", kRows,
                     static_cast<double>(w.master_text.size()) / 1e6)
             .c_str(),
         t, 5);
}
BENCHMARK(BM_ImportMaster)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

// The same import into a folder in memory, where making the store durable costs nothing: the
// part of the time that is the disk's.
void BM_ImportMasterInMemory(benchmark::State& state) {
  World& w = world();
  const std::filesystem::path shm = "/dev/shm";
  if (!w.problem.empty() || !std::filesystem::is_directory(shm)) {
    state.SkipWithError(w.problem.empty() ? "no /dev/shm" : w.problem.c_str());
    return;
  }
  const std::filesystem::path memory = shm / fmt::format("velmora-bench-calendar-{}", ::getpid());
  std::filesystem::create_directories(memory);
  bool ok = true;
  const SideBySide t = side_by_side(state, w, w.master, [&] {
    ok = ok && cal::import_calendar_file(w.master, memory).has_value();
  });
  std::filesystem::remove_all(memory);
  if (!ok) state.SkipWithError("an import failed");
  report(state, "  the same import into a folder in memory", t, 5);
}
BENCHMARK(BM_ImportMasterInMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

void BM_SessionLoad(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  std::size_t kept = 0;
  const std::int64_t start = kFirstMsc + 400LL * 86'400'000;
  const SideBySide t = side_by_side(state, w, w.workspace / cal::kStoreFileName, [&] {
    kept =
        cal::load_session_calendar_now(w.workspace, "EURUSD", start, start + 30LL * 86'400'000, 7)
            .size();
  });
  state.counters["events_kept"] = static_cast<double>(kept);
  report(state,
         fmt::format("session load of the {:.1f} MB store", w.store_text.size() / 1e6).c_str(), t,
         10);
}
BENCHMARK(BM_SessionLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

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
      "two digests %.2f ms, install (text and its digest, write, flush, rename) %.2f ms\n",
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
