// The terminal link's hot paths. Intake: frames per second through the server's intake passes
// in 4,096-byte reads (terminal states, terminal input, and the program's own list transfers
// echoed back, which are consumed whole), against the bare frame scan measured in the same run.
// Lists: building, writing and receiving a positions transfer of 1,000 items, and the deals
// snapshot of 1,000 deals. Latency: one terminal state from the terminal's write on a real
// socket to the program's cell, with the percentiles as counters.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "link/intake.hpp"
#include "link/link_cells.hpp"
#include "link/outbound.hpp"
#include "link/pipe_server.hpp"
#include "link/terminal_input.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"

namespace velmora::link {
namespace {

namespace proto = velmora::protocol;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kReadSize = 4096;
constexpr int kFramesPerRun = 1000;

Bytes repeat(const Bytes& frame, int times) {
  Bytes out;
  out.reserve(frame.size() * times);
  for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes state_frames() {
  proto::SimWireState state;
  state.session_id = 77;
  state.bid = 1.08452;
  state.ask = 1.08461;
  state.wire_version = 3;
  return repeat(proto::encode_frame(state), kFramesPerRun);
}

Bytes input_frames() {
  proto::TerminalInput input;
  input.kind = 1;
  input.value = 1.0845;
  input.time = static_cast<std::int64_t>(
      proto::display_key(proto::DisplayRole::StopLoss, proto::DisplayLayer::Editing, 9));
  return repeat(proto::encode_frame(input), kFramesPerRun);
}

std::vector<proto::PositionItem> thousand_positions() {
  std::vector<proto::PositionItem> items(1000);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i] = {i + 1, 1'700'000'000'000, 1.0845, -3.5, 1.08, 1.09, 0.1, 0};
  }
  return items;
}

Bytes positions_transfer() {
  const auto frames = proto::build_positions_assembly(77, 1, thousand_positions(), {}, 0);
  return join_list_frames<proto::kPositionsFrameSize>(frames);
}

// Feeds `stream` through intake passes as reads of 4,096 bytes deliver it.
void feed(const Bytes& stream, Bytes& buffer) {
  for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
    const std::size_t n = std::min(kReadSize, stream.size() - at);
    buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + n);
    run_intake_pass(buffer);
  }
}

void count_frames(benchmark::State& state, const Bytes& stream, std::size_t frames) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_ScanOnlyBaseline(benchmark::State& state) {
  const Bytes stream = state_frames();
  std::size_t found = 0;
  for (auto _ : state) {
    scan_frames(stream, [&](proto::FrameKind, std::span<const std::uint8_t>) { ++found; });
  }
  benchmark::DoNotOptimize(found);
  count_frames(state, stream, kFramesPerRun);
}
BENCHMARK(BM_ScanOnlyBaseline);

void BM_IntakeStateFrames(benchmark::State& state) {
  const Bytes stream = state_frames();
  Bytes buffer;
  buffer.reserve(2 * kReadSize);
  for (auto _ : state) feed(stream, buffer);
  count_frames(state, stream, kFramesPerRun);
}
BENCHMARK(BM_IntakeStateFrames);

void BM_IntakeTerminalInput(benchmark::State& state) {
  const Bytes stream = input_frames();
  Bytes buffer;
  buffer.reserve(2 * kReadSize);
  for (auto _ : state) {
    feed(stream, buffer);
    // What the engine loop does between bursts; the queue never reaches its bound here.
    terminal_input_queue().clear();
    while (engine_wake().try_acquire()) {
    }
  }
  count_frames(state, stream, kFramesPerRun);
}
BENCHMARK(BM_IntakeTerminalInput);

// A transfer of 1,000 positions (34 frames of 2,164 bytes) read back by the server.
void BM_IntakeListTransfer(benchmark::State& state) {
  const Bytes stream = positions_transfer();
  Bytes buffer;
  buffer.reserve(2 * kReadSize + proto::kPositionsFrameSize);
  for (auto _ : state) feed(stream, buffer);
  count_frames(state, stream, stream.size() / (4 + proto::kPositionsFrameSize));
}
BENCHMARK(BM_IntakeListTransfer);

void BM_BuildAndJoinPositionsTransfer(benchmark::State& state) {
  const auto items = thousand_positions();
  for (auto _ : state) {
    const auto frames = proto::build_positions_assembly(77, 1, items, {}, 0);
    benchmark::DoNotOptimize(join_list_frames<proto::kPositionsFrameSize>(frames));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items.size()));
}
BENCHMARK(BM_BuildAndJoinPositionsTransfer);

// The terminal's side: begin, 32 chunks, commit into the receiver.
void BM_ReceivePositionsTransfer(benchmark::State& state) {
  const auto frames = proto::build_positions_assembly(77, 1, thousand_positions(), {}, 0);
  proto::ListReceiver receiver(proto::ListReceiver::List::Positions);
  for (auto _ : state) {
    for (const auto& f : frames) benchmark::DoNotOptimize(receiver.apply(f.kind, f.body));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_ReceivePositionsTransfer);

void BM_DealsFrameOfThousandDeals(benchmark::State& state) {
  std::vector<proto::DealRow> deals(1000);
  for (std::size_t i = 0; i < deals.size(); ++i) {
    deals[i] = {i + 1, i + 1, 0, 0, 1.08, 1.09, 0.1, 10.0, 0, 1, "EURUSD"};
  }
  for (auto _ : state) benchmark::DoNotOptimize(build_deals_frame(deals));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DealsFrameOfThousandDeals);

// One state frame from the terminal's write to `current_session_id`, through a real server
// and socket. Each round waits for its own state before the next is written.
void BM_StateFrameLatencyOverSocket(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-link-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto [senders, receivers] = make_outbound_channels();
  LinkServerOptions options;
  options.pipe_name = "bench";
  options.socket_path = dir / "bench.sock";
  const auto server = LinkServer::start(options, std::move(receivers));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, options.socket_path.c_str(), sizeof(address.sun_path) - 1);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Keep-alives the terminal never reads pile up harmlessly in its queue.
  proto::SimWireState wire;
  wire.wire_version = 3;
  std::vector<double> micros;
  std::uint64_t session = 1'000;
  for (auto _ : state) {
    wire.session_id = ++session;
    const Bytes frame = proto::encode_frame(wire);
    const auto began = std::chrono::steady_clock::now();
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("send failed");
      break;
    }
    while (current_session_id().load(std::memory_order_acquire) != session) {
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count());
  }
  ::close(fd);
  server->stop();
  std::filesystem::remove_all(dir);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_StateFrameLatencyOverSocket)->Iterations(20'000)->UseRealTime();

}  // namespace
}  // namespace velmora::link
