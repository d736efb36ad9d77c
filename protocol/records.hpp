#pragma once
// The payload records of the terminal link and their codecs. Program to terminal: command,
// launch request, symbol spec, export request, directive purge, deals and calendar snapshots.
// Terminal to program: telemetry, state, launch and export acknowledgements, chart input. The
// chunked lists (positions, display list) are in assembly.hpp.
//
// Each encoder writes exactly its record's bytes (unused and reserved fields zero); each
// decoder reads exactly them. Text fields are cut at a UTF-8 character boundary, so a long
// symbol or label never ends in half a character.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sim_wire_state.hpp"
#include "protocol/terminal_input.hpp"
#include "protocol/wire.hpp"

namespace velmora::protocol {

// Terminal command codes of `PipeCommand::cmd`.
enum class SimCommand : std::int32_t {
  PlayToggle = 1,
  Play = 2,
  Pause = 3,
  Stop = 4,
  StepForward = 5,
  StepBackward = 6,
  SetSpeed = 7,
  ToggleNews = 21,
  ToggleDealHistory = 22,
};

struct PipeCommand {
  std::uint64_t session_id = 0;
  std::int32_t cmd = 0;           // a SimCommand code
  std::uint32_t auto_points = 0;  // see pack_auto_points
  std::uint64_t ticket = 0;
  double param1 = 0;
  double param2 = 0;
  bool operator==(const PipeCommand&) const = default;
};

// Automatic stop-loss points in bits 0..15, take-profit points in bits 16..31; a distance that
// is missing or not positive gives 0 in its half, a larger one keeps its low 16 bits.
constexpr std::uint32_t pack_auto_points(std::optional<std::int64_t> sl_points,
                                         std::optional<std::int64_t> tp_points) {
  const auto half = [](std::optional<std::int64_t> v) -> std::uint32_t {
    return v && *v > 0 ? static_cast<std::uint32_t>(*v & 0xFFFF) : 0u;
  };
  return half(tp_points) << 16 | half(sl_points);
}

struct LaunchRequest {
  std::uint64_t request_id = 0;
  std::int64_t start_msc = 0;
  std::int64_t end_msc = 0;
  double starting_balance = 0;
  // (the i32 at offset 32 is always 1)
  std::int32_t preload_days = 0;
  std::int32_t leverage = 0;
  std::int32_t chart_theme = 0;
  std::string symbol;  // at most 32 bytes travel
  bool operator==(const LaunchRequest&) const = default;
};
inline constexpr std::int32_t kLaunchRequestConstant = 1;

struct SymbolSpecMessage {
  std::uint64_t request_id = 0;
  double point = 0;
  double tick_size = 0;
  double tick_value = 0;
  double contract_size = 0;
  double volume_min = 0;
  double volume_step = 0;
  double volume_max = 0;
  double class_value_1 = 0;
  double class_value_2 = 0;
  std::int32_t digits = 0;
  bool operator==(const SymbolSpecMessage&) const = default;
};

// Nothing in the program fills it; its bytes pass through unchanged.
struct ExportRequest {
  std::array<std::uint8_t, kExportRequestSize> bytes{};
  bool operator==(const ExportRequest&) const = default;
};

struct DirectivePurge {
  std::int64_t target_msc = 0;
  bool operator==(const DirectivePurge&) const = default;
};

// Close reasons of a deal row: 0 manual, 1 stop loss, 2 take profit, 3 stop out, 4 partial
// close, 6 other. The engine's code 5 (challenge breach) travels as 3.
constexpr std::uint32_t wire_close_reason(std::uint32_t engine_code) {
  return engine_code == 5 ? 3u : engine_code;
}

struct DealRow {
  std::uint64_t ticket = 0;
  std::uint64_t position_ticket = 0;
  std::int64_t open_time_msc = 0;
  std::int64_t close_time_msc = 0;
  double open_price = 0;
  double close_price = 0;
  double volume = 0;
  double profit = 0;
  std::uint32_t deal_type = 0;  // 0 buy, 1 sell
  std::uint32_t close_reason = 0;
  std::string symbol;  // at most 32 bytes travel
  bool operator==(const DealRow&) const = default;
};

// The head of a deals snapshot as the terminal reads it.
struct DealsSnapshotHead {
  std::uint64_t session_id = 0;
  std::uint32_t revision = 0;
  std::uint32_t count = 0;  // at most 256
  bool operator==(const DealsSnapshotHead&) const = default;
};

struct CalendarItem {
  std::int64_t time_msc = 0;
  std::int32_t impact = 0;
  std::uint32_t color_rgba = 0;
  std::string label;  // at most 111 bytes travel, so a zero always ends it
  bool operator==(const CalendarItem&) const = default;
};
inline constexpr std::size_t kCalendarLabelMaxBytes = 111;

struct CalendarSnapshot {
  std::uint64_t session_id = 0;
  std::uint64_t revision = 0;
  std::uint32_t count = 0;  // travels as at most 48 (and at most the items given)
  std::vector<CalendarItem> items;
  bool operator==(const CalendarSnapshot&) const = default;
};

struct LaunchAck {
  std::uint64_t request_id = 0;
  std::int64_t session_id = 0;
  std::int32_t status = 0;  // 0 started, 2 already active, other: the terminal's failure code
  std::array<std::uint8_t, 4> opaque{};  // the terminal's own, not read
  std::string message;                   // up to the first zero byte
  bool operator==(const LaunchAck&) const = default;
};
inline constexpr std::int32_t kLaunchStarted = 0;
inline constexpr std::int32_t kLaunchAlreadyActive = 2;

// Stored whole; the program reads none of its fields.
struct ExportAck {
  std::array<std::uint8_t, kExportAckSize> bytes{};
  bool operator==(const ExportAck&) const = default;
};

inline constexpr std::int32_t kWireVersion = 3;

// ---- codecs ----

void encode(const PipeCommand& r, std::span<std::uint8_t, kPipeCommandSize> out);
void encode(const LaunchRequest& r, std::span<std::uint8_t, kLaunchRequestSize> out);
void encode(const SymbolSpecMessage& r, std::span<std::uint8_t, kSymbolSpecSize> out);
void encode(const ExportRequest& r, std::span<std::uint8_t, kExportRequestSize> out);
void encode(const DirectivePurge& r, std::span<std::uint8_t, kDirectivePurgeSize> out);
void encode(const DealRow& r, std::span<std::uint8_t, kDealRowSize> out);
void encode(const CalendarItem& r, std::span<std::uint8_t, kCalendarItemSize> out);
void encode(const CalendarSnapshot& r, std::span<std::uint8_t, kCalendarSnapshotSize> out);
void encode(const SimWireState& r, std::span<std::uint8_t, kSimWireStateSize> out);
void encode(const LaunchAck& r, std::span<std::uint8_t, kLaunchAckSize> out);
void encode(const ExportAck& r, std::span<std::uint8_t, kExportAckSize> out);
void encode(const TerminalInput& r, std::span<std::uint8_t, kTerminalInputSize> out);

// The deals snapshot of `rows`: the last min(n, 256) rows in order, the other slots zero.
void encode_deals_snapshot(std::uint64_t session_id, std::uint32_t revision,
                           std::span<const DealRow> rows,
                           std::span<std::uint8_t, kDealsSnapshotSize> out);

PipeCommand decode_pipe_command(std::span<const std::uint8_t, kPipeCommandSize> in);
LaunchRequest decode_launch_request(std::span<const std::uint8_t, kLaunchRequestSize> in);
SymbolSpecMessage decode_symbol_spec(std::span<const std::uint8_t, kSymbolSpecSize> in);
DirectivePurge decode_directive_purge(std::span<const std::uint8_t, kDirectivePurgeSize> in);
DealRow decode_deal_row(std::span<const std::uint8_t, kDealRowSize> in);
// The count is capped at the 256 rows the snapshot can hold.
DealsSnapshotHead decode_deals_head(std::span<const std::uint8_t, kDealsSnapshotSize> in);
CalendarItem decode_calendar_item(std::span<const std::uint8_t, kCalendarItemSize> in);
// Holds the first min(count, 48) items.
CalendarSnapshot decode_calendar_snapshot(std::span<const std::uint8_t, kCalendarSnapshotSize> in);
SimWireState decode_sim_wire_state(std::span<const std::uint8_t, kSimWireStateSize> in);
LaunchAck decode_launch_ack(std::span<const std::uint8_t, kLaunchAckSize> in);
ExportAck decode_export_ack(std::span<const std::uint8_t, kExportAckSize> in);
TerminalInput decode_terminal_input(std::span<const std::uint8_t, kTerminalInputSize> in);

// ---- whole frames ----

template <class Record>
struct RecordKind;
template <>
struct RecordKind<PipeCommand> {
  static constexpr FrameKind kind = FrameKind::PipeCommand;
  static constexpr std::size_t size = kPipeCommandSize;
};
template <>
struct RecordKind<LaunchRequest> {
  static constexpr FrameKind kind = FrameKind::LaunchRequest;
  static constexpr std::size_t size = kLaunchRequestSize;
};
template <>
struct RecordKind<SymbolSpecMessage> {
  static constexpr FrameKind kind = FrameKind::SymbolSpecMessage;
  static constexpr std::size_t size = kSymbolSpecSize;
};
template <>
struct RecordKind<ExportRequest> {
  static constexpr FrameKind kind = FrameKind::ExportRequest;
  static constexpr std::size_t size = kExportRequestSize;
};
template <>
struct RecordKind<DirectivePurge> {
  static constexpr FrameKind kind = FrameKind::DirectivePurge;
  static constexpr std::size_t size = kDirectivePurgeSize;
};
template <>
struct RecordKind<CalendarSnapshot> {
  static constexpr FrameKind kind = FrameKind::CalendarSnapshot;
  static constexpr std::size_t size = kCalendarSnapshotSize;
};
template <>
struct RecordKind<SimWireState> {
  static constexpr FrameKind kind = FrameKind::SimWireState;
  static constexpr std::size_t size = kSimWireStateSize;
};
template <>
struct RecordKind<LaunchAck> {
  static constexpr FrameKind kind = FrameKind::LaunchAck;
  static constexpr std::size_t size = kLaunchAckSize;
};
template <>
struct RecordKind<ExportAck> {
  static constexpr FrameKind kind = FrameKind::ExportAck;
  static constexpr std::size_t size = kExportAckSize;
};
template <>
struct RecordKind<TerminalInput> {
  static constexpr FrameKind kind = FrameKind::TerminalInput;
  static constexpr std::size_t size = kTerminalInputSize;
};

// Header and record in one buffer, ready for one write.
template <class Record>
std::vector<std::uint8_t> encode_frame(const Record& record) {
  using K = RecordKind<Record>;
  std::vector<std::uint8_t> frame(kHeaderSize + K::size);
  put_header(frame.data(), K::kind);
  encode(record, std::span<std::uint8_t, K::size>(frame.data() + kHeaderSize, K::size));
  return frame;
}

// The keep-alive frame: a header and no payload.
std::array<std::uint8_t, kHeaderSize> keep_alive_frame();

// A telemetry frame (length, then the text). Empty text is not sent: none then.
std::optional<std::vector<std::uint8_t>> encode_telemetry_frame(std::string_view text);

}  // namespace velmora::protocol
