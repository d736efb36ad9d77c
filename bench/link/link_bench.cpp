// The terminal link's hot paths. Intake: frames per second through the server's intake passes
// in 4,096-byte reads (terminal states, terminal input, and the program's own list transfers
// echoed back, which are consumed whole), against the bare frame scan measured in the same run.
// Lists: building, writing and receiving a positions transfer of 1,000 items, and the deals
// snapshot of 1,000 deals. Latency: one terminal state from the terminal's write on a real
// socket to the program's cell, with the percentiles as counters. Transports: the same link over
// the Unix socket and over the loopback TCP door (secret shown first), measured in one run:
// terminal states per second into the program, and a command's round trip (the program writes
// it, the terminal answers with a state).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "link/door_proof.hpp"
#include "link/intake.hpp"
#include "link/link_cells.hpp"
#include "link/outbound.hpp"
#include "link/pipe_server.hpp"
#include "link/terminal_input.hpp"
#include "protocol/assembly.hpp"
#include "protocol/link_endpoint.hpp"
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

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The terminal's side of the TCP door's handshake, then companion's answer: true when accepted.
bool pass_door(int fd, const proto::LinkSecret& secret) {
  proto::DoorNonce terminal{};
  std::array<std::uint8_t, proto::kDoorReplyBytes> reply{};
  if (!draw_random(terminal) || !send_all(fd, Bytes(terminal.begin(), terminal.end())) ||
      !read_exact(fd, reply.data(), reply.size())) {
    return false;
  }
  proto::DoorNonce program{};
  std::copy_n(reply.begin(), program.size(), program.begin());
  const auto expected = door_proof(secret, proto::DoorRole::Program, terminal, program);
  const auto mine = door_proof(secret, proto::DoorRole::Terminal, terminal, program);
  std::uint8_t answer = 0;
  return expected && mine && proto::same_proof(*expected, reply.data() + proto::kDoorNonceBytes) &&
         send_all(fd, Bytes(mine->begin(), mine->end())) && read_exact(fd, &answer, 1) &&
         answer == proto::kDoorAccepted;
}

// A terminal connected through the socket or through the TCP door; -1 when it failed.
int connect_terminal(const std::filesystem::path& socket_path, LinkServer& server, bool tcp) {
  if (!tcp) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    for (int i = 0; i < 2000; ++i) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return -1;
  }
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server.tcp_port() == 0) continue;
    const auto file = common::read_file(server.endpoint_file(), proto::kEndpointFileMaxBytes);
    if (!file) continue;
    const auto endpoint = proto::parse_endpoint(std::string(file->begin(), file->end()));
    if (!endpoint) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        pass_door(fd, endpoint->secret)) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

struct TransportFigures {
  double frames_per_s = 0;
  double round_trip_p50_us = 0;
  double round_trip_p99_us = 0;
};

