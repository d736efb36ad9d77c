#pragma once
// The two lists that travel in chunks: the open positions with the staged order (kinds 38, 39,
// 40) and the chart display list (kinds 41, 42, 43). A transfer is a begin frame, one chunk
// frame per run of at most 32 items and a commit frame; the program builds it here and queues
// it whole, the terminal's receiver below builds the new list aside and makes it visible only
// at a commit that proves every chunk arrived in order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire.hpp"

namespace velmora::protocol {

struct PositionItem {
  std::uint64_t ticket = 0;  // never 0
  std::int64_t open_time_msc = 0;
  double open_price = 0;
  double current_pnl = 0;
  double sl = 0;  // 0 when none
  double tp = 0;  // 0 when none
  double volume = 0;
  std::uint32_t pos_type = 0;  // 0 buy, 1 sell
  bool operator==(const PositionItem&) const = default;
};

// The staged order; all zero when nothing is staged.
struct StagingState {
  std::uint64_t intent_id = 0;
  double sl_price = 0;
  double calculated_lots = 0;
  double actual_risk_cash = 0;
  double actual_risk_pct = 0;
  double min_lot_risk_cash = 0;  // always 0
  double target_risk_cash = 0;   // always 0
  double sizing_val = 0;
  std::uint32_t order_type = 0;   // 0 buy, 1 sell
  std::uint32_t sizing_mode = 0;  // 0 lots, 1 percent, 2 cash
  std::uint32_t status = 0;       // 2 below the minimum lot, else 1 capped by margin, else 0
  std::uint32_t is_armed = 0;     // 1 while staged
  bool operator==(const StagingState&) const = default;
};

// A chart line. The key packs role (bits 60..63), layer (56..59) and object id (0..55).
struct DisplayItem {
  std::uint64_t key = 0;  // never 0
  double price = 0;
  std::uint32_t color = 0;  // 0x00BBGGRR
  std::uint16_t style = 0;  // 0 solid, 2 dotted, 3 dash-dot
  std::uint16_t width = 1;  // 1 or 2
  std::uint8_t editable = 0;
  std::string label;  // at most 32 bytes travel
  bool operator==(const DisplayItem&) const = default;
};

enum class DisplayRole : std::uint8_t {
  PositionEntry = 1,
  StopLoss = 2,
  TakeProfit = 3,
  OrderEntry = 4
};
enum class DisplayLayer : std::uint8_t { Staged = 1, Position = 2, Pending = 3, Editing = 4 };

constexpr std::uint64_t kDisplayObjectMask = (std::uint64_t{1} << 56) - 1;

constexpr std::uint64_t display_key(DisplayRole role, DisplayLayer layer, std::uint64_t object_id) {
  return std::uint64_t{static_cast<std::uint8_t>(role)} << 60 |
         std::uint64_t{static_cast<std::uint8_t>(layer)} << 56 | (object_id & kDisplayObjectMask);
}
constexpr std::uint8_t display_key_role(std::uint64_t key) {
  return key >> 60;
}
constexpr std::uint8_t display_key_layer(std::uint64_t key) {
  return (key >> 56) & 0xF;
}
constexpr std::uint64_t display_key_object(std::uint64_t key) {
  return key & kDisplayObjectMask;
}

// Colours, styles and widths of the line classes the engine draws.
inline constexpr std::uint32_t kColourStopLoss = 0x3C3CDC;
inline constexpr std::uint32_t kColourTakeProfit = 0x64A02E;
inline constexpr std::uint32_t kColourPositionEntry = 0x228B22;
inline constexpr std::uint32_t kColourStagedSellTrigger = 0x148CFF;
inline constexpr std::uint32_t kColourBuyOrder = 0xE6A029;
inline constexpr std::uint32_t kColourPendingSell = 0x3C3CDC;
inline constexpr std::uint16_t kStyleSolid = 0;
inline constexpr std::uint16_t kStyleDotted = 2;
inline constexpr std::uint16_t kStyleDashDot = 3;

// One frame of a transfer: its kind and its payload (2,160 bytes for positions, 2,080 for the
// display list).
template <std::size_t N>
struct ListFrame {
  FrameKind kind{};
  std::array<std::uint8_t, N> body{};
  bool operator==(const ListFrame&) const = default;
};
using PositionsFrame = ListFrame<kPositionsFrameSize>;
using DisplayListFrame = ListFrame<kDisplayListFrameSize>;

// The header fields every list frame carries (offsets 0 to 31).
struct ListFrameHead {
  std::uint64_t session_id = 0;
  std::uint64_t revision = 0;
  std::uint32_t total_count = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t chunk_count = 0;
  std::uint32_t refusal_code = 0;  // positions begin only
  bool operator==(const ListFrameHead&) const = default;
};
ListFrameHead read_list_head(std::span<const std::uint8_t> body);

void encode(const PositionItem& r, std::span<std::uint8_t, kPositionItemSize> out);
void encode(const StagingState& r, std::span<std::uint8_t, kStagingStateSize> out);
void encode(const DisplayItem& r, std::span<std::uint8_t, kDisplayItemSize> out);
PositionItem decode_position_item(std::span<const std::uint8_t, kPositionItemSize> in);
StagingState decode_staging_state(std::span<const std::uint8_t, kStagingStateSize> in);
DisplayItem decode_display_item(std::span<const std::uint8_t, kDisplayItemSize> in);

// The frames of one positions transfer: begin (with the refusal code and the staged order),
// ceil(n / 32) chunks, commit.
std::vector<PositionsFrame> build_positions_assembly(std::uint64_t session_id,
                                                     std::uint64_t revision,
                                                     std::span<const PositionItem> items,
                                                     const StagingState& staging,
                                                     std::int32_t refusal_code);

// The same cut for the display list.
std::vector<DisplayListFrame> build_display_list_assembly(std::uint64_t session_id,
                                                          std::uint64_t revision,
                                                          std::span<const DisplayItem> items);

// ---- receiving (the terminal's side) ----

// What a frame did to a receiver.
enum class ListApply {
  Dropped,    // more than 32 items claimed: never applied
  Ignored,    // not for an assembly in progress (or a begin of a lower pair)
  Started,    // begin accepted
  Appended,   // chunk accepted
  Committed,  // the new list is in force
  Abandoned,  // the assembly in progress is given up; the committed list stays
};

// One list's receiver state. Items are kept as the raw 64-byte records they travelled as.
// Not synchronised: the caller holds the list's lock.
class ListReceiver {
 public:
  using Item = std::array<std::uint8_t, 64>;

