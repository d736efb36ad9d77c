// The plain C exports. Each one is a fault barrier: whatever goes wrong inside stays inside,
// and the export answers -1 (32-bit results), 0 (64-bit getters) or simply returns. Records
// cross as raw bytes, copied out of a queue or table under its lock and into the caller's
// buffer after it.
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

#include "client.hpp"
#include "protocol/wire.hpp"
#include "utf16.hpp"
#include "velmora_ipc.h"

namespace {

namespace proto = velmora::protocol;
using velmora::ipc::Client;
using velmora::ipc::ConnectOutcome;

// The C structs are the link's records, byte for byte.
static_assert(sizeof(PipeCommand) == proto::kPipeCommandSize);
// Beyond matching sizes, chosen field offsets are pinned as well. A struct whose total size still
// matches but whose fields have shifted then fails to compile.
static_assert(offsetof(PipeCommand, ticket) == 16 && offsetof(PipeCommand, param2) == 32);
static_assert(sizeof(LaunchRequest) == proto::kLaunchRequestSize);
static_assert(offsetof(LaunchRequest, constant_one) == 32 && offsetof(LaunchRequest, symbol) == 48);
static_assert(sizeof(ExportRequest) == proto::kExportRequestSize);
static_assert(sizeof(DirectivePurge) == proto::kDirectivePurgeSize);
static_assert(sizeof(SymbolSpecMessage) == proto::kSymbolSpecSize);
static_assert(offsetof(SymbolSpecMessage, digits) == 80);
static_assert(sizeof(DealRow) == proto::kDealRowSize);
static_assert(offsetof(DealRow, deal_type) == 64 && offsetof(DealRow, symbol) == 80);
static_assert(sizeof(CalendarItem) == proto::kCalendarItemSize);
static_assert(offsetof(CalendarItem, label) == 16);
static_assert(sizeof(PositionItem) == proto::kPositionItemSize);
static_assert(offsetof(PositionItem, pos_type) == 56);
static_assert(sizeof(StagingState) == proto::kStagingStateSize);
static_assert(offsetof(StagingState, order_type) == 64 && offsetof(StagingState, is_armed) == 76);
static_assert(sizeof(DisplayItem) == proto::kDisplayItemSize);
static_assert(offsetof(DisplayItem, style) == 20 && offsetof(DisplayItem, editable) == 24 &&
              offsetof(DisplayItem, label) == 32);
static_assert(sizeof(SimWireState) == proto::kSimWireStateSize);
static_assert(offsetof(SimWireState, playback_state) == 88 &&
              offsetof(SimWireState, wire_version) == 124);
static_assert(sizeof(LaunchAck) == proto::kLaunchAckSize);
static_assert(offsetof(LaunchAck, status) == 16 && offsetof(LaunchAck, message) == 24);
static_assert(sizeof(ExportAck) == proto::kExportAckSize);
static_assert(sizeof(TerminalInput) == proto::kTerminalInputSize);
static_assert(offsetof(TerminalInput, input_kind) == 16 && offsetof(TerminalInput, key_code) == 24);

// The library's one client, for the life of the process: never destroyed, so a reader thread
// still finishing at exit never finds it gone.
Client& client() {
  // The shared_ptr lives on the heap and is never deleted, so no static destructor ever runs for
  // it. As a function-local static it is created exactly once, on the first call from whichever
  // thread comes first.
  static std::shared_ptr<Client>* const instance = new std::shared_ptr<Client>(Client::create());
  return **instance;
}

// Runs `body` and returns its result, turning any exception into `on_fault`. Because this function
// is noexcept, nothing escapes to the C caller. Most call sites name R explicitly, so a lambda's
// int or bool result converts to it.
template <class R, class F>
R barrier(R on_fault, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_fault;
  }
}

// Views a record as exactly sizeof(T) writable bytes. The static extent lets it bind to `Inbound`
// methods that take a span of the protocol size. The asserts above keep those two sizes equal.
template <class T>
std::span<std::uint8_t, sizeof(T)> out_bytes(T* record) {
  return std::span<std::uint8_t, sizeof(T)>(reinterpret_cast<std::uint8_t*>(record), sizeof(T));
}

// The read-only counterpart of `out_bytes`. The send exports use it to pass a caller's record as
// bytes.
template <class T>
std::span<const std::uint8_t, sizeof(T)> in_bytes(const T* record) {
  return std::span<const std::uint8_t, sizeof(T)>(reinterpret_cast<const std::uint8_t*>(record),
                                                  sizeof(T));
}