// `frames` terminal states into the program, then `rounds` command round trips, on one
// connection of the given transport.
std::optional<TransportFigures> measure_transport(bool tcp, int frames, int rounds) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora-link-bench-" + std::to_string(::getpid()) + (tcp ? "-tcp" : "-unix"));
  std::filesystem::create_directories(dir);
  auto [senders, receivers] = make_outbound_channels();
  LinkServerOptions options;
  options.pipe_name = "bench";
  options.socket_path = dir / "bench.sock";
  const auto server = LinkServer::start(options, std::move(receivers));
  const int fd = connect_terminal(options.socket_path, *server, tcp);
  std::optional<TransportFigures> figures;
  if (fd >= 0) {
    figures.emplace();
    // Reads what the program writes, keep-alives and commands, on a thread of its own; a
    // command is answered with a state that carries its code as the session.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      std::uint8_t header[proto::kHeaderSize];
      std::vector<std::uint8_t> payload;
      while (reading && read_exact(fd, header, sizeof(header))) {
        const proto::FrameHeader h = proto::read_header(header);
        const auto size = proto::fixed_payload_size(h.kind);
        payload.resize(size.value_or(0));
        if (!payload.empty() && !read_exact(fd, payload.data(), payload.size())) break;
        if (h.kind != static_cast<std::uint16_t>(proto::FrameKind::PipeCommand)) continue;
        if (payload.size() != proto::kPipeCommandSize) break;
        const proto::PipeCommand command =
            proto::decode_pipe_command(std::span<const std::uint8_t, proto::kPipeCommandSize>(
                payload.data(), proto::kPipeCommandSize));
        proto::SimWireState answer;
        answer.wire_version = 3;
        answer.session_id = command.ticket;
        if (!send_all(fd, proto::encode_frame(answer))) break;
      }
    });

    proto::SimWireState wire;
    wire.wire_version = 3;
    Bytes burst;
    const std::uint64_t first = 5'000'000;
    for (int i = 0; i < frames; ++i) {
      wire.session_id = first + static_cast<std::uint64_t>(i);
      const Bytes frame = proto::encode_frame(wire);
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const auto began = std::chrono::steady_clock::now();
    send_all(fd, burst);
    const std::uint64_t last = first + static_cast<std::uint64_t>(frames) - 1;
    while (current_session_id().load(std::memory_order_acquire) != last) {
    }
    figures->frames_per_s =
        frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::vector<double> micros;
    for (int i = 1; i <= rounds; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      (void)senders.command.try_send(proto::PipeCommand{7, 1, 0, std::uint64_t(i), 0, 0});
      while (current_session_id().load(std::memory_order_acquire) != std::uint64_t(i)) {
      }
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
              .count());
    }
    std::sort(micros.begin(), micros.end());
    figures->round_trip_p50_us = micros[micros.size() / 2];
    figures->round_trip_p99_us = micros[static_cast<std::size_t>(0.99 * (micros.size() - 1))];
    reading = false;
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
  }
  server->stop();
  std::filesystem::remove_all(dir);
  return figures;
}

// Both transports in one run, with TCP's figures against the socket's as ratios (within 2x is
// the aim: a terminal under Wine should not feel slower).
void BM_LinkOverSocketAndTcp(benchmark::State& state) {
  std::optional<TransportFigures> unix_figures;
  std::optional<TransportFigures> tcp_figures;
  // The best of three alternating rounds each, so a busy moment of the machine does not land
  // on one transport alone.
  const auto keep_best = [](std::optional<TransportFigures>& best,
                            const std::optional<TransportFigures>& round) {
    if (!round) return;
    if (!best) {
      best = round;
      return;
    }
    best->frames_per_s = std::max(best->frames_per_s, round->frames_per_s);
    best->round_trip_p50_us = std::min(best->round_trip_p50_us, round->round_trip_p50_us);
    best->round_trip_p99_us = std::min(best->round_trip_p99_us, round->round_trip_p99_us);
  };
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      keep_best(unix_figures, measure_transport(false, 50'000, 2'000));
      keep_best(tcp_figures, measure_transport(true, 50'000, 2'000));
    }
  }
  if (!unix_figures || !tcp_figures) {
    state.SkipWithError("a terminal could not connect");
    return;
  }
  state.counters["unix_frames_per_s"] = unix_figures->frames_per_s;
  state.counters["tcp_frames_per_s"] = tcp_figures->frames_per_s;
  state.counters["unix_rtt_p50_us"] = unix_figures->round_trip_p50_us;
  state.counters["tcp_rtt_p50_us"] = tcp_figures->round_trip_p50_us;
  state.counters["unix_rtt_p99_us"] = unix_figures->round_trip_p99_us;
  state.counters["tcp_rtt_p99_us"] = tcp_figures->round_trip_p99_us;
  state.counters["tcp_rtt_over_unix"] =
      tcp_figures->round_trip_p50_us / unix_figures->round_trip_p50_us;
  state.counters["unix_fps_over_tcp"] = unix_figures->frames_per_s / tcp_figures->frames_per_s;
}
BENCHMARK(BM_LinkOverSocketAndTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::link