  enum class List { Positions, DisplayList };
  explicit ListReceiver(List list) : list_(list) {}

  // Applies one frame of this list's kinds (a frame of another kind is Ignored). `body` must be
  // the kind's whole payload.
  ListApply apply(FrameKind kind, std::span<const std::uint8_t> body);

  bool active() const { return active_; }
  bool has_committed() const { return committed_.has_value(); }
  // Session and revision of the committed list; 0 and 0 before the first commit.
  std::uint64_t committed_session() const { return committed_ ? committed_->session_id : 0; }
  std::uint64_t committed_revision() const { return committed_ ? committed_->revision : 0; }
  std::span<const Item> committed_items() const;
  // The committed staged order (positions); all zero before the first commit.
  const std::array<std::uint8_t, kStagingStateSize>& committed_staging() const;
  // Staged items of the assembly in progress.
  std::size_t staged_count() const { return staged_.size(); }
  std::size_t staged_capacity() const { return staged_.capacity(); }

 private:
  struct Committed {
    std::uint64_t session_id = 0;
    std::uint64_t revision = 0;
    std::vector<Item> items;
    std::array<std::uint8_t, kStagingStateSize> staging{};
  };

  void abandon();
  bool item_ok(const std::uint8_t* item) const;

  List list_;
  bool active_ = false;
  ListFrameHead head_{};
  std::uint32_t next_chunk_ = 0;
  std::vector<Item> staged_;
  std::array<std::uint8_t, kStagingStateSize> pending_staging_{};
  std::optional<Committed> committed_;
};

}  // namespace velmora::protocol
