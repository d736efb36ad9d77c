// velmora_ipc.dll as the MT5 terminal uses it: loaded by name with LoadLibraryW, every export
// found with GetProcAddress, talking over a real named pipe to a peer that plays the program's
// end (peer.hpp), and over the loopback TCP door to programs that do or do not prove the secret
// (door_peer.hpp). Built with mingw-w64 and run under wine64; a small self-contained runner, one
// line per check that fails, exit code 1 when any did.
#include "door_peer.hpp"
// (windows.h after winsock2.h, which door_peer.hpp includes first)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"
#include "velmora_ipc.h"

namespace {

using velmora::ipc::wintest::Bytes;
using velmora::ipc::wintest::Peer;
namespace proto = velmora::protocol;
using proto::FrameKind;

// Count of failed checks across the whole run. Each CHECK adds one, main compares it before and
// after each test to print OK or FAILED, and the process exit code is 1 whenever it ends above
// zero.
int failures = 0;

// Records a failure and carries on instead of stopping the test, so one run can report several
// broken checks. The do-while(0) wrapper makes the macro a single statement, so it stays correct
// after an if without braces.
#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                        \
    }                                                                                    \
  } while (0)

// Each side is evaluated once into a local. A call with side effects, such as a poll that removes
// a queued item, runs exactly once. Both values are printed through static_cast<long long>, so the
// operands must convert that way; the integer results compared in this file do.
#define CHECK_EQ(a, b)                                                                           \
  do {                                                                                           \
    const auto check_a = (a);                                                                    \
    const auto check_b = (b);                                                                    \
    if (!(check_a == check_b)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s == %s (%lld vs %lld)\n", __FILE__, __LINE__, \
                   #a, #b, static_cast<long long>(check_a), static_cast<long long>(check_b));    \
      ++failures;                                                                                \
    }                                                                                            \
  } while (0)

// Every export, resolved by name from the loaded DLL.
struct Exports {
// decltype(&::name) gives each member the exact pointer type declared in velmora_ipc.h, so a call
// with the wrong arguments fails to compile. Every member starts null until load_library fills it.
#define VELMORA_IPC_MEMBER(name) decltype(&::name) name = nullptr;
  // This list and the VELMORA_IPC_FIND list in load_library must name the same exports. A member
  // missing from the other list stays null, and load_library would not report it.
  VELMORA_IPC_MEMBER(IpcConnect)
  VELMORA_IPC_MEMBER(IpcDisconnect)
  VELMORA_IPC_MEMBER(IpcGetCalendarCount)
  VELMORA_IPC_MEMBER(IpcGetCalendarItem)
  VELMORA_IPC_MEMBER(IpcGetCalendarRevision)
  VELMORA_IPC_MEMBER(IpcGetDealItem)
  VELMORA_IPC_MEMBER(IpcGetDealsCount)
  VELMORA_IPC_MEMBER(IpcGetDealsRevision)
  VELMORA_IPC_MEMBER(IpcGetDealsSessionId)
  VELMORA_IPC_MEMBER(IpcGetDisplayListAssemblyActive)
  VELMORA_IPC_MEMBER(IpcGetDisplayListCount)
  VELMORA_IPC_MEMBER(IpcGetDisplayListItem)
  VELMORA_IPC_MEMBER(IpcGetDisplayListRevision)
  VELMORA_IPC_MEMBER(IpcGetLastConnectError)
  VELMORA_IPC_MEMBER(IpcGetPositionItem)
  VELMORA_IPC_MEMBER(IpcGetPositionsAssemblyActive)
  VELMORA_IPC_MEMBER(IpcGetPositionsCount)
  VELMORA_IPC_MEMBER(IpcGetPositionsRevision)
  VELMORA_IPC_MEMBER(IpcGetProtocolVersion)
  VELMORA_IPC_MEMBER(IpcGetStagingState)
  VELMORA_IPC_MEMBER(IpcIsConnected)
  VELMORA_IPC_MEMBER(IpcPollCommand)
  VELMORA_IPC_MEMBER(IpcPollDirectivePurge)
  VELMORA_IPC_MEMBER(IpcPollExportRequest)
  VELMORA_IPC_MEMBER(IpcPollLaunchRequest)
  VELMORA_IPC_MEMBER(IpcPollSymbolSpec)
  VELMORA_IPC_MEMBER(IpcSendExportAck)
  VELMORA_IPC_MEMBER(IpcSendLaunchAck)
  VELMORA_IPC_MEMBER(IpcSendState)
  VELMORA_IPC_MEMBER(IpcSendTelemetry)
  VELMORA_IPC_MEMBER(IpcSendTerminalInput)
#undef VELMORA_IPC_MEMBER
};

// Shared by every test. Calls go through these pointers only after load_library has returned true.
Exports ipc;
// a_running_reader_keeps_the_library_loaded frees this handle and sets it to null, which is why
// main runs that test last.
HMODULE library = nullptr;

// Returns false if the DLL does not load or any export is missing. It keeps going after a missing
// export so that every missing name gets printed, not just the first one.
bool load_library() {
  // Loaded by bare name, as the terminal loads it, so the DLL must be reachable through the normal
  // DLL search order.
  library = LoadLibraryW(L"velmora_ipc.dll");
  if (library == nullptr) {
    std::fprintf(stderr, "LoadLibraryW(velmora_ipc.dll) failed: %lu\n", GetLastError());
    return false;
  }
  bool all = true;
  // The slot's own type is deduced. The cast through void* turns the FARPROC from GetProcAddress
  // into that member's function pointer type.
  const auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(library, name)));
    if (slot == nullptr) {
      std::fprintf(stderr, "GetProcAddress(%s) failed\n", name);
      all = false;
    }
  };
