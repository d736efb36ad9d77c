// The full install of a 64 MiB archive from a local nginx (two parallel ranges, the sidecar made
// durable every 4 MiB, the digest checked) against a plain `curl` download of the same file in
// the same run; the whole archive job (catalogue, transfer, verification and installation) against
// curl the same way; and the CPU time that verifying a staged archive costs per MiB (container
// check and digest). Skips with a message when nginx, openssl or curl is not installed.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "download/archive_job.hpp"
#include "download/full_install.hpp"
#include "download/job_helpers.hpp"
#include "download/manifest_cache.hpp"
#include "download/staging.hpp"
#include "download/transfers.hpp"
#include "download/verify.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace dl = velmora::download;
namespace aw = velmora::archive_writer;
using dl::testing::NginxServer;

namespace {

constexpr const char* kToken = "tok-bench-download-8a";
constexpr std::uint64_t kTarget = 64ull << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::uint32_t kFirstDay = 19'723;  // 2024-01-01

// Real-looking tick days until the archive passes 64 MiB, so the container check inflates
// what an archive of that size really holds.
std::vector<std::uint8_t> make_archive_of_target_size() {
  aw::ArchiveSpec spec;
  spec.start_day = kFirstDay;
  std::uint64_t size = aw::payload_start(spec);
  std::uint32_t day = kFirstDay;
  for (; size < kTarget; ++day) {
    const auto ticks = aw::synthetic_fx_day(day, 150'000, 7 + day);
    auto block = aw::build_day_block(aw::encode_tick_stream(ticks), ticks.size());
    size += block.size();
    spec.blocks.emplace(day, std::move(block));
  }
  spec.end_day = day - 1;
  return aw::build_archive(spec);
}

struct World {
  std::unique_ptr<NginxServer> nginx;
  std::string problem;  // why the benchmark cannot run
  velmora::testing::TempDir folder{"bench-download"};
  std::vector<std::uint8_t> archive;
  dl::ManifestEntry entry;
  std::string curl;
};

void prepare(World& w) {
  const auto curl = dl::testing::find_tool("curl");
  if (!curl) {
    w.problem = "curl is not installed";
    return;
  }
  w.curl = curl->string();
  dl::testing::StartProblem problem;
  w.nginx = NginxServer::start(kToken, &problem);
  if (!w.nginx) {
    w.problem = "nginx did not start: " + problem.text;
    return;
  }
  w.archive = make_archive_of_target_size();
  // The job takes only the catalogue's own file name, at the server's root.
  dl::testing::write_bytes(w.nginx->www() / "sim_ticks_EURUSD.zelk", w.archive);
  w.entry = dl::testing::entry_for("EURUSD", "sim_ticks_EURUSD.zelk", w.archive, kFirstDay,
                                   kFirstDay + 1);
  const std::string manifest = dl::testing::manifest_json({w.entry}).dump();
  dl::testing::write_bytes(w.nginx->www() / "manifest.json",
                           std::vector<std::uint8_t>(manifest.begin(), manifest.end()));
}

World& world() {
  static World w;
  static const bool ready = (prepare(w), true);
  (void)ready;
  return w;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool run_curl(const World& w, const std::filesystem::path& out) {
  const auto cert = dl::testing::test_pki()->cert.string();
  const std::string header = std::string("authorization: Bearer ") + kToken;
  const std::string url = w.nginx->base() + "/" + w.entry.file;
  std::vector<std::string> argv = {w.curl, "-sS",  "--fail", "--cacert",   cert,
                                   "-H",   header, "-o",     out.string(), url};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One full install and one curl download per iteration, alternating, so both see the same
// machine state; the iteration time is the install's.
void BM_FullInstallAgainstCurl(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  const auto folder = w.folder.path() / "install";
  std::filesystem::create_directories(folder);
  const auto paths = dl::staging_paths(folder, "EURUSD");
  const dl::ArchiveConnection connection{w.nginx->base(), kToken};
  dl::DownloadProgressReporter reporter("EURUSD", {});
  const dl::UpdateRetryPolicy policy;
  const dl::HttpSettings http = dl::testing::test_settings();
  const dl::TransferContext ctx{connection, w.entry, folder, paths.archive, reporter, policy, http};
  const dl::TransferKnobs knobs;
  double install_s = 0;
  double curl_s = 0;
  for (auto _ : state) {
    dl::remove_staging_files(paths.staging, paths.sidecar);
    auto t = std::chrono::steady_clock::now();
    const auto got = dl::install_archive(ctx, knobs);
    const double one = seconds_since(t);
    if (!got) {
      state.SkipWithError(dl::compose_fetch_failure_text(got.error()).c_str());
      return;
    }
    state.SetIterationTime(one);
    install_s += one;

    const auto out = folder / "curl.out";
    std::filesystem::remove(out);
    t = std::chrono::steady_clock::now();
    if (!run_curl(w, out)) {
      state.SkipWithError("curl failed");
      return;
    }
    curl_s += seconds_since(t);
  }
  const double mib = static_cast<double>(w.archive.size()) / kMiB;
  const double n = static_cast<double>(state.iterations());
  const double install_rate = mib * n / install_s;
  const double curl_rate = mib * n / curl_s;
  state.counters["install_MiB_per_s"] = install_rate;
  state.counters["curl_MiB_per_s"] = curl_rate;
  state.counters["install_vs_curl"] = install_rate / curl_rate;
  std::printf("full install %.1f MiB/s, curl %.1f MiB/s: %.2fx of curl (goal >= 0.80x), %.1f MiB\n",
              install_rate, curl_rate, install_rate / curl_rate, mib);
}
// Enough rounds that a busy machine's noise averages out.
BENCHMARK(BM_FullInstallAgainstCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);

// The whole job a trader starts from the Data Center, from the catalogue to the installed
// archive, and a curl download of the same file, alternating; the iteration time is the job's.
void BM_ArchiveJobAgainstCurl(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  const auto folder = w.folder.path() / "job";
  std::filesystem::create_directories(folder);
  const auto paths = dl::archive_job_paths(folder, "EURUSD");
  dl::ArchiveTransfers transfers;
  dl::ArchiveJobEnv env;
  const dl::ArchiveConnection connection{w.nginx->base(), kToken};
  env.connection = [connection]() -> std::expected<dl::ArchiveConnection, dl::ConnectionFailure> {
    return connection;
  };
  env.drivers = &transfers;
  env.http = dl::testing::test_settings();
  double job_s = 0;
  double curl_s = 0;
  for (auto _ : state) {
    std::filesystem::remove(paths.archive);
    dl::remove_staging_files(paths.staging, paths.sidecar);
    dl::clear_manifest_cache();
    dl::ArchiveEventSink sink([](std::string) { return true; });
    auto t = std::chrono::steady_clock::now();
    const auto outcome = dl::run_archive_job("EURUSD", folder, sink, std::nullopt, env);
    const double one = seconds_since(t);
    if (outcome.kind != dl::ArchiveJobOutcome::Kind::Done) {
      state.SkipWithError(std::string(dl::job_outcome_text(outcome)).c_str());
      return;
    }
    state.SetIterationTime(one);
    job_s += one;

    const auto out = folder / "curl.out";
    std::filesystem::remove(out);
    t = std::chrono::steady_clock::now();
    if (!run_curl(w, out)) {
      state.SkipWithError("curl failed");
      return;
    }
    curl_s += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["job_ms"] = job_s / n * 1000;
  state.counters["curl_ms"] = curl_s / n * 1000;
  state.counters["job_vs_curl_time"] = job_s / curl_s;
  std::printf("archive job %.0f ms, curl %.0f ms: %.2fx curl's time (goal <= 1.50x), %.1f MiB\n",
              job_s / n * 1000, curl_s / n * 1000, job_s / curl_s,
              static_cast<double>(w.archive.size()) / kMiB);
}
BENCHMARK(BM_ArchiveJobAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// CPU time of the check a staged archive passes before it is installed: the full container
// check (every block inflated and its CRC compared) and the SHA-256 of the file, each on its
// own and together as the job runs them.
void BM_VerifyCpuPerMiB(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  const auto path = w.folder.path() / "verify.zelk";
  dl::testing::write_bytes(path, w.archive);
  const auto header = dl::read_archive_header_file(path);
  double container_cpu = 0;
  double digest_cpu = 0;
  double verify_cpu = 0;
  for (auto _ : state) {
    double c = process_cpu_seconds();
    const auto checked = dl::check_archive_container(path, header->start_day, header->end_day);
    container_cpu += process_cpu_seconds() - c;
    c = process_cpu_seconds();
    const auto digest = dl::hash_archive_file(path);
    digest_cpu += process_cpu_seconds() - c;
    c = process_cpu_seconds();
    const auto verified = dl::verify_archive_file(path, w.entry.sha256);
    verify_cpu += process_cpu_seconds() - c;
    if (!checked || !digest || !verified) {
      state.SkipWithError("the staged archive did not verify");
      return;
    }
  }
  const double per = 1000 / (static_cast<double>(w.archive.size()) / kMiB *
                             static_cast<double>(state.iterations()));
  state.counters["container_cpu_ms_per_MiB"] = container_cpu * per;
  state.counters["digest_cpu_ms_per_MiB"] = digest_cpu * per;
  state.counters["verify_cpu_ms_per_MiB"] = verify_cpu * per;
  std::printf("verification CPU per MiB: %.2f ms (container check %.2f ms, SHA-256 %.2f ms)\n",
              verify_cpu * per, container_cpu * per, digest_cpu * per);
}
BENCHMARK(BM_VerifyCpuPerMiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
