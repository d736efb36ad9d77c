// Throughput of the archive reader, the bar builders and the coverage scan, each against a
// baseline measured in the same run. Fixtures are written once per run into a temp folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "archive/bar_loader.hpp"
#include "archive/bars.hpp"
#include "archive/coverage.hpp"
#include "archive/tick_reader.hpp"
#include "archive_writer.hpp"
#include "common/days.hpp"

namespace {

namespace aw = velmora::archive_writer;
namespace va = velmora::archive;

// Owns one private temporary folder for the run: the constructor makes it with a unique name and
// aborts the process if it cannot, and the destructor deletes the whole tree.
class Scratch {
 public:
  Scratch() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it is given the string's own writable
    // buffer, and path_ is taken from that buffer afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor at
    // program exit.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The function-local static builds the folder on first use, so every fixture below shares one
// folder that is removed when the program ends.
Scratch& scratch() {
  static Scratch s;
  return s;
}

// Every fixture day is an offset from this day number; day d of an archive is kFirstDay + d.
const std::uint32_t kFirstDay =
    static_cast<std::uint32_t>(velmora::common::days_from_civil(2024, 1, 1));

// FX-like days: 200,000 ticks each.
constexpr std::uint32_t kDecodeDays = 10;
// Ten days at 200,000 ticks give 2,000,000 ticks per pass over the decode archive.
constexpr std::size_t kTicksPerDay = 200'000;

std::filesystem::path write_archive(const std::string& name, std::uint32_t days,
                                    std::size_t ticks) {
  // The file name alone decides reuse: an existing file is returned as it is, even if it was
  // written with other day or tick counts.
  const auto p = scratch().path() / name;
  if (std::filesystem::exists(p)) return p;
  std::vector<aw::WriterTick> all;
  // std::size_t{days} widens before the multiply, so large day and tick counts do not overflow in
  // 32 bits.
  all.reserve(std::size_t{days} * ticks);
  for (std::uint32_t d = 0; d < days; ++d) {
    // Each day is generated separately with the same third argument, then appended in day order to
    // one tick list.
    const auto day = aw::synthetic_fx_day(kFirstDay + d, ticks, 7);
    all.insert(all.end(), day.begin(), day.end());
  }
  aw::write_file(p, aw::archive_from_ticks(all));
  return p;
}

const std::filesystem::path& decode_archive() {
  // The static writes the 2,000,000-tick archive once, on the first benchmark that needs it, and
  // before that benchmark's timed loop.
  static const auto p = write_archive("decode.zelk", kDecodeDays, kTicksPerDay);
  return p;
}

// Any failure to open aborts, so the benchmarks never run on an absent archive.
va::TickArchive open(const std::filesystem::path& p) {
  auto a = va::open_tick_archive_path(p);
  if (!a) std::abort();
  return std::move(*a);
}

// Full day reads (pread + inflate + decode into a list).
void BM_ReadArchiveDay(benchmark::State& state) {
  const va::TickArchive a = open(decode_archive());
  std::int64_t ticks = 0;
  for (auto _ : state) {
    for (std::uint32_t d = 0; d < kDecodeDays; ++d) {
      // Each iteration reads all ten days; ticks add up over every iteration, and kIsRate divides
      // that total by the elapsed time.
      const auto day = va::read_archive_day(a, kFirstDay + d);
      ticks += static_cast<std::int64_t>(day.size());
      benchmark::DoNotOptimize(day.data());
    }
  }
  state.counters["ticks_per_s"] =
      benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadArchiveDay)->Unit(benchmark::kMillisecond);

// The baseline: the same blocks read and inflated, no decoding.
void BM_InflateOnly(benchmark::State& state) {
  const va::TickArchive a = open(decode_archive());
  std::int64_t ticks = 0;
  for (auto _ : state) {
    for (std::uint32_t d = 0; d < kDecodeDays; ++d) {
      const auto stream = va::read_day_stream(a, kFirstDay + d);
      benchmark::DoNotOptimize(stream->data());
      // The count is the number written per day, not read from the stream, because this baseline
      // never decodes.
      ticks += kTicksPerDay;
    }
  }
  state.counters["ticks_per_s"] =
      benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InflateOnly)->Unit(benchmark::kMillisecond);

// Both phases timed in one loop: the ratio full / inflate-only is the figure to watch
// (full_over_inflate beside full_over_inflate_goal, 0.5), with full decode >= 50 M ticks/s. The
// full read decodes into one list reused from day to day, as a reader of many days does.
void BM_DecodeVsInflate(benchmark::State& state) {
  const va::TickArchive a = open(decode_archive());
  using clock = std::chrono::steady_clock;
  // These sums come from steady_clock inside the loop, separate from the framework's own timing,
  // so the two phases are measured apart on the same days.
  double inflate_s = 0;
  double full_s = 0;
  double ticks = 0;
  va::DayTickBuffer reused;
  for (auto _ : state) {
    for (std::uint32_t d = 0; d < kDecodeDays; ++d) {
      auto t0 = clock::now();
      const auto stream = va::read_day_stream(a, kFirstDay + d);
      benchmark::DoNotOptimize(stream->data());
      auto t1 = clock::now();
      // The full read inflates again on its own and then decodes into the one buffer kept across
      // all days and iterations.
      const auto day = va::read_archive_day(a, kFirstDay + d, reused);
      benchmark::DoNotOptimize(day.data());
      auto t2 = clock::now();
      inflate_s += std::chrono::duration<double>(t1 - t0).count();
      full_s += std::chrono::duration<double>(t2 - t1).count();
      ticks += static_cast<double>(day.size());
    }
  }
  state.counters["inflate_Mticks_per_s"] = ticks / inflate_s / 1e6;
  state.counters["full_Mticks_per_s"] = ticks / full_s / 1e6;
  // Equal tick counts make this the full rate over the inflate rate: for example, 4 ms inflating
  // and 8 ms for the full read give 0.5.
  state.counters["full_over_inflate"] = inflate_s / full_s;
  state.counters["full_over_inflate_goal"] = 0.5;
}
BENCHMARK(BM_DecodeVsInflate)->Unit(benchmark::kMillisecond);

// Streaming consumers: the same decode in bounded chunks.
void BM_StreamDayChunks(benchmark::State& state) {
  const va::TickArchive a = open(decode_archive());
  std::int64_t ticks = 0;
  for (auto _ : state) {
    for (std::uint32_t d = 0; d < kDecodeDays; ++d) {
      // Days are delivered in chunks of at most kTickChunk records; the callback counts each chunk
      // and returns true for every one.
      va::stream_archive_day(a, kFirstDay + d, va::kTickChunk,
                             [&](std::span<const va::TickRecord> c) {
                               ticks += static_cast<std::int64_t>(c.size());
                               benchmark::DoNotOptimize(c.data());
                               return true;
                             });
    }
  }
  state.counters["ticks_per_s"] =
      benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamDayChunks)->Unit(benchmark::kMillisecond);

// The decoder alone on inflated streams, into a reused chunk buffer.
void BM_DecodeOnly(benchmark::State& state) {
  const va::TickArchive a = open(decode_archive());
  // The streams are inflated and copied once here, so the timed loop below measures decoding
  // alone.
  std::vector<std::vector<std::uint8_t>> streams;
  for (std::uint32_t d = 0; d < kDecodeDays; ++d)
    streams.push_back(*va::read_day_stream(a, kFirstDay + d));
  std::vector<va::TickRecord> buf(va::kTickChunk);
  // The scale comes from the archive's digits and is handed to every decoder.
  const double scale = va::price_scale(a.digits);
  std::int64_t ticks = 0;
  for (auto _ : state) {
    for (const auto& s : streams) {
      va::TickStreamDecoder dec(s, scale);
      // The loop ends when next returns 0; each call fills at most buf.size() records.
      while (const std::size_t n = dec.next(buf)) {
        ticks += static_cast<std::int64_t>(n);
        benchmark::DoNotOptimize(buf.data());
      }
    }
  }
  state.counters["ticks_per_s"] =
      benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

// M1 folding of one 200,000-tick day (goal >= 200 M ticks/s).
void BM_BuildM1Day(benchmark::State& state) {
  const va::TickArchive a = open(decode_archive());
  // The day is decoded once before timing, so only build_m1_day is measured.
  const auto day = va::read_archive_day(a, kFirstDay);
  for (auto _ : state) {
    const auto bars = va::build_m1_day(kFirstDay, day);
    benchmark::DoNotOptimize(bars.data());
  }
  // The rate counter is day.size() ticks times the iteration count, divided by the elapsed time.
  state.counters["ticks_per_s"] =
      benchmark::Counter(static_cast<double>(day.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildM1Day)->Unit(benchmark::kMicrosecond);

// load_bars over an archive of 130 days of 30,000 ticks, limit 5,000, ending mid-day. A warm
// page folds cached M1 bars of its complete days, weeks and months included.
const std::filesystem::path& bars_archive() {
  // 130 days of 30,000 ticks make 3,900,000 ticks.
  static const auto p = write_archive("bars.zelk", 130, 30'000);
  return p;
}

va::LoadBarsRequest bars_request(const char* tf) {
  va::LoadBarsRequest r;
  r.archive_path = bars_archive();
  r.timeframe = tf;
  // Day kFirstDay + 129 is the last of the 130 days; 43,200,000 ms is twelve hours, so the request
  // ends at noon of that day.
  r.to_msc = (std::int64_t{kFirstDay} + 129) * 86'400'000 + 43'200'000;
  r.replay_cap_msc = r.to_msc;
  r.limit = 5'000;
  return r;
}

void BM_LoadBarsCold(benchmark::State& state, const char* tf) {
  // The archive is written here, outside the timed loop, so the first iteration does not pay for
  // it.
  bars_archive();  // written before timing starts
  std::size_t bars = 0;
  for (auto _ : state) {
    // A new, empty cache for each iteration makes every load a cold one.
    va::DayBarCache cache;
    const auto r = va::load_bars(bars_request(tf), cache);
    // A failed load is recorded as zero bars rather than stopping the run.
    bars = r ? r->size() : 0;
  }
  state.counters["bars"] = static_cast<double>(bars);
}
void BM_LoadBarsWarm(benchmark::State& state, const char* tf) {
  va::DayBarCache cache;
  (void)va::load_bars(bars_request(tf), cache);
  std::size_t bars = 0;
  for (auto _ : state) {
    const auto r = va::load_bars(bars_request(tf), cache);
    bars = r ? r->size() : 0;
  }
  state.counters["bars"] = static_cast<double>(bars);
}
// Each timeframe is registered twice, cold and warm, with its name passed through to the request.
BENCHMARK_CAPTURE(BM_LoadBarsCold, M1, "M1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsWarm, M1, "M1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsCold, H1, "H1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsWarm, H1, "H1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsCold, D1, "D1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsWarm, D1, "D1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsCold, W1, "W1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsWarm, W1, "W1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsCold, MN1, "MN1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBarsWarm, MN1, "MN1")->Unit(benchmark::kMillisecond);

// 50 archives with full reserved tables starting 2010-01-01 (the table alone is ~265 KB).
const std::filesystem::path& coverage_folder() {
  // The lambda runs once, on first call, and writes all 50 archives into one folder.
  static const auto dir = [] {
    const auto d = scratch().path() / "coverage";
    std::filesystem::create_directories(d);
    const auto start = static_cast<std::uint32_t>(velmora::common::days_from_civil(2010, 1, 1));
    for (int i = 0; i < 50; ++i) {
      std::vector<aw::WriterTick> t;
      // k steps by 3 from 0 to 4,998, so each archive holds 1,667 ticks, each at 60 seconds past
      // midnight, with the same fixed prices.
      for (std::uint32_t k = 0; k < 5'000; k += 3)
        t.push_back({(start + k) * 86'400 + 60, 100, 101});
      aw::TickArchiveOptions o;
      // Setting start_day makes every table begin on 2010-01-01.
      o.start_day = start;
      aw::write_file(d / ("sim_ticks_SYM" + std::to_string(i) + ".zelk"),
                     aw::archive_from_ticks(t, o));
    }
    return d;
  }();
  return dir;
}

// Bytes this process has read through read-like system calls so far.
std::uint64_t bytes_read() {
  // On Linux, rchar in /proc/self/io counts bytes passed through read-like calls; 0 is returned
  // when the file or the key cannot be read.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

void BM_CoverageScan(benchmark::State& state) {
  const auto& dir = coverage_folder();
  std::uint64_t read = 0;
  std::uint64_t files = 0;
  for (auto _ : state) {
    const std::uint64_t before = bytes_read();
    const auto m = va::scan_archive_folder(dir);
    // Only the difference around the scan is counted, so reads made before the scan do not enter
    // the figure.
    read += bytes_read() - before;
    files += m ? m->archives.size() : 0;
  }
  // The average is taken over all archives found in all iterations; with no archives it is 0.
  const double per_file = files ? static_cast<double>(read) / static_cast<double>(files) : 0;
  state.counters["bytes_read_per_file"] = per_file;
  state.counters["limit_per_file"] = 382'788;
  // The run is marked as an error when the average goes over the limit shown in limit_per_file.
  if (per_file > 382'788) state.SkipWithError("a coverage scan read more than headers and tables");
}
BENCHMARK(BM_CoverageScan)->Unit(benchmark::kMillisecond);

}  // namespace