// Stringizing the macro argument means the name looked up in the DLL and the member filled in are
// always the same token.
#define VELMORA_IPC_FIND(name) find(ipc.name, #name);
  VELMORA_IPC_FIND(IpcConnect)
  VELMORA_IPC_FIND(IpcDisconnect)
  VELMORA_IPC_FIND(IpcGetCalendarCount)
  VELMORA_IPC_FIND(IpcGetCalendarItem)
  VELMORA_IPC_FIND(IpcGetCalendarRevision)
  VELMORA_IPC_FIND(IpcGetDealItem)
  VELMORA_IPC_FIND(IpcGetDealsCount)
  VELMORA_IPC_FIND(IpcGetDealsRevision)
  VELMORA_IPC_FIND(IpcGetDealsSessionId)
  VELMORA_IPC_FIND(IpcGetDisplayListAssemblyActive)
  VELMORA_IPC_FIND(IpcGetDisplayListCount)
  VELMORA_IPC_FIND(IpcGetDisplayListItem)
  VELMORA_IPC_FIND(IpcGetDisplayListRevision)
  VELMORA_IPC_FIND(IpcGetLastConnectError)
  VELMORA_IPC_FIND(IpcGetPositionItem)
  VELMORA_IPC_FIND(IpcGetPositionsAssemblyActive)
  VELMORA_IPC_FIND(IpcGetPositionsCount)
  VELMORA_IPC_FIND(IpcGetPositionsRevision)
  VELMORA_IPC_FIND(IpcGetProtocolVersion)
  VELMORA_IPC_FIND(IpcGetStagingState)
  VELMORA_IPC_FIND(IpcIsConnected)
  VELMORA_IPC_FIND(IpcPollCommand)
  VELMORA_IPC_FIND(IpcPollDirectivePurge)
  VELMORA_IPC_FIND(IpcPollExportRequest)
  VELMORA_IPC_FIND(IpcPollLaunchRequest)
  VELMORA_IPC_FIND(IpcPollSymbolSpec)
  VELMORA_IPC_FIND(IpcSendExportAck)
  VELMORA_IPC_FIND(IpcSendLaunchAck)
  VELMORA_IPC_FIND(IpcSendState)
  VELMORA_IPC_FIND(IpcSendTelemetry)
  VELMORA_IPC_FIND(IpcSendTerminalInput)
#undef VELMORA_IPC_FIND
  return all;
}

// Waits (generously) for a condition another thread makes true.
bool eventually(const std::function<bool()>& condition, DWORD limit_ms = 20000) {
  // The deadline is fixed once at the start. For example, with the tick at 1000 and the default
  // 20000 ms, the wait gives up once the tick passes 21000. GetTickCount64 is 64-bit, so this sum
  // does not wrap.
  const ULONGLONG until = GetTickCount64() + limit_ms;
  // The condition is tested before the deadline, so a condition that is already true returns true
  // at once, even with a limit of 0.
  while (!condition()) {
    if (GetTickCount64() > until) return false;
    // A short sleep between probes keeps the wait from spinning a core while another thread does
    // the work.
    Sleep(2);
  }
  return true;
}

// The process id and a per-test tag keep pipe names apart between tests and between runs. For
// example, process 4321 with tag "busy" gives \\.\pipe\VelmoraIpcTest-4321-busy.
std::wstring pipe_name(const wchar_t* tag) {
  return L"\\\\.\\pipe\\VelmoraIpcTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" + tag;
}