// A poll or item read goes through a local copy, so a reader thread filling the same table
// never races the caller's buffer.
template <class T, class Read>
std::int32_t read_record(T* out, Read&& read) {
  // A null buffer reads as nothing available. `read` is not called at all, so no queued record is
  // consumed.
  if (out == nullptr) return 0;
  T local;
  // `read` fills `local` under the `Inbound` lock. When it returns false (empty queue, index out
  // of range, or broken structure), the caller's buffer stays untouched.
  if (!read(out_bytes(&local))) return 0;
  std::memcpy(out, &local, sizeof(T));
  return 1;
}

// Converts modulo 2^64. A value at or above 2^63 comes out negative, for example 2^63 reads as
// INT64_MIN.
std::int64_t as_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" {

int32_t VELMORA_IPC_CALL IpcConnect(const IpcChar16* pipe_name) {
  // Maps the three outcomes to 1, 0 and -1. The -1 after the switch covers any value outside the
  // enumeration.
  return barrier<std::int32_t>(-1, [&] {
    switch (client().ipc_client_connect(velmora::ipc::caller_text(pipe_name))) {
      case ConnectOutcome::Connected:
        return 1;
      case ConnectOutcome::Failed:
        return 0;
      case ConnectOutcome::Fault:
        return -1;
    }
    return -1;
  });
}

void VELMORA_IPC_CALL IpcDisconnect(void) {
  // The lambda returns 0 only so that `barrier` has a result type, and the result is discarded.
  barrier(0, [] {
    client().ipc_client_disconnect();
    return 0;
  });
}

int32_t VELMORA_IPC_CALL IpcIsConnected(void) {
  // 1 when connected, 0 when not, and -1 only on a fault, so the three answers can be told apart.
  return barrier<std::int32_t>(-1, [] { return client().ipc_client_is_connected() ? 1 : 0; });
}

int32_t VELMORA_IPC_CALL IpcGetLastConnectError(void) {
  return client().last_connect_error();
}

// Answers the compile-time constant without touching the client. It therefore works before
// IpcConnect and whatever state the link is in.
int32_t VELMORA_IPC_CALL IpcGetProtocolVersion(void) {
  return static_cast<std::int32_t>(proto::kProtocolVersion);
}

// 1 when a command was copied into `out`. 0 when none was waiting or `out` is null. -1 on a fault.
// Each call that answers 1 consumes one command, oldest first.
int32_t VELMORA_IPC_CALL IpcPollCommand(PipeCommand* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(out, [](auto bytes) { return client().inbound().poll_command(bytes); });
  });
}

int32_t VELMORA_IPC_CALL IpcPollLaunchRequest(LaunchRequest* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(out,
                       [](auto bytes) { return client().inbound().poll_launch_request(bytes); });
  });
}

int32_t VELMORA_IPC_CALL IpcPollExportRequest(ExportRequest* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(out,
                       [](auto bytes) { return client().inbound().poll_export_request(bytes); });
  });
}

int32_t VELMORA_IPC_CALL IpcPollDirectivePurge(DirectivePurge* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(out,
                       [](auto bytes) { return client().inbound().poll_directive_purge(bytes); });
  });
}

int32_t VELMORA_IPC_CALL IpcPollSymbolSpec(SymbolSpecMessage* out) {
  // Unlike the other polls, a null buffer is an error here; Expert Advisors may rely on it.
  if (out == nullptr) return -1;
  // Past the null test this works as the other polls do. 0 means empty or broken.
  return barrier<std::int32_t>(-1, [&] {
    return read_record(out, [](auto bytes) { return client().inbound().poll_symbol_spec(bytes); });
  });
}

// The count and each item are read under separate locks. A snapshot filed between the two calls
// can change the count, so an index below an earlier count may still answer 0.
int32_t VELMORA_IPC_CALL IpcGetDealsCount(void) {
  return barrier<std::int32_t>(
      -1, [] { return static_cast<std::int32_t>(client().inbound().deals_count()); });
}

// 1 with the row copied into `out`, or 0 for a null buffer, an index at or past the count, no
// snapshot yet, or a broken table.
int32_t VELMORA_IPC_CALL IpcGetDealItem(uint32_t index, DealRow* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(out,
                       [index](auto bytes) { return client().inbound().deal_item(index, bytes); });
  });
}

// 0 is the answer before any snapshot, for a broken table and on a fault alike, so on its own it
// says nothing about which of these applies.
int64_t VELMORA_IPC_CALL IpcGetDealsRevision(void) {
  return barrier<std::int64_t>(0, [] { return as_i64(client().inbound().deals_revision()); });
}

// Read under its own lock, apart from the revision. A snapshot filed between the two calls can
// pair this session with a different revision.
int64_t VELMORA_IPC_CALL IpcGetDealsSessionId(void) {
  return barrier<std::int64_t>(0, [] { return as_i64(client().inbound().deals_session_id()); });
}

