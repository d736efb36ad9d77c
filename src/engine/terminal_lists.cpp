/*
 * Builds what the terminal draws and lists from engine state and frames: display items for the
 * staged order, positions and pending orders, the position list with its staging state, deal rows
 * and a calendar window. Each display line is made by item(), which packs a role, owner layer and
 * ticket into the key and cuts the label to 32 bytes. The fingerprint functions fold the fields
 * their matching transfers carry into one 64-bit value through Fingerprint. select_calendar_items
 * picks which calendar rows fit the snapshot's slots around the replay clock.
 */
#include "engine/terminal_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "engine/replay_clock.hpp"
#include "protocol/wire.hpp"
#include "zelk_core/money.hpp"
#include "zelk_core/records.hpp"

namespace velmora::engine {

namespace {

using protocol::DisplayItem;
using protocol::DisplayLayer;
using protocol::DisplayRole;

// Values written into the style and width fields of a display item: one pair for provisional
// lines, one for fixed lines, and a style for the position entry line.
constexpr std::uint16_t kCodeProvisionalA = 0;
constexpr std::uint16_t kCodeProvisionalB = 2;
constexpr std::uint16_t kCodePositionEntryA = 2;
constexpr std::uint16_t kCodeFixedA = 3;
constexpr std::uint16_t kCodeFixedB = 1;
// Status codes of protocol::StagingState; a min-lot violation takes precedence over a margin cap.
constexpr std::uint32_t kSizingFlagMinLot = 2;
constexpr std::uint32_t kSizingFlagMarginCapped = 1;
constexpr std::size_t kCalendarSlots = protocol::kCalendarSnapshotItems;

bool is_buy(domain::VirtualOrderType side) {
  return side == domain::VirtualOrderType::Buy;
}

std::string_view side_upper(domain::VirtualOrderType side) {
  return is_buy(side) ? "BUY" : "SELL";
}

std::string_view kind_upper(domain::PendingKind kind) {
  return kind == domain::PendingKind::Stop ? "STOP" : "LIMIT";
}

// Fixed-point with the instrument's digits, so 1.23456 with 3 digits becomes "1.235".
std::string price_text(double price, std::uint32_t digits) {
  return fmt::format("{:.{}f}", price, digits);
}

// A label is formatted whole and then cut to its first 32 bytes (the record's field cuts it back
// to a character boundary when it travels).
std::string cut_label(std::string label) {
  if (label.size() > kDisplayLabelBytes) label.resize(kDisplayLabelBytes);
  return label;
}

DisplayItem item(DisplayRole role, DisplayLayer owner, std::uint64_t ticket, double price,
                 std::uint32_t colour, bool provisional, std::uint16_t code_a, std::uint16_t code_b,
                 std::string label) {
  // A provisional line is sent as editable 1, every other line as 0.
  return DisplayItem{.key = protocol::display_key(role, owner, ticket),
                     .price = price,
                     .color = colour,
                     .style = code_a,
                     .width = code_b,
                     .editable = static_cast<std::uint8_t>(provisional ? 1 : 0),
                     .label = cut_label(std::move(label))};
}

// A positive finite pointer leg for (ticket, is_sl), if the map holds one.
std::optional<double> usable_leg(const PointerLegs& legs, std::uint64_t ticket, bool is_sl) {
  const auto it = legs.find({ticket, is_sl});
  // Rejects a missing leg and any NaN, infinite, zero or negative price.
  if (it == legs.end() || !std::isfinite(it->second) || !(it->second > 0)) return std::nullopt;
  return it->second;
}

// Compacts by magnitude: 9999 gives "$9999.00", 12345 gives "$12.3k", 2.5e6 gives "$2.50M";
// negative amounts fall to the last branch, so callers pass absolute values.
std::string money_text(double money) {
  if (money >= 1e9) return fmt::format("${:.2f}B", money / 1e9);
  if (money >= 1e6) return fmt::format("${:.2f}M", money / 1e6);
  if (money >= 1e4) return fmt::format("${:.1f}k", money / 1e3);
  return fmt::format("${:.2f}", money);
}

std::string pips_text(double pips) {
  // 12345 pips give "12.3kp", 250 give "250.0p".
  if (pips >= 1e4) return fmt::format("{:.1f}kp", pips / 1e3);
  return fmt::format("{:.1f}p", pips);
}

void staged_lines(const EngineState& state, std::uint32_t digits, std::vector<DisplayItem>& out) {
  // Precondition: a staged order exists; build_display_list calls this only then.
  const domain::CommittedStagingSnapshot& staged = *state.staged_order;
  const std::uint64_t target = staged.target_ticket;
  // Only a staged pending order, new or edited, gets an entry line at its trigger, coloured by
  // side.
  if (staged.pending_kind) {
    out.push_back(item(
        DisplayRole::OrderEntry, DisplayLayer::Staged, target, staged.trigger_price,
        is_buy(staged.order_type) ? protocol::kColourBuyOrder : protocol::kColourStagedSellTrigger,
        true, kCodeProvisionalA, kCodeProvisionalB,
        fmt::format("[{} {}: {}]", side_upper(staged.order_type), kind_upper(*staged.pending_kind),
                    price_text(staged.trigger_price, digits))));
  }
  // A staged market order has no entry line, only its proposed levels.
  if (const auto sl = usable_leg(state.pointer_legs, target, true)) {
    out.push_back(item(DisplayRole::StopLoss, DisplayLayer::Editing, target, *sl,
                       protocol::kColourStopLoss, true, kCodeProvisionalA, kCodeProvisionalB,
                       fmt::format("[SL: {}]", price_text(*sl, digits))));
  }
  if (const auto tp = usable_leg(state.pointer_legs, target, false)) {
    out.push_back(item(DisplayRole::TakeProfit, DisplayLayer::Editing, target, *tp,
                       protocol::kColourTakeProfit, true, kCodeProvisionalA, kCodeProvisionalB,
                       fmt::format("[TP: {}]", price_text(*tp, digits))));
  }
}

void position_lines(const EngineState& state, const domain::VirtualPosition& p,
                    std::uint32_t digits, std::vector<DisplayItem>& out) {
  // Draws the fixed entry line, the committed stop and target, then any pointer-leg levels of the
  // same ticket on the editing layer.
  const zelk::core::ConversionContext& instrument = instrument_of(state);
  out.push_back(
      item(DisplayRole::PositionEntry, DisplayLayer::Position, p.ticket, p.open_price,
           protocol::kColourPositionEntry, false, kCodePositionEntryA, kCodeFixedB,
           fmt::format("#{} {} {:.2f}", p.ticket, is_buy(p.pos_type) ? "buy" : "sell", p.volume)));
  // One line description is shared by every level of this position; the lambda below overwrites
  // only the per-level fields. The close price is the bid for a buy and the ask for a sell.
  PositionLevelLine line{.ticket = p.ticket,
                         .role = DisplayRole::StopLoss,
                         .owner = DisplayLayer::Position,
                         .level = 0,
                         .provisional = false,
                         .colour = 0,
                         .name = "",
                         .digits = digits,
                         .side = p.pos_type,
                         .open_price = p.open_price,
                         .volume = p.volume,
                         .close_price = is_buy(p.pos_type) ? state.bid : state.ask};
  const auto level = [&](DisplayRole role, DisplayLayer owner, double at, bool provisional) {
    const bool sl = role == DisplayRole::StopLoss;
    line.role = role;
    line.owner = owner;
    line.level = at;
    line.provisional = provisional;
    line.colour = sl ? protocol::kColourStopLoss : protocol::kColourTakeProfit;
    line.name = sl ? "sl" : "tp";
    format_position_label(out, instrument, line);
  };
  // An absent stop or target becomes 0, and format_position_label emits nothing for a level that
  // is not above 0.
  level(DisplayRole::StopLoss, DisplayLayer::Position, p.sl.value_or(0), false);
  level(DisplayRole::TakeProfit, DisplayLayer::Position, p.tp.value_or(0), false);
  if (state.pointer_legs.empty()) return;
  if (const auto sl = usable_leg(state.pointer_legs, p.ticket, true)) {
    level(DisplayRole::StopLoss, DisplayLayer::Editing, *sl, true);
  }
  if (const auto tp = usable_leg(state.pointer_legs, p.ticket, false)) {
    level(DisplayRole::TakeProfit, DisplayLayer::Editing, *tp, true);
  }
}

void pending_lines(const domain::VirtualPendingOrder& o, std::uint32_t digits,
                   std::vector<DisplayItem>& out) {
  out.push_back(
      item(DisplayRole::OrderEntry, DisplayLayer::Pending, o.ticket, o.trigger_price,
           is_buy(o.order_type) ? protocol::kColourBuyOrder : protocol::kColourPendingSell, false,
           kCodeFixedA, kCodeFixedB,
           fmt::format("#{} {} {} {:.2f}", o.ticket, side_upper(o.order_type), kind_upper(o.kind),
                       o.volume)));
  // Committed levels of a pending order are drawn only when above 0.
  if (const double sl = o.sl.value_or(0); sl > 0) {
    out.push_back(item(DisplayRole::StopLoss, DisplayLayer::Pending, o.ticket, sl,
                       protocol::kColourStopLoss, false, kCodeFixedA, kCodeFixedB,
                       fmt::format("sl {}", price_text(sl, digits))));
  }
  if (const double tp = o.tp.value_or(0); tp > 0) {
    out.push_back(item(DisplayRole::TakeProfit, DisplayLayer::Pending, o.ticket, tp,
                       protocol::kColourTakeProfit, false, kCodeFixedA, kCodeFixedB,
                       fmt::format("tp {}", price_text(tp, digits))));
  }
}

}  // namespace

void Fingerprint::f64(double v) {
  // The raw bit pattern is folded, so 0.0 and -0.0 give different values.
  u64(std::bit_cast<std::uint64_t>(v));
}

// ---- positions ----

std::uint64_t positions_fingerprint(const EngineFrame& frame) {
  Fingerprint f;
  // The count goes in first, so lists differing only in length do not fold alike; current_profit
  // is not folded, so a change in it alone leaves the value as it was.
  f.u64(frame.positions.size());
  for (const domain::VirtualPosition& p : frame.positions) {
    f.u64(p.ticket);
    f.i64(p.open_time_msc);
    f.f64(p.open_price);
    f.f64(p.sl.value_or(0));
    f.f64(p.tp.value_or(0));
    f.f64(p.volume);
    f.u64(static_cast<std::uint64_t>(p.pos_type));
  }
  if (!frame.committed_staging) {
    // The presence flag keeps "no staging" apart from a staging whose figures are all zero.
    f.u64(0);
  } else {
    const protocol::StagingState s = staging_state_of(frame);
    f.u64(1);
    f.u64(s.intent_id);
    f.f64(s.sl_price);
    f.f64(s.calculated_lots);
    f.f64(s.actual_risk_cash);
    f.f64(s.actual_risk_pct);
    f.f64(s.sizing_val);
    f.u64(s.order_type);
    f.u64(s.sizing_mode);
    f.u64(s.status);
  }
  f.u64(static_cast<std::uint32_t>(frame.modification_refusal_code));
  return f.value();
}

std::vector<protocol::PositionItem> position_items(const EngineFrame& frame) {
  std::vector<protocol::PositionItem> items;
  items.reserve(frame.positions.size());
  for (const domain::VirtualPosition& p : frame.positions) {
    items.push_back({.ticket = p.ticket,
                     .open_time_msc = p.open_time_msc,
                     .open_price = p.open_price,
                     .current_pnl = p.current_profit,
                     .sl = p.sl.value_or(0),
                     .tp = p.tp.value_or(0),
                     .volume = p.volume,
                     .pos_type = static_cast<std::uint32_t>(p.pos_type)});
  }
  return items;
}

protocol::StagingState staging_state_of(const EngineFrame& frame) {
  // Without a committed staging the state is value-initialised; otherwise it is marked armed.
  if (!frame.committed_staging) return {};
  const domain::CommittedStagingSnapshot& s = *frame.committed_staging;
  return {.intent_id = s.intent_id,
          .sl_price = s.sl_price,
          .calculated_lots = s.calculated_lots,
          .actual_risk_cash = s.actual_risk_cash,
          .actual_risk_pct = s.actual_risk_pct,
          .sizing_val = s.sizing_val,
          .order_type = static_cast<std::uint32_t>(s.order_type),
          .sizing_mode = static_cast<std::uint32_t>(s.sizing_mode),
          .status = s.is_min_lot_violation ? kSizingFlagMinLot
                    : s.is_margin_capped   ? kSizingFlagMarginCapped
                                           : 0,
          .is_armed = 1};
}

link::PositionsTransfer positions_assembly(const EngineFrame& frame, std::uint64_t session_id) {
  const auto items = position_items(frame);
  return protocol::build_positions_assembly(session_id, frame.domain_revision, items,
                                            staging_state_of(frame),
                                            frame.modification_refusal_code);
}

// ---- deals ----

DealsKey deals_key(const EngineFrame& frame) {
  const auto deals = frame.deals.items();
  // Empty history gives all zeros; otherwise the key is the count with the last deal's ticket and
  // close time, so appending a deal changes it.
  if (deals.empty()) return {0, 0, 0};
  return {static_cast<std::int64_t>(deals.size()), deals.back().ticket,
          deals.back().close_time_msc};
}

link::DealsList deal_rows(const EngineFrame& frame) {
  const auto deals = frame.deals.items();
  link::DealsList rows;
  rows.reserve(deals.size());
  for (const domain::VirtualDeal& d : deals) {
    rows.push_back(
        {.ticket = d.ticket,
         .position_ticket = d.position_ticket,
         .open_time_msc = d.open_time_msc,
         .close_time_msc = d.close_time_msc,
         .open_price = d.open_price,
         .close_price = d.close_price,
         .volume = d.volume,
         .profit = d.profit,
         .deal_type = static_cast<std::uint32_t>(d.deal_type),
         .close_reason = protocol::wire_close_reason(static_cast<std::uint32_t>(d.close_reason)),
         .symbol = d.symbol});
  }
  return rows;
}

// ---- display list ----

void format_position_label(std::vector<DisplayItem>& out,
                           const zelk::core::ConversionContext& instrument,
                           const PositionLevelLine& line) {
  // Also rejects NaN, since the comparison fails for it.
  if (!(line.level > 0)) return;
  std::string label = fmt::format("{} {}", line.name, price_text(line.level, line.digits));
  const double pip = symbol_point_size(instrument.symbol, instrument.digits, instrument.point);
  const double distance = std::fabs(line.level - line.open_price);
  // The money and pip suffix is added only when the pip size is usable and the distance finite;
  // otherwise the short label is kept.
  if (std::isfinite(pip) && pip > 0 && std::isfinite(distance)) {
    const double pips = distance / pip;
    // Profit of the position if it were closed at this level; an empty result counts as 0 money.
    const auto profit =
        zelk::core::position_profit(instrument, zelk::core::side_of(line.side), line.open_price,
                                    line.level, line.volume, line.close_price);
    const double money = profit ? std::fabs(*profit) : 0.0;
    if (std::isfinite(pips) && std::isfinite(money)) {
      const char sign = line.role == DisplayRole::StopLoss ? '-' : '+';
      std::string long_label =
          fmt::format("{} {}{} {}{}", label, sign, money_text(money), sign, pips_text(pips));
      // The long form must fit strictly under 32 bytes: "sl 1.23456 -$12.50 -15.0p" is 25 bytes
      // and is kept, while anything longer keeps only "sl 1.23456" rather than a cut label.
      if (long_label.size() < kDisplayLabelBytes) label = std::move(long_label);
    }
  }
  out.push_back(item(line.role, line.owner, line.ticket, line.level, line.colour, line.provisional,
                     line.provisional ? kCodeProvisionalA : kCodeFixedA,
                     line.provisional ? kCodeProvisionalB : kCodeFixedB, std::move(label)));
}

std::vector<DisplayItem> build_display_list(const EngineState& state) {
  // Lines are emitted in a fixed order: staged order first, then each position with its levels,
  // then the pending orders.
  const std::uint32_t digits = instrument_of(state).digits;
  std::vector<DisplayItem> out;
  const bool staged = state.staged_order.has_value();
  if (staged) staged_lines(state, digits, out);
  for (const domain::VirtualPosition& p : state.account.positions) {
    position_lines(state, p, digits, out);
  }
  for (const domain::VirtualPendingOrder& o : state.account.pending_orders) {
    // The order being modified is shown by the staged lines instead.
    if (staged && o.ticket == state.staged_order->target_ticket) continue;
    pending_lines(o, digits, out);
  }
  return out;
}

std::uint64_t display_list_fingerprint(std::span<const DisplayItem> items) {
  Fingerprint f;
  f.u64(items.size());
  // One encode buffer is reused for every item; each encode overwrites it fully before its tail is
  // folded.
  std::array<std::uint8_t, protocol::kDisplayItemSize> bytes{};
  for (const DisplayItem& i : items) {
    f.u64(i.key);
    f.f64(i.price);
    f.u64(i.color);
    f.u64(i.style);
    f.u64(i.width);
    f.u64(i.editable);
    protocol::encode(i, bytes);
    f.bytes(std::span(bytes).subspan(25));  // 7 reserved bytes and the 32 label bytes
  }
  return f.value();
}

link::DisplayListTransfer display_list_frames(std::span<const DisplayItem> items,
                                              std::uint64_t session_id, std::uint64_t revision) {
  return protocol::build_display_list_assembly(session_id, revision, items);
}

// ---- calendar ----

CalendarSelection select_calendar_items(std::span<const domain::ChartCalendarEvent> window,
                                        std::int64_t clock_msc) {
  const std::size_t n = window.size();
  // When all rows fit, they are all taken. Otherwise the window must be sorted by time, since
  // partition_point needs every past row before every upcoming one.
  if (n <= kCalendarSlots) return {0, n};
  // Rows at or before the clock lie before `split`, upcoming rows from it on.
  const auto split = static_cast<std::size_t>(
      std::partition_point(window.begin(), window.end(),
                           [clock_msc](const auto& r) { return r.time_msc <= clock_msc; }) -
      window.begin());
  // Alternating sides, one row at a time, so that each side keeps its nearest rows; a side that
  // runs out leaves its turns to the other.
  std::size_t first = split;
  std::size_t last = split;
  bool upcoming_turn = true;
  // Ends because n exceeds the slot count. If there were 4 slots, 10 rows and split 9: last goes
  // to 10, first to 8, then, with no upcoming row left, first to 7 and 6, giving rows 6 to 9.
  while (last - first < kCalendarSlots) {
    // The upcoming side moves on its turns while rows remain, and on every turn once no past row
    // is left.
    if ((upcoming_turn && last < n) || first == 0) {
      ++last;
    } else {
      --first;
    }
    upcoming_turn = !upcoming_turn;
  }
  return {first, last};
}

protocol::CalendarSnapshot calendar_snapshot(std::span<const domain::ChartCalendarEvent> window,
                                             std::int64_t clock_msc, std::uint64_t session_id,
                                             std::uint64_t revision) {
  const CalendarSelection chosen = select_calendar_items(window, clock_msc);
  protocol::CalendarSnapshot snapshot;
  snapshot.session_id = session_id;
  snapshot.revision = revision;
  // The selection is half-open, first included and last excluded.
  snapshot.items.reserve(chosen.last - chosen.first);
  for (std::size_t i = chosen.first; i < chosen.last; ++i) {
    const domain::ChartCalendarEvent& row = window[i];
    snapshot.items.push_back(
        {.time_msc = row.time_msc,
         .impact = row.impact,
         .color_rgba = row.color_rgba,
         .label = std::string(protocol::cut_utf8(row.label, protocol::kCalendarLabelMaxBytes))});
  }
  // The count is taken from the items actually pushed, so it always matches them.
  snapshot.count = static_cast<std::uint32_t>(snapshot.items.size());
  return snapshot;
}

}  // namespace velmora::engine
