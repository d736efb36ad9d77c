/*
 * Implements the codecs declared in records.hpp. Each encoder builds a FieldWriter over the
 * caller's fixed-size span, which zeroes it first, then writes each field at a compile-time
 * offset. Each decoder reads the same offsets back through a FieldReader. The snapshot codecs
 * write a small head, then reuse the per-item codecs on sub-spans at a fixed stride. The frame
 * helpers at the end put a wire.hpp header in front of the payload.
 */
#include "protocol/records.hpp"

#include <algorithm>
#include <limits>

namespace velmora::protocol {

// The extent is the record size, so a FieldWriter or FieldReader of the same N checks every offset
// against it.
template <std::size_t N>
using Out = std::span<std::uint8_t, N>;
template <std::size_t N>
using In = std::span<const std::uint8_t, N>;

// Layout: 0 session, 8 cmd, 12 packed auto points, 16 ticket, 24 and 32 the two parameters,
// filling all 40 bytes.
void encode(const PipeCommand& r, Out<kPipeCommandSize> out) {
  FieldWriter<kPipeCommandSize> w(out);
  w.u64<0>(r.session_id);
  w.i32<8>(r.cmd);
  w.u32<12>(r.auto_points);
  w.u64<16>(r.ticket);
  w.f64<24>(r.param1);
  w.f64<32>(r.param2);
}

PipeCommand decode_pipe_command(In<kPipeCommandSize> in) {
  FieldReader<kPipeCommandSize> r(in);
  return {r.u64<0>(), r.i32<8>(), r.u32<12>(), r.u64<16>(), r.f64<24>(), r.f64<32>()};
}

void encode(const LaunchRequest& r, Out<kLaunchRequestSize> out) {
  FieldWriter<kLaunchRequestSize> w(out);
  w.u64<0>(r.request_id);
  w.i64<8>(r.start_msc);
  w.i64<16>(r.end_msc);
  w.f64<24>(r.starting_balance);
  // Offset 32 always carries the constant, whatever the struct holds. The decoder skips it, so it
  // does not come back in the LaunchRequest.
  w.i32<32>(kLaunchRequestConstant);
  w.i32<36>(r.preload_days);
  w.i32<40>(r.leverage);
  w.i32<44>(r.chart_theme);
  // A symbol longer than 32 bytes is cut at a UTF-8 boundary. A full 32-byte symbol has no
  // terminating zero, and the decoder's text<48, 32> then takes the whole field.
  w.text<48, 32>(r.symbol);
}

LaunchRequest decode_launch_request(In<kLaunchRequestSize> in) {
  FieldReader<kLaunchRequestSize> r(in);
  return {r.u64<0>(),  r.i64<8>(),  r.i64<16>(), r.f64<24>(),
          r.i32<36>(), r.i32<40>(), r.i32<44>(), r.text<48, 32>()};
}

void encode(const SymbolSpecMessage& r, Out<kSymbolSpecSize> out) {
  FieldWriter<kSymbolSpecSize> w(out);
  w.u64<0>(r.request_id);
  w.f64<8>(r.point);
  w.f64<16>(r.tick_size);
  w.f64<24>(r.tick_value);
  w.f64<32>(r.contract_size);
  w.f64<40>(r.volume_min);
  w.f64<48>(r.volume_step);
  w.f64<56>(r.volume_max);
  w.f64<64>(r.class_value_1);
  w.f64<72>(r.class_value_2);
  w.i32<80>(r.digits);
  w.i32<84>(0);
}

SymbolSpecMessage decode_symbol_spec(In<kSymbolSpecSize> in) {
  FieldReader<kSymbolSpecSize> r(in);
  return {r.u64<0>(),  r.f64<8>(),  r.f64<16>(), r.f64<24>(), r.f64<32>(), r.f64<40>(),
          r.f64<48>(), r.f64<56>(), r.f64<64>(), r.f64<72>(), r.i32<80>()};
}

void encode(const ExportRequest& r, Out<kExportRequestSize> out) {
  std::copy(r.bytes.begin(), r.bytes.end(), out.begin());
}

void encode(const DirectivePurge& r, Out<kDirectivePurgeSize> out) {
  FieldWriter<kDirectivePurgeSize> w(out);
  w.i64<0>(r.target_msc);
  // The second eight bytes stay zero; the decoder reads only the target time.
  w.u64<8>(0);
}

DirectivePurge decode_directive_purge(In<kDirectivePurgeSize> in) {
  return {FieldReader<kDirectivePurgeSize>(in).i64<0>()};
}

void encode(const DealRow& r, Out<kDealRowSize> out) {
  FieldWriter<kDealRowSize> w(out);
  w.u64<0>(r.ticket);
  w.u64<8>(r.position_ticket);
  w.i64<16>(r.open_time_msc);
  w.i64<24>(r.close_time_msc);
  w.f64<32>(r.open_price);
  w.f64<40>(r.close_price);
  w.f64<48>(r.volume);
  w.f64<56>(r.profit);
  w.u32<64>(r.deal_type);
  w.u32<68>(r.close_reason);
  // Offsets 72..79 stay zero; the symbol follows at 80 and fills the record to 112.
  w.u64<72>(0);
  w.text<80, 32>(r.symbol);
}

DealRow decode_deal_row(In<kDealRowSize> in) {
  FieldReader<kDealRowSize> r(in);
  return {r.u64<0>(),  r.u64<8>(),  r.i64<16>(), r.i64<24>(), r.f64<32>(),     r.f64<40>(),
          r.f64<48>(), r.f64<56>(), r.u32<64>(), r.u32<68>(), r.text<80, 32>()};
}

void encode_deals_snapshot(std::uint64_t session_id, std::uint32_t revision,
                           std::span<const DealRow> rows, Out<kDealsSnapshotSize> out) {
  // Worked example: 300 rows give count 256 and newest = rows[44..299]. 10 rows give count 10 and
  // all of them, with slots 10..255 left zero by FieldWriter.
  const std::size_t count = std::min(rows.size(), kDealsSnapshotRows);
  FieldWriter<kDealsSnapshotSize> w(out);
  w.u64<0>(session_id);
  w.u32<8>(revision);
  w.u32<12>(static_cast<std::uint32_t>(count));
  // The newest rows win: the oldest are left out of a list longer than the snapshot.
  const auto newest = rows.subspan(rows.size() - count);
  for (std::size_t i = 0; i < count; ++i) {
    // Row i starts after the 16-byte head at 16 + i*112; the last slot, i = 255, ends at 28,688,
    // the snapshot's size.
    encode(newest[i], Out<kDealRowSize>(out.data() + 16 + i * kDealRowSize, kDealRowSize));
  }
}

DealsSnapshotHead decode_deals_head(In<kDealsSnapshotSize> in) {
  FieldReader<kDealsSnapshotSize> r(in);
  // Capping the count keeps a reader that walks count rows inside the 256 slots, even when the
  // peer writes a larger value.
  return {r.u64<0>(), r.u32<8>(),
          std::min<std::uint32_t>(r.u32<12>(), static_cast<std::uint32_t>(kDealsSnapshotRows))};
}

void encode(const CalendarItem& r, Out<kCalendarItemSize> out) {
  FieldWriter<kCalendarItemSize> w(out);
  w.i64<0>(r.time_msc);
  w.i32<8>(r.impact);
  w.u32<12>(r.color_rgba);
  // The field is 112 bytes wide but at most 111 are written, so byte 127 of the item is always
  // zero and the label always ends in a terminator.
  w.text<16, 112, kCalendarLabelMaxBytes>(r.label);
}

CalendarItem decode_calendar_item(In<kCalendarItemSize> in) {
  FieldReader<kCalendarItemSize> r(in);
  return {r.i64<0>(), r.i32<8>(), r.u32<12>(), r.text<16, 112>()};
}

void encode(const CalendarSnapshot& r, Out<kCalendarSnapshotSize> out) {
  // Worked example: count 60 with 50 items sends 48; count 5 with 50 items sends 5; count 60 with
  // 3 items sends 3, so no item past the vector's end is read.
  const std::size_t count =
      std::min({static_cast<std::size_t>(r.count), kCalendarSnapshotItems, r.items.size()});
  FieldWriter<kCalendarSnapshotSize> w(out);
  w.u64<0>(r.session_id);
  w.u64<8>(r.revision);
  w.u32<16>(static_cast<std::uint32_t>(count));
  w.u32<20>(0);
  for (std::size_t i = 0; i < count; ++i) {
    // Item i starts after the 24-byte head at 24 + i*128; slot 47 ends at 6,168.
    encode(r.items[i],
           Out<kCalendarItemSize>(out.data() + 24 + i * kCalendarItemSize, kCalendarItemSize));
  }
}

CalendarSnapshot decode_calendar_snapshot(In<kCalendarSnapshotSize> in) {
  FieldReader<kCalendarSnapshotSize> r(in);
  CalendarSnapshot s{r.u64<0>(), r.u64<8>(), r.u32<16>(), {}};
  // The capped value replaces the decoded count, so s.count equals s.items.size() after decoding.
  s.count = std::min<std::uint32_t>(s.count, static_cast<std::uint32_t>(kCalendarSnapshotItems));
  for (std::size_t i = 0; i < s.count; ++i) {
    s.items.push_back(decode_calendar_item(
        In<kCalendarItemSize>(in.data() + 24 + i * kCalendarItemSize, kCalendarItemSize)));
  }
  return s;
}

void encode(const SimWireState& r, Out<kSimWireStateSize> out) {
  FieldWriter<kSimWireStateSize> w(out);
  w.u64<0>(r.session_id);
  w.i64<8>(r.sim_time_msc);
  w.f64<16>(r.bid);
  w.f64<24>(r.ask);
  w.f64<32>(r.balance);
  w.f64<40>(r.equity);
  w.f64<48>(r.margin);
  w.f64<56>(r.free_margin);
  w.f64<64>(r.floating_pnl);
  w.f64<72>(r.total_pnl);
  w.f64<80>(r.target_risk_cash);
  w.i32<88>(r.playback_state);
  w.i32<92>(r.speed);
  w.i32<96>(r.digits);
  w.i32<100>(r.open_positions);
  w.i32<104>(r.day_of_week);
  w.i32<108>(r.hour);
  w.i32<112>(r.minute);
  w.i32<116>(r.second);
  w.i32<120>(r.staging_status);
  w.i32<124>(r.wire_version);
}

SimWireState decode_sim_wire_state(In<kSimWireStateSize> in) {
  FieldReader<kSimWireStateSize> r(in);
  SimWireState s;
  s.session_id = r.u64<0>();
  s.sim_time_msc = r.i64<8>();
  s.bid = r.f64<16>();
  s.ask = r.f64<24>();
  s.balance = r.f64<32>();
  s.equity = r.f64<40>();
  s.margin = r.f64<48>();
  s.free_margin = r.f64<56>();
  s.floating_pnl = r.f64<64>();
  s.total_pnl = r.f64<72>();
  s.target_risk_cash = r.f64<80>();
  s.playback_state = r.i32<88>();
  s.speed = r.i32<92>();
  s.digits = r.i32<96>();
  s.open_positions = r.i32<100>();
  s.day_of_week = r.i32<104>();
  s.hour = r.i32<108>();
  s.minute = r.i32<112>();
  s.second = r.i32<116>();
  s.staging_status = r.i32<120>();
  s.wire_version = r.i32<124>();
  return s;
}

void encode(const LaunchAck& r, Out<kLaunchAckSize> out) {
  FieldWriter<kLaunchAckSize> w(out);
  w.u64<0>(r.request_id);
  w.i64<8>(r.session_id);
  w.i32<16>(r.status);
  // The four opaque bytes are copied as they arrived. The message follows at 24 and runs to the
  // end of the 152-byte record, with no zero when it is full.
  w.bytes<20, 4>(r.opaque);
  w.text<24, 128>(r.message);
}

LaunchAck decode_launch_ack(In<kLaunchAckSize> in) {
  FieldReader<kLaunchAckSize> r(in);
  return {r.u64<0>(), r.i64<8>(), r.i32<16>(), r.bytes<20, 4>(), r.text<24, 128>()};
}

void encode(const ExportAck& r, Out<kExportAckSize> out) {
  std::copy(r.bytes.begin(), r.bytes.end(), out.begin());
}

ExportAck decode_export_ack(In<kExportAckSize> in) {
  ExportAck a;
  std::copy(in.begin(), in.end(), a.bytes.begin());
  return a;
}

void encode(const TerminalInput& r, Out<kTerminalInputSize> out) {
  FieldWriter<kTerminalInputSize> w(out);
  w.i64<0>(r.time);
  w.f64<8>(r.value);
  w.i32<16>(r.kind);
  w.i32<20>(r.flag);
  w.u32<24>(r.code);
  w.bytes<28, 4>(r.reserved);
}

TerminalInput decode_terminal_input(In<kTerminalInputSize> in) {
  FieldReader<kTerminalInputSize> r(in);
  TerminalInput t;
  t.time = r.i64<0>();
  t.value = r.f64<8>();
  t.kind = r.i32<16>();
  t.flag = r.i32<20>();
  t.code = r.u32<24>();
  const auto reserved = r.bytes<28, 4>();
  // reserved is a C array, so the std::array from the reader is copied into it element by element.
  std::copy(reserved.begin(), reserved.end(), t.reserved);
  return t;
}

std::array<std::uint8_t, kHeaderSize> keep_alive_frame() {
  // Four bytes, magic then kind, matching the zero payload that fixed_payload_size gives
  // KeepAlive.
  std::array<std::uint8_t, kHeaderSize> frame{};
  put_header(frame.data(), FrameKind::KeepAlive);
  return frame;
}

std::optional<std::vector<std::uint8_t>> encode_telemetry_frame(std::string_view text) {
  // The length field is a u32, so no longer text can be described in it.
  if (text.empty() || text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Worked example: the text "ok" gives a 10-byte frame, with the header at 0..3, length 2 at 4..7
  // and the text at 8..9.
  std::vector<std::uint8_t> frame(kHeaderSize + kTelemetryLengthSize + text.size());
  put_header(frame.data(), FrameKind::Telemetry);
  le::put_u32(frame.data() + kHeaderSize, static_cast<std::uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), frame.begin() + kHeaderSize + kTelemetryLengthSize);
  return frame;
}

}  // namespace velmora::protocol