// put_header writes the header for the kind, and the payload is copied after it. An empty payload
// gives a header-only frame, as used for KeepAlive.
Bytes frame(FrameKind kind, const Bytes& payload = {}) {
  Bytes out(proto::kHeaderSize + payload.size());
  proto::put_header(out.data(), kind);
  // The copy is skipped for an empty payload because data() of an empty vector may be null.
  if (!payload.empty())
    std::memcpy(out.data() + proto::kHeaderSize, payload.data(), payload.size());
  return out;
}
template <class Record>
Bytes record_bytes(const Record& record) {
  // Encodes a whole frame, then drops the header, leaving the payload bytes. The result serves
  // both as a frame body to send and as the bytes a poll is expected to return.
  const auto f = proto::encode_frame(record);
  return Bytes(f.begin() + proto::kHeaderSize, f.end());
}
template <class T>
Bytes raw(const T& record) {
  // Copies the object's memory, padding included. Records compared this way are built with
  // zeroed(), so their padding bytes are zero and the comparison is deterministic.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return Bytes(p, p + sizeof(T));
}
template <std::size_t N, class Encode>
Bytes encoded_item(Encode encode) {
  // The fixed-extent span hands the encoder exactly N bytes. N is one of the protocol's item
  // sizes, so the result can be compared with raw() of the matching C struct.
  Bytes out(N);
  encode(std::span<std::uint8_t, N>(out.data(), N));
  return out;
}
template <class T>
std::unique_ptr<T> zeroed() {
  // make_unique value-initializes the record. The memset then also clears any padding, so raw() of
  // an untouched record is all zeros.
  auto record = std::make_unique<T>();
  std::memset(static_cast<void*>(record.get()), 0, sizeof(T));
  return record;
}
// Joins the parts in order. The sizes are summed first, so the output is allocated once.
Bytes cat(std::initializer_list<Bytes> parts) {
  std::size_t size = 0;
  for (const Bytes& p : parts) size += p.size();
  Bytes out(size);
  std::size_t at = 0;
  for (const Bytes& p : parts) {
    // Empty parts are skipped because their data() may be null; `at` still advances by zero.
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

// The target value deliver appends as a final purge. Polling it back shows that everything sent
// before it has been processed.
constexpr std::int64_t kMarker = -777;

// Connects the library to a fresh peer instance of `name`.
bool connect(Peer& peer, const std::wstring& name) {
  // Returns false at once if the peer could not create its pipe instance, so the test is skipped
  // rather than hanging.
  if (!peer.created()) return false;
  std::atomic<bool> accepted{false};
  // The peer's accept waits until a client opens the pipe, and IpcConnect opens it on this thread.
  // The accept therefore has to run on a second thread.
  std::thread acceptor([&] { accepted = peer.accept(); });
  const std::int32_t result = ipc.IpcConnect(reinterpret_cast<const IpcChar16*>(name.c_str()));
  // Joined before the checks, so `accepted` holds its final value.
  acceptor.join();
  // A failure is logged here. The return value lets the caller return early instead of running on
  // without a link.
  CHECK_EQ(result, 1);
  CHECK(accepted.load());
  return result == 1 && accepted;
}

// Sends `stream` and a marker purge and waits until the marker was polled.
bool deliver(Peer& peer, const Bytes& stream) {
  // The marker purge goes in the same send, after the stream, so it reaches the library only after
  // every frame in `stream`.
  if (!peer.send(cat({stream, frame(FrameKind::DirectivePurge,
                                    record_bytes(proto::DirectivePurge{kMarker}))}))) {
    return false;
  }
  // The library processes frames in order on its own thread. Once the marker is polled, every
  // earlier frame has reached its queue or table.
  return eventually([] {
    DirectivePurge purge{};
    // Each call takes one queued purge. A purge that is not the marker is discarded, and the wait
    // polls again.
    return ipc.IpcPollDirectivePurge(&purge) == 1 && purge.target_msc == kMarker;
  });
}

// ---- tests ----

void exports_answer_nothing_before_a_connection() {
  CHECK_EQ(ipc.IpcGetProtocolVersion(), 65551);
  CHECK_EQ(ipc.IpcIsConnected(), 0);
  // With nothing queued, a null pointer gives 0 here, while IpcPollSymbolSpec given null returns
  // -1. These checks pin both results.
  CHECK_EQ(ipc.IpcPollCommand(nullptr), 0);
  CHECK_EQ(ipc.IpcPollSymbolSpec(nullptr), -1);
  PipeCommand command{};
  CHECK_EQ(ipc.IpcPollCommand(&command), 0);
  PositionItem item{};
  // The largest 32-bit index must be refused with 0 even before any table exists.
  CHECK_EQ(ipc.IpcGetPositionItem(4'294'967'295u, &item), 0);
  CHECK_EQ(ipc.IpcGetDealsRevision(), 0);
  // Every byte is filled with 0xAB first. The next checks then prove that the call overwrote the
  // whole struct with zeros and still returned 1 without a connection.
  StagingState staging;
  std::memset(&staging, 0xAB, sizeof(staging));
  CHECK_EQ(ipc.IpcGetStagingState(&staging), 1);
  CHECK(raw(staging) == Bytes(sizeof(StagingState), 0));
  // With no connection, sends return 0.
  CHECK_EQ(ipc.IpcSendState(zeroed<SimWireState>().get()), 0);
  CHECK_EQ(ipc.IpcSendTelemetry(nullptr), 0);
  CHECK_EQ(ipc.IpcSendTelemetry(L""), 0);
  // Disconnecting twice with no link must be harmless.
  ipc.IpcDisconnect();
  ipc.IpcDisconnect();
}

void connect_reports_no_server_and_busy() {
  const std::wstring none = pipe_name(L"none");
  // No server exists under this name.
  CHECK_EQ(ipc.IpcConnect(reinterpret_cast<const IpcChar16*>(none.c_str())), 0);
  CHECK_EQ(ipc.IpcGetLastConnectError(), 2);

  // Another client holds the one instance: the library waits for it, then reports busy.
  const std::wstring name = pipe_name(L"busy");
  Peer peer(name);
  std::thread acceptor([&] { peer.accept(); });
  // The test opens the pipe itself first and takes the instance the peer offered, so the library
  // finds it in use.
  HANDLE first = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  acceptor.join();
  CHECK(first != INVALID_HANDLE_VALUE);
  // IpcConnect is timed to show that it waited before reporting the error.
  const ULONGLONG began = GetTickCount64();
  CHECK_EQ(ipc.IpcConnect(reinterpret_cast<const IpcChar16*>(name.c_str())), 0);
  CHECK_EQ(ipc.IpcGetLastConnectError(), 231);
  CHECK(GetTickCount64() - began >= 200);  // it did wait for the pipe (WaitNamedPipeW)
  CloseHandle(first);
}

void every_program_frame_kind_reaches_the_polls_and_tables() {
  const std::wstring name = pipe_name(L"inbound");
  Peer peer(name);
  if (!connect(peer, name)) return;

  const proto::PipeCommand command{77, 4, proto::pack_auto_points(40, 80), 123, 1.5, -2.25};
  proto::LaunchRequest launch{0x1234, 1'600'000'000'000, 1'700'000'000'000, 10'000, 3, 100,
                              2,      "XAUUSD"};
  proto::SymbolSpecMessage spec{0x1234, 0.01, 0.01, 1, 100, 0.01, 0.01, 50, 20, 10, 2};
  proto::ExportRequest export_request;
  // Bytes 1, 2, 3 and so on, cut to 8 bits. A byte that lands in the wrong place changes the
  // comparison after polling.
  for (std::size_t i = 0; i < export_request.bytes.size(); ++i) export_request.bytes[i] = i + 1;
  std::vector<proto::DealRow> deals;
  for (std::uint64_t t = 1; t <= 3; ++t) {
    // Each row carries t and t+100 in its first two fields. The later check of index 2 against
    // deals[2] therefore shows that the index picked the right row.
    deals.push_back({t, t + 100, 1, 2, 1.1, 1.2, 0.5, 12.5, 1, 2, "EURUSD"});
  }
  Bytes deals_payload(proto::kDealsSnapshotSize);
  // Session 77 and revision 9 are what IpcGetDealsSessionId and IpcGetDealsRevision must report
  // afterwards.
  proto::encode_deals_snapshot(77, 9, deals,
                               std::span<std::uint8_t, proto::kDealsSnapshotSize>(
                                   deals_payload.data(), proto::kDealsSnapshotSize));
  std::vector<proto::PositionItem> positions;
  // 40 positions, so the check on the last index (39) shows that the whole assembly arrived.
  for (std::uint64_t t = 1; t <= 40; ++t) positions.push_back({t, 5, 1.1, 0, 1.0, 1.2, 0.1, 0});
  const proto::StagingState staging{9, 1.08, 0.3, 45, 0.45, 0, 0, 0.3, 1, 0, 1, 1};
  const std::vector<proto::DisplayItem> lines = {
      {0x2200000000000001, 1.09, 0x3C3CDC, 3, 1, 0, "SL"}};
  // Revision 4 and a single "NFP" item are what the calendar checks read back.
  const proto::CalendarSnapshot calendar{77, 4, 1, {{1'700'000'000'000, 3, 0xFF, "NFP"}}};
  Bytes calendar_payload(proto::kCalendarSnapshotSize);
  proto::encode(calendar, std::span<std::uint8_t, proto::kCalendarSnapshotSize>(
                              calendar_payload.data(), proto::kCalendarSnapshotSize));

  Bytes stream = cat({Bytes{0xAA, 0xBB, 0xCC, 0xDD},                  // a wrong magic costs 4 bytes
                      frame(FrameKind::SimWireState, Bytes(128, 0)),  // not taken: header only
                      frame(FrameKind::PipeCommand, record_bytes(command)),
                      frame(FrameKind::SymbolSpecMessage, record_bytes(spec)),
                      frame(FrameKind::LaunchRequest, record_bytes(launch)),
                      frame(FrameKind::ExportRequest, record_bytes(export_request)),
                      frame(FrameKind::DealsSnapshot, deals_payload),
                      frame(FrameKind::CalendarSnapshot, calendar_payload)});
  // The assembly comes as several frames. A KeepAlive after each one requires the library to
  // ignore keep-alives in the middle of an assembly without breaking it.
  for (const auto& f : proto::build_positions_assembly(77, 5, positions, staging, 0)) {
    stream = cat(
        {stream, frame(f.kind, Bytes(f.body.begin(), f.body.end())), frame(FrameKind::KeepAlive)});
  }
  // The display list assembly frames follow back to back, with no keep-alives in between.
  for (const auto& f : proto::build_display_list_assembly(77, 6, lines)) {
    stream = cat({stream, frame(f.kind, Bytes(f.body.begin(), f.body.end()))});
  }
  CHECK(deliver(peer, stream));

  auto c = zeroed<PipeCommand>();
  // The second poll, expected to return 0, shows that exactly one command was queued and that the
  // first poll removed it.
  CHECK_EQ(ipc.IpcPollCommand(c.get()), 1);
  CHECK(raw(*c) == record_bytes(command));
  CHECK_EQ(ipc.IpcPollCommand(c.get()), 0);
  auto s = zeroed<SymbolSpecMessage>();
  CHECK_EQ(ipc.IpcPollSymbolSpec(s.get()), 1);
  CHECK(raw(*s) == record_bytes(spec));
  auto r = zeroed<LaunchRequest>();
  CHECK_EQ(ipc.IpcPollLaunchRequest(r.get()), 1);
  CHECK(raw(*r) == record_bytes(launch));
  auto e = zeroed<ExportRequest>();
  CHECK_EQ(ipc.IpcPollExportRequest(e.get()), 1);
  CHECK(raw(*e) == record_bytes(export_request));

  CHECK_EQ(ipc.IpcGetDealsSessionId(), 77);
  CHECK_EQ(ipc.IpcGetDealsRevision(), 9);
  CHECK_EQ(ipc.IpcGetDealsCount(), 3);
  auto d = zeroed<DealRow>();
  CHECK_EQ(ipc.IpcGetDealItem(2, d.get()), 1);
  // One stored deal must match the protocol encoder's bytes for that row, byte for byte.
  CHECK(raw(*d) ==
        encoded_item<proto::kDealRowSize>([&](auto out) { proto::encode(deals[2], out); }));
  CHECK_EQ(ipc.IpcGetCalendarRevision(), 4);
  CHECK_EQ(ipc.IpcGetCalendarCount(), 1);
  auto item = zeroed<CalendarItem>();
  CHECK_EQ(ipc.IpcGetCalendarItem(0, item.get()), 1);
  CHECK(std::strcmp(item->label, "NFP") == 0);

  CHECK_EQ(ipc.IpcGetPositionsRevision(), 5);
  CHECK_EQ(ipc.IpcGetPositionsCount(), 40);
  // 0 after all the frames means the assembly completed and is not left open.
  CHECK_EQ(ipc.IpcGetPositionsAssemblyActive(), 0);
  auto p = zeroed<PositionItem>();
  CHECK_EQ(ipc.IpcGetPositionItem(39, p.get()), 1);
  CHECK(raw(*p) == encoded_item<proto::kPositionItemSize>(
                       [&](auto out) { proto::encode(positions[39], out); }));
  auto st = zeroed<StagingState>();
  CHECK_EQ(ipc.IpcGetStagingState(st.get()), 1);
  CHECK(raw(*st) ==
        encoded_item<proto::kStagingStateSize>([&](auto out) { proto::encode(staging, out); }));
  CHECK_EQ(ipc.IpcGetDisplayListRevision(), 6);
  CHECK_EQ(ipc.IpcGetDisplayListCount(), 1);
  auto line = zeroed<DisplayItem>();
  CHECK_EQ(ipc.IpcGetDisplayListItem(0, line.get()), 1);
  CHECK(std::strcmp(line->label, "SL") == 0);
  CHECK_EQ(ipc.IpcIsConnected(), 1);

  // The program closes the pipe: the reader notices and drops the connection; the tables stay.
  peer.close();
  // The reader notices the closed pipe on its own thread, so the test waits for it.
  CHECK(eventually([] { return ipc.IpcIsConnected() == 0; }));
  // Once the link is dropped, a send returns 0.
  CHECK_EQ(ipc.IpcSendState(zeroed<SimWireState>().get()), 0);
  CHECK_EQ(ipc.IpcGetPositionsCount(), 40);
}

void every_terminal_frame_kind_reaches_the_program() {
  const std::wstring name = pipe_name(L"outbound");
  Peer peer(name);
  if (!connect(peer, name)) return;

  // Nonzero fields give each payload a distinct content, so an all-zero or swapped payload fails
  // the comparison.
  auto state = zeroed<SimWireState>();
  state->session_id = 91;
  state->bid = 1.25;
  state->wire_version = 3;
  auto ack = zeroed<LaunchAck>();
  ack->request_id = 0xABCDEF;
  ack->session_id = 92;
  std::strcpy(ack->message, "started");
  auto export_ack = zeroed<ExportAck>();
  for (std::size_t i = 0; i < sizeof(ExportAck); ++i) export_ack->bytes[i] = std::uint8_t(i);
  auto input = zeroed<TerminalInput>();
  input->input_kind = 3;
  input->key_code = 32;
  CHECK_EQ(ipc.IpcSendState(state.get()), 1);
  CHECK_EQ(ipc.IpcSendLaunchAck(ack.get()), 1);
  CHECK_EQ(ipc.IpcSendExportAck(export_ack.get()), 1);
  CHECK_EQ(ipc.IpcSendTerminalInput(input.get()), 1);
  // Each kind is paired with the bytes sent for it, in send order: state 4, launch ack 7, export
  // ack 8, terminal input 33. The payload must equal the caller's struct exactly.
  const std::vector<std::pair<std::uint16_t, Bytes>> expected = {
      {4, raw(*state)}, {7, raw(*ack)}, {8, raw(*export_ack)}, {33, raw(*input)}};
  for (const auto& [kind, payload] : expected) {
    const auto f = peer.read_frame();
    CHECK(f.has_value());
    // Stops at the first missing frame, because later reads would be out of step.
    if (!f) return;
    CHECK_EQ(f->kind, kind);
    CHECK(f->payload == payload);
  }

  // Telemetry: the program must read while it is sent (the send waits for that).
  struct Text {
    std::wstring caller;  // as it lies in memory
    std::string sent;
  };
  // Each entry pairs UTF-16 text as the caller holds it with the UTF-8 the program must receive.
  // The embedded terminator ends "hello". The surrogate pair becomes one 4-byte sequence. A lone
  // high surrogate becomes U+FFFD (EF BF BD). 5000 'z' arrive cut to 4097 bytes.
  const std::vector<Text> texts = {
      {std::wstring(L"hello", 6), "hello"},
      {std::wstring{L'a', 0xD834, 0xDD1E, L'b', 0},
       "a\xF0\x9D\x84\x9E"
       "b"},
      {std::wstring{0xD834, L'x', 0},
       "\xEF\xBF\xBD"
       "x"},
      {std::wstring(5000, L'z'), std::string(4097, 'z')},
  };
  for (const Text& t : texts) {
    std::optional<Peer::Frame> f;
    // `f` is written by the reader thread and read here only after the join.
    std::thread reader([&] { f = peer.read_frame(); });
    CHECK_EQ(ipc.IpcSendTelemetry(t.caller.data()), 1);
    reader.join();
    CHECK(f.has_value());
    if (!f) return;
    // 2 is the frame kind telemetry arrives as.
    CHECK_EQ(f->kind, 2);
    CHECK(f->payload == Bytes(t.sent.begin(), t.sent.end()));
  }
  ipc.IpcDisconnect();
  CHECK_EQ(ipc.IpcIsConnected(), 0);
}

// A new IpcConnect ends the old connection: its queue is emptied, the tables stay, and the
// new connection works.
void a_reconnect_empties_the_queues_and_keeps_the_tables() {
  const std::wstring name = pipe_name(L"reconnect");
  Peer first(name, 2);
  if (!connect(first, name)) return;
  // The first link gets a command that is never polled and a deals snapshot with 1000 at offset 0,
  // 1 at offset 8 and 2 at offset 12. After the reconnect, IpcGetDealsCount reports 2, which comes
  // from this snapshot.
  CHECK(deliver(
      first, cat({frame(FrameKind::PipeCommand, record_bytes(proto::PipeCommand{1, 1, 0, 0, 0, 0})),
                  frame(FrameKind::DealsSnapshot, [] {
                    Bytes payload(proto::kDealsSnapshotSize, 0);
                    // Newer than the snapshot of the tests before.
                    proto::le::put_u64(payload.data(), 1000);
                    proto::le::put_u32(payload.data() + 8, 1);
                    proto::le::put_u32(payload.data() + 12, 2);
                    return payload;
                  }())})));
  // The second peer is created while the first still exists, under the same name and with the same
  // second argument.
  Peer second(name, 2);
  if (!connect(second, name)) return;
  PipeCommand c{};
  // The command from the first link is gone after the reconnect.
  CHECK_EQ(ipc.IpcPollCommand(&c), 0);
  CHECK_EQ(ipc.IpcGetDealsCount(), 2);
  // Waiting up to 5000 for one byte and getting nothing shows that the library closed its end of
  // the first link.
  CHECK(first.read_exact(1, 5000) == std::nullopt);  // the old connection is closed
  CHECK(deliver(second,
                frame(FrameKind::PipeCommand, record_bytes(proto::PipeCommand{2, 1, 0, 0, 0, 0}))));
  CHECK_EQ(ipc.IpcPollCommand(&c), 1);
  // Session 2 tells this command apart from the session-1 command queued before the reconnect.
  CHECK_EQ(c.session_id, 2u);
  ipc.IpcDisconnect();
}

// Senders on several threads while another probes all the time: every send succeeds and every
// frame arrives whole.
void concurrent_senders_and_probes() {
  const std::wstring name = pipe_name(L"concurrent");
  Peer peer(name);
  if (!connect(peer, name)) return;
  constexpr int kThreads = 3;
  constexpr int kEach = 200;
  std::atomic<bool> probing{true};
  std::atomic<int> failed{0};
  // The prober runs for the whole exchange and counts every moment the link does not read as
  // connected.
  std::thread prober([&] {
    while (probing) {
      if (ipc.IpcIsConnected() != 1) ++failed;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto state = zeroed<SimWireState>();
        // The thread index sits in the high 32 bits and the sequence number in the low 32. For
        // example, thread 2, send 5 gives 0x0000000200000005.
        state->session_id = static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint32_t>(i);
        if (ipc.IpcSendState(state.get()) != 1) ++failed;
      }
    });
  }
  // The next expected sequence number for each thread. Threads may interleave freely, but each
  // thread's frames must arrive in order 0, 1, 2, and so on; a torn frame shows up as a wrong kind
  // or id.
  std::vector<std::uint32_t> next(kThreads, 0);
  // Reading on this thread while the senders run keeps the pipe from filling up, which would stall
  // their sends. 3 × 200 = 600 frames are expected.
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto f = peer.read_frame();
    CHECK(f.has_value() && f->kind == 4);
    if (!f || f->kind != 4) break;
    const std::uint64_t id = proto::le::get_u64(f->payload.data());
    const auto t = static_cast<std::size_t>(id >> 32);
    CHECK(t < next.size());
    if (t >= next.size()) break;
    CHECK_EQ(static_cast<std::uint32_t>(id), next[t]);
    next[t] = static_cast<std::uint32_t>(id) + 1;
  }
  // The senders are joined only after all their frames have been read.
  for (auto& s : senders) s.join();
  probing = false;
  prober.join();
  CHECK_EQ(failed.load(), 0);
  ipc.IpcDisconnect();
}

// The program stops reading: a send gives up after its limit. If nothing of the frame went
// out the link stays; if part of it did, the link is dropped. Either way the program finds
// only whole frames before any cut.
void a_program_that_stops_reading() {
  const std::wstring name = pipe_name(L"stalled");
  Peer peer(name);
  if (!connect(peer, name)) return;
  auto state = zeroed<SimWireState>();
  int written = 0;
  // Keeps sending without reading until a send fails. The 100000 cap bounds the loop, and the next
  // check requires that a send failed before reaching it.
  for (; written < 100'000; ++written) {
    state->session_id = static_cast<std::uint64_t>(written);
    if (ipc.IpcSendState(state.get()) != 1) break;
  }
  CHECK(written < 100'000);
  // Recorded before the frames are drained, because the test accepts either outcome and checks
  // each one differently.
  const bool kept = ipc.IpcIsConnected() == 1;
  // Each send that returned 1 must have arrived whole and in order, its session_id equal to its
  // index.
  for (int i = 0; i < written; ++i) {
    const auto f = peer.read_frame();
    CHECK(f.has_value());
    if (!f) return;
    CHECK_EQ(proto::le::get_u64(f->payload.data()), static_cast<std::uint64_t>(i));
  }
  if (kept) {
    state->session_id = 424242;
    // A kept link must still carry a new frame after the backlog has been read.
    CHECK_EQ(ipc.IpcSendState(state.get()), 1);
    const auto f = peer.read_frame();
    CHECK(f.has_value() && proto::le::get_u64(f->payload.data()) == 424242u);
  } else {
    CHECK(peer.read_frame(2000) == std::nullopt);  // a cut frame, then the end
  }
  // Either outcome passes, so the run prints which one happened.
  std::fprintf(stderr, "  (after %d frames the stalled send %s the link)\n", written,
               kept ? "kept" : "dropped");
  ipc.IpcDisconnect();
}

void a_null_name_is_the_programs_pipe() {
  const std::wstring name = L"\\\\.\\pipe\\ZelkSimController";
  // Both a null pointer and an empty name must connect to the fixed pipe name above.
  for (const wchar_t* given : {static_cast<const wchar_t*>(nullptr), L""}) {
    // A fresh Peer on each pass, destroyed before the next pass creates its own.
    Peer peer(name);
    CHECK(peer.created());
    std::thread acceptor([&] { CHECK(peer.accept()); });
    CHECK_EQ(ipc.IpcConnect(given), 1);
    acceptor.join();
    ipc.IpcDisconnect();
  }
}

// A reader left running keeps the DLL loaded after the terminal lets go of it, and lets it go
// once the connection ends: unloading the library never pulls code from under its thread.
void a_running_reader_keeps_the_library_loaded() {
  const std::wstring name = pipe_name(L"unload");
  Peer peer(name);
  if (!connect(peer, name)) return;
  // Releases the test's own reference. `library` is cleared so nothing uses the freed handle
  // afterwards.
  FreeLibrary(library);
  library = nullptr;
  // The module is still mapped because the running reader holds it.
  CHECK(GetModuleHandleW(L"velmora_ipc.dll") != nullptr);
  peer.close();  // the reader's read fails; it ends and drops its hold on the module
  // The reader ends on its own thread, so the unload is waited for.
  CHECK(eventually([] { return GetModuleHandleW(L"velmora_ipc.dll") == nullptr; }));
}

}  // namespace

// The loopback TCP door under Wine, with the Linux companion's endpoint file: the library
// talks only to a program that proves it knows the file's secret, over the library's own nonce,
// and gives a program that cannot nothing but that nonce, in about a quarter of a second at most.
void the_tcp_door_trusts_only_a_program_that_proves_the_secret() {
  using velmora::ipc::wintest::DoorPeer;
  using velmora::ipc::wintest::proof_of;
  using velmora::ipc::wintest::RuntimeFolder;
  // Lowercase hex, two digits per byte, high nibble first; for example 0x5e gives "5e".
  const auto hex = [](const Bytes& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
      text += "0123456789abcdef"[b >> 4];
      text += "0123456789abcdef"[b & 0xF];
    }
    return text;
  };
  // This test's HMAC gives OpenSSL's figures (so does companion's: tests/link).
  proto::LinkSecret fixed{};
  // Key bytes 0, 9, 18 and so on, cut to 8 bits.
  for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<std::uint8_t>(i * 9);
  proto::DoorNonce ones{};
  ones.fill(0x11);
  proto::DoorNonce twos{};
  twos.fill(0x22);
  // Checks this file's HMAC against a fixed expected digest before the door exchange relies on it.
  CHECK(hex(proof_of(fixed, proto::DoorRole::Program, ones, twos)) ==
        "5e9dc696e7cfa71a01644a4601e1f44907d40cb59302a10de638d373a3e30030");

  // The folder points XDG_RUNTIME_DIR at itself, so it must exist before any IpcConnect that
  // should find the endpoint file.
  RuntimeFolder folder;
  CHECK(folder.ready());
  DoorPeer peer;
  CHECK(peer.port() != 0);
  if (!folder.ready() || peer.port() == 0) return;
  // Fills any container that has data() and size() from the system's preferred random generator.
  const auto random = [](auto& bytes) {
    BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  };
  // The endpoint names the peer's port and gets a fresh random secret for this run.
  proto::LinkEndpoint endpoint{peer.port(), {}};
  random(endpoint.secret);
  CHECK(folder.write_endpoint(endpoint));
  const proto::LinkSecret& secret = endpoint.secret;
  const Bytes secret_bytes(secret.begin(), secret.end());
  // IpcConnect with this name makes the library read TestDoor.endpoint and dial the loopback port
  // written there.
  const std::wstring name = L"\\\\.\\pipe\\TestDoor";
  // Sends a fresh program nonce followed by a Program-role proof over the terminal's nonce and
  // that nonce. It stores the reply in `kept` when one is given and returns the nonce, so the
  // caller can check the terminal's proof over the same pair.
  const auto reply_with = [&](const proto::LinkSecret& key, SOCKET s, const proto::DoorNonce& t,
                              Bytes* kept) {
    proto::DoorNonce p{};
    random(p);
    Bytes reply(p.begin(), p.end());
    const Bytes proof = proof_of(key, proto::DoorRole::Program, t, p);
    reply.insert(reply.end(), proof.begin(), proof.end());
    if (kept != nullptr) *kept = reply;
    DoorPeer::send_all(s, reply);
    return p;
  };

  // Companion: its proof, then the terminal's, checked, and the acceptance.
  Bytes recorded;
  bool terminal_proved = false;
  // Plays a companion that knows the secret. It accepts only when the terminal's Terminal-role
  // proof matches, and records its own reply for the replay case below.
  peer.serve_one([&](SOCKET s, const proto::DoorNonce& t) {
    const proto::DoorNonce p = reply_with(secret, s, t, &recorded);
    std::array<std::uint8_t, proto::kDoorProofBytes> shown{};
    if (!peer.read_exact(s, shown.data(), shown.size())) return;
    terminal_proved =
        Bytes(shown.begin(), shown.end()) == proof_of(secret, proto::DoorRole::Terminal, t, p);
    if (terminal_proved) DoorPeer::send_all(s, Bytes{proto::kDoorAccepted});
  });
  CHECK_EQ(ipc.IpcConnect(reinterpret_cast<const IpcChar16*>(name.c_str())), 1);
  CHECK_EQ(ipc.IpcIsConnected(), 1);
  ipc.IpcDisconnect();
  peer.finish();
  CHECK(terminal_proved);
  // The terminal sent exactly its nonce and its proof, and nothing after the acceptance.
  CHECK_EQ(peer.received().size(), proto::kDoorNonceBytes + proto::kDoorProofBytes);
  // The raw secret appears nowhere in the bytes the terminal sent.
  CHECK(std::search(peer.received().begin(), peer.received().end(), secret_bytes.begin(),
                    secret_bytes.end()) == peer.received().end());

  proto::LinkSecret other = secret;
  // The other secret differs from the real one by a single bit in byte 3.
  other[3] ^= 1;
  const struct {
    const char* what;
    DoorPeer::Behaviour behaviour;
    std::int32_t error;
  } impostors[] = {
      {"replays companion's earlier answer",
       [&](SOCKET s, const proto::DoorNonce&) { DoorPeer::send_all(s, recorded); }, 1397},
      {"proves another secret",
       [&](SOCKET s, const proto::DoorNonce& t) { reply_with(other, s, t, nullptr); }, 1397},
      {"hangs up", [](SOCKET s, const proto::DoorNonce&) { shutdown(s, SD_BOTH); }, 1397},
      {"never answers", [](SOCKET, const proto::DoorNonce&) {}, 121},
  };
  for (const auto& impostor : impostors) {
    std::fprintf(stderr, "  a program at the port that %s\n", impostor.what);
    peer.serve_one(impostor.behaviour);
    // Each refusal must come in under 2500 ms, so an impostor cannot hold the connect for long.
    const ULONGLONG began = GetTickCount64();
    CHECK_EQ(ipc.IpcConnect(reinterpret_cast<const IpcChar16*>(name.c_str())), 0);
    CHECK_EQ(ipc.IpcGetLastConnectError(), impostor.error);
    CHECK(GetTickCount64() - began < 2500);
    peer.finish();
    // Only the terminal's random nonce: neither the secret nor a proof made with it.
    CHECK_EQ(peer.received().size(), proto::kDoorNonceBytes);
    CHECK(peer.received() != secret_bytes);
  }

  // Companion refusing the terminal's proof closes without an answer.
  peer.serve_one([&](SOCKET s, const proto::DoorNonce& t) {
    reply_with(secret, s, t, nullptr);
    std::array<std::uint8_t, proto::kDoorProofBytes> shown{};
    peer.read_exact(s, shown.data(), shown.size());
    shutdown(s, SD_BOTH);
  });
  CHECK_EQ(ipc.IpcConnect(reinterpret_cast<const IpcChar16*>(name.c_str())), 0);
  CHECK_EQ(ipc.IpcGetLastConnectError(), 5);
  peer.finish();
}

int main() {
  // Exits with 1 before any test runs if the DLL or any export is missing.
  if (!load_library()) return 1;
  // Tests run in this order. The reconnect test's snapshot must be newer than those sent before
  // it, and the unload test must come last.
  const std::vector<std::pair<const char*, void (*)()>> tests = {
      {"exports answer nothing before a connection", exports_answer_nothing_before_a_connection},
      {"connect reports no server and busy", connect_reports_no_server_and_busy},
      {"every program frame kind reaches the polls and tables",
       every_program_frame_kind_reaches_the_polls_and_tables},
      {"every terminal frame kind reaches the program",
       every_terminal_frame_kind_reaches_the_program},
      {"a reconnect empties the queues and keeps the tables",
       a_reconnect_empties_the_queues_and_keeps_the_tables},
      {"concurrent senders and probes", concurrent_senders_and_probes},
      {"a program that stops reading", a_program_that_stops_reading},
      {"a null name is the program's pipe", a_null_name_is_the_programs_pipe},
      {"the TCP door trusts only a program that proves the secret",
       the_tcp_door_trusts_only_a_program_that_proves_the_secret},
      // Last: it unloads the library.
      {"a running reader keeps the library loaded", a_running_reader_keeps_the_library_loaded},
  };
  // Each test's result is read from how much `failures` grew while it ran.
  for (const auto& [name, test] : tests) {
    const int before = failures;
    std::fprintf(stderr, "[ RUN    ] %s\n", name);
    test();
    std::fprintf(stderr, "[ %s ] %s\n", failures == before ? "    OK" : "FAILED", name);
  }
  std::fprintf(stderr, "%s: %d failed check(s)\n", failures == 0 ? "PASSED" : "FAILED", failures);
  // The exit code is 0 only when no check failed anywhere.
  return failures == 0 ? 0 : 1;
}
