#pragma once
// What the engine puts into the terminal's four tables in MT5 mode: the open positions with the
// staged order, the closed deals, the display list of price lines with short labels, and the
// calendar labels; and the fingerprints that tell the publish step whether a table changed. The
// builders always produce a value (possibly empty); whether and where it is sent is the publish
// step's business.
//
// The display-list items are also the handles by which the terminal reports a dragged line back
// (their id has the pointer key's shape: role or leg in bits 60-63, owner or stage in 56-59,
// ticket in 0-55).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/calendar_rows.hpp"
#include "domain/enums.hpp"
#include "engine/engine_records.hpp"
#include "engine/engine_state.hpp"
#include "link/outbound.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"
#include "zelk_core/conversion.hpp"

namespace velmora::engine {

// FNV-1a 64: the change test of the terminal lists. It never leaves the process.
class Fingerprint {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  static constexpr std::uint64_t kPrime = 0x100000001b3ull;

  void byte(std::uint8_t b) {
    value_ ^= b;
    value_ *= kPrime;
  }
  void bytes(std::span<const std::uint8_t> data) {
    for (const std::uint8_t b : data) byte(b);
  }
  // A whole 64-bit word in one step (the calendar list feeds its impact so).
  void word(std::uint64_t v) {
    value_ ^= v;
    value_ *= kPrime;
  }
  void text(std::string_view s) {
    for (const char c : s) byte(static_cast<std::uint8_t>(c));
  }
  // Eight little-endian bytes; narrower unsigned fields are widened with zeros first.
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v);  // its bit pattern
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = kOffsetBasis;
};

// ---- positions ----

// Count, then per position ticket, open time, open price, stop, target, volume and side, then
// the staged order (0, or 1 and its figures), then the refusal code. The current profit is left
// out: a position whose profit alone moves is not sent again.
std::uint64_t positions_fingerprint(const EngineFrame& frame);

std::vector<protocol::PositionItem> position_items(const EngineFrame& frame);
// All zero when nothing is staged.
protocol::StagingState staging_state_of(const EngineFrame& frame);
// Begin (with the staged order and the refusal code), chunks of 32, commit.
link::PositionsTransfer positions_assembly(const EngineFrame& frame, std::uint64_t session_id);

// ---- deals ----

// (count, last ticket, last close time); a deal changed in mid-list without moving these is not
// noticed (deals are only ever appended).
struct DealsKey {
  std::int64_t count = -1;  // -1: send again whatever the frame holds
  std::uint64_t last_ticket = 0;
  std::int64_t last_close_msc = 0;
  bool operator==(const DealsKey&) const = default;
};
inline constexpr DealsKey kDealsResend{};

DealsKey deals_key(const EngineFrame& frame);
// Every deal of the frame in list order; the link frames the newest 256.
link::DealsList deal_rows(const EngineFrame& frame);

// ---- display list ----

inline constexpr std::size_t kDisplayLabelBytes = 32;

// One stop-loss or take-profit line of a position: what `format_position_label` needs.
struct PositionLevelLine {
  std::uint64_t ticket = 0;
  protocol::DisplayRole role = protocol::DisplayRole::StopLoss;
  protocol::DisplayLayer owner = protocol::DisplayLayer::Position;
  double level = 0;  // 0 or less: no line
  bool provisional = false;
  std::uint32_t colour = 0;
  std::string_view name;  // "sl" or "tp"
  std::uint32_t digits = 0;
  domain::VirtualOrderType side = domain::VirtualOrderType::Buy;
  double open_price = 0;
  double volume = 0;
  double close_price = 0;  // converts the money: the bid for a buy, the ask for a sell
};

// Appends the line with its short label ("sl 1.08200") or, when it fits in fewer than 32 bytes,
// the long one with the money and the pips to the level ("sl 1.08200 -$125.40 -25.0p").
void format_position_label(std::vector<protocol::DisplayItem>& out,
                           const zelk::core::ConversionContext& instrument,
                           const PositionLevelLine& line);

// The staged order's lines, then each open position's entry, levels and proposed levels, then
// each pending order's lines (but not the order the staged order modifies), from the live state.
std::vector<protocol::DisplayItem> build_display_list(const EngineState& state);

// Count, then per item its id, price, colour, codes and provisional flag (each widened), then the
// 39 bytes of reserve and label as they travel.
std::uint64_t display_list_fingerprint(std::span<const protocol::DisplayItem> items);

link::DisplayListTransfer display_list_frames(std::span<const protocol::DisplayItem> items,
                                              std::uint64_t session_id, std::uint64_t revision);

// ---- calendar ----

// The rows of the window that the terminal's 48 slots carry: outward from the clock, alternating
// between the upcoming rows and those at or before the clock, a side that runs out leaving its
// turns to the other; as the index range [first, last) of `window`, which stays in time order.
struct CalendarSelection {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const CalendarSelection&) const = default;
};
CalendarSelection select_calendar_items(std::span<const domain::ChartCalendarEvent> window,
                                        std::int64_t clock_msc);

// The snapshot of the selected rows: time, impact, colour and label (cut to 111 bytes at a
// character boundary when it travels).
protocol::CalendarSnapshot calendar_snapshot(std::span<const domain::ChartCalendarEvent> window,
                                             std::int64_t clock_msc, std::uint64_t session_id,
                                             std::uint64_t revision);

}  // namespace velmora::engine