int32_t VELMORA_IPC_CALL IpcGetCalendarCount(void) {
  return barrier<std::int32_t>(
      -1, [] { return static_cast<std::int32_t>(client().inbound().calendar_count()); });
}

// Counted and indexed with the 48-item clamp that `Inbound` applies. The raw count word itself is
// never handed out.
int32_t VELMORA_IPC_CALL IpcGetCalendarItem(uint32_t index, CalendarItem* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(
        out, [index](auto bytes) { return client().inbound().calendar_item(index, bytes); });
  });
}

int64_t VELMORA_IPC_CALL IpcGetCalendarRevision(void) {
  return barrier<std::int64_t>(0, [] { return as_i64(client().inbound().calendar_revision()); });
}

int32_t VELMORA_IPC_CALL IpcGetPositionsCount(void) {
  return barrier<std::int32_t>(
      -1, [] { return static_cast<std::int32_t>(client().inbound().positions_count()); });
}

int32_t VELMORA_IPC_CALL IpcGetPositionItem(uint32_t index, PositionItem* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(
        out, [index](auto bytes) { return client().inbound().position_item(index, bytes); });
  });
}

int64_t VELMORA_IPC_CALL IpcGetPositionsRevision(void) {
  return barrier<std::int64_t>(0, [] { return as_i64(client().inbound().positions_revision()); });
}

// The receiver's `active()` state as 1 or 0. A broken list answers 0, and only a fault answers -1.
int32_t VELMORA_IPC_CALL IpcGetPositionsAssemblyActive(void) {
  return barrier<std::int32_t>(
      -1, [] { return client().inbound().positions_assembly_active() ? 1 : 0; });
}

// The staged order comes from the positions receiver, so it is copied under the positions lock.
int32_t VELMORA_IPC_CALL IpcGetStagingState(StagingState* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(out, [](auto bytes) { return client().inbound().staging_state(bytes); });
  });
}

int32_t VELMORA_IPC_CALL IpcGetDisplayListCount(void) {
  return barrier<std::int32_t>(
      -1, [] { return static_cast<std::int32_t>(client().inbound().display_list_count()); });
}

// 1 with the item copied into `out`, or 0 for a null buffer, an out-of-range index or a broken
// list.
int32_t VELMORA_IPC_CALL IpcGetDisplayListItem(uint32_t index, DisplayItem* out) {
  return barrier<std::int32_t>(-1, [&] {
    return read_record(
        out, [index](auto bytes) { return client().inbound().display_list_item(index, bytes); });
  });
}

int64_t VELMORA_IPC_CALL IpcGetDisplayListRevision(void) {
  return barrier<std::int64_t>(0,
                               [] { return as_i64(client().inbound().display_list_revision()); });
}

int32_t VELMORA_IPC_CALL IpcGetDisplayListAssemblyActive(void) {
  return barrier<std::int32_t>(
      -1, [] { return client().inbound().display_list_assembly_active() ? 1 : 0; });
}

int32_t VELMORA_IPC_CALL IpcSendState(const SimWireState* state) {
  return barrier<std::int32_t>(-1, [&] {
    // The && short-circuits, so a null record answers 0 without reaching the client. 1 comes back
    // only when the send reported success.
    return state != nullptr && client().ipc_client_send_state(in_bytes(state)) ? 1 : 0;
  });
}

int32_t VELMORA_IPC_CALL IpcSendLaunchAck(const LaunchAck* ack) {
  return barrier<std::int32_t>(-1, [&] {
    return ack != nullptr && client().ipc_client_send_launch_ack(in_bytes(ack)) ? 1 : 0;
  });
}

int32_t VELMORA_IPC_CALL IpcSendExportAck(const ExportAck* ack) {
  return barrier<std::int32_t>(-1, [&] {
    return ack != nullptr && client().ipc_client_send_export_ack(in_bytes(ack)) ? 1 : 0;
  });
}

int32_t VELMORA_IPC_CALL IpcSendTerminalInput(const TerminalInput* input) {
  return barrier<std::int32_t>(-1, [&] {
    return input != nullptr && client().ipc_client_send_terminal_input(in_bytes(input)) ? 1 : 0;
  });
}

int32_t VELMORA_IPC_CALL IpcSendTelemetry(const IpcChar16* text) {
  return barrier<std::int32_t>(-1, [&] {
    // The caller's UTF-16 text goes through `caller_text` before the send. A failed send answers
    // 0, as for the record sends.
    return client().ipc_client_send_telemetry(velmora::ipc::caller_text(text)) ? 1 : 0;
  });
}

}  // extern "C"
