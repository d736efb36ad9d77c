/*
 * Builds and receives chunked list transfers. Sending goes through cut_list, which lays out a
 * begin frame, one chunk frame per run of up to kListChunkItems 64-byte item records and a commit
 * frame, each opening with the same 32-byte head; the positions builder then adds the refusal code
 * and the staged order to its begin frame. The encode and decode pairs fix each record's byte
 * offsets, and item_ok reuses the decoders to vet incoming items. ListReceiver::apply moves one
 * receiver through begin, chunks and commit, building items aside and replacing the committed list
 * only at a commit whose counts agree; any mismatch drops the staged items but keeps the committed
 * list.
 */
#include "protocol/assembly.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::protocol {

namespace {

// In a positions frame the items follow the 32-byte head and the 80-byte staged order (32 + 80 =
// 112). Display items follow the head directly.
constexpr std::size_t kPositionsItemsAt = 112;
constexpr std::size_t kPositionsStagingAt = 32;
constexpr std::size_t kDisplayItemsAt = 32;

// Writes the 32-byte head only; it relies on ListFrame's body being zero-initialised, so nothing
// else needs clearing.
template <std::size_t N>
void write_head(std::span<std::uint8_t, N> body, const ListFrameHead& head) {
  // Only the head is written here; the rest of the body is already zero.
  std::uint8_t* p = body.data();
  le::put_u64(p + 0, head.session_id);
  le::put_u64(p + 8, head.revision);
  le::put_u32(p + 16, head.total_count);
  le::put_u32(p + 20, head.chunk_index);
  le::put_u32(p + 24, head.chunk_count);
  le::put_u32(p + 28, head.refusal_code);
}

// Begin, the chunks (each filled by `put_item(slot, item)`), commit.
template <std::size_t N, class Item, class PutItem>
std::vector<ListFrame<N>> cut_list(FrameKind begin_kind, std::uint64_t session_id,
                                   std::uint64_t revision, std::span<const Item> items,
                                   std::size_t items_at, PutItem put_item) {
  const auto total = static_cast<std::uint32_t>(items.size());
  // Rounds up. For example, 70 items give 3 chunks of 32, 32 and 6 items and 5 frames in all. No
  // items give 0 chunks, so only begin and commit are sent.
  const std::size_t chunks = (items.size() + kListChunkItems - 1) / kListChunkItems;
  std::vector<ListFrame<N>> frames(chunks + 2);
  // The begin, chunk and commit kinds of a list must be three consecutive FrameKind values: step
  // 0, 1 or 2 is added to the begin kind.
  const auto kind_at = [begin_kind](int step) {
    return static_cast<FrameKind>(static_cast<std::uint16_t>(begin_kind) + step);
  };
  frames.front().kind = kind_at(0);
  // Begin and commit heads carry chunk_index, chunk_count and refusal_code as 0; only chunk heads
  // set the index and count.
  write_head(std::span<std::uint8_t, N>(frames.front().body), {session_id, revision, total});
  for (std::size_t c = 0; c < chunks; ++c) {
    ListFrame<N>& frame = frames[1 + c];
    frame.kind = kind_at(1);
    const auto run = items.subspan(c * kListChunkItems,
                                   std::min(kListChunkItems, items.size() - c * kListChunkItems));
    write_head(std::span<std::uint8_t, N>(frame.body),
               {session_id, revision, total, static_cast<std::uint32_t>(c),
                static_cast<std::uint32_t>(run.size())});
    for (std::size_t i = 0; i < run.size(); ++i) {
      put_item(frame.body.data() + items_at + i * 64, run[i]);
    }
  }
  frames.back().kind = kind_at(2);
  write_head(std::span<std::uint8_t, N>(frames.back().body), {session_id, revision, total});
  return frames;
}

// Orders (session, revision) pairs lexicographically: the session decides, and the revision only
// breaks a tie. Equal pairs are not lower.
bool pair_lower(std::uint64_t session, std::uint64_t revision, std::uint64_t than_session,
                std::uint64_t than_revision) {
  return session != than_session ? session < than_session : revision < than_revision;
}

}  // namespace

ListFrameHead read_list_head(std::span<const std::uint8_t> body) {
  // A body shorter than the head reads as an all-zero head.
  if (body.size() < 32) return {};
  const std::uint8_t* p = body.data();
  return {le::get_u64(p),      le::get_u64(p + 8),  le::get_u32(p + 16),
          le::get_u32(p + 20), le::get_u32(p + 24), le::get_u32(p + 28)};
}

void encode(const PositionItem& r, std::span<std::uint8_t, kPositionItemSize> out) {
  FieldWriter<kPositionItemSize> w(out);
  w.u64<0>(r.ticket);
  w.i64<8>(r.open_time_msc);
  w.f64<16>(r.open_price);
  w.f64<24>(r.current_pnl);
  w.f64<32>(r.sl);
  w.f64<40>(r.tp);
  w.f64<48>(r.volume);
  w.u32<56>(r.pos_type);
  // Bytes 60 to 63 are written as zero; decode_position_item does not read them.
  w.u32<60>(0);
}

PositionItem decode_position_item(std::span<const std::uint8_t, kPositionItemSize> in) {
  FieldReader<kPositionItemSize> r(in);
  return {r.u64<0>(),  r.i64<8>(),  r.f64<16>(), r.f64<24>(),
          r.f64<32>(), r.f64<40>(), r.f64<48>(), r.u32<56>()};
}

void encode(const StagingState& r, std::span<std::uint8_t, kStagingStateSize> out) {
  FieldWriter<kStagingStateSize> w(out);
  w.u64<0>(r.intent_id);
  w.f64<8>(r.sl_price);
  w.f64<16>(r.calculated_lots);
  w.f64<24>(r.actual_risk_cash);
  w.f64<32>(r.actual_risk_pct);
  w.f64<40>(r.min_lot_risk_cash);
  w.f64<48>(r.target_risk_cash);
  w.f64<56>(r.sizing_val);
  w.u32<64>(r.order_type);
  w.u32<68>(r.sizing_mode);
  w.u32<72>(r.status);
  w.u32<76>(r.is_armed);
}

StagingState decode_staging_state(std::span<const std::uint8_t, kStagingStateSize> in) {
  FieldReader<kStagingStateSize> r(in);
  return {r.u64<0>(),  r.f64<8>(),  r.f64<16>(), r.f64<24>(), r.f64<32>(), r.f64<40>(),
          r.f64<48>(), r.f64<56>(), r.u32<64>(), r.u32<68>(), r.u32<72>(), r.u32<76>()};
}

void encode(const DisplayItem& r, std::span<std::uint8_t, kDisplayItemSize> out) {
  FieldWriter<kDisplayItemSize> w(out);
  w.u64<0>(r.key);
  w.f64<8>(r.price);
  w.u32<16>(r.color);
  w.u16<20>(r.style);
  w.u16<22>(r.width);
  w.u8<24>(r.editable);
  w.text<32, 32>(r.label);
}

DisplayItem decode_display_item(std::span<const std::uint8_t, kDisplayItemSize> in) {
  FieldReader<kDisplayItemSize> r(in);
  return {r.u64<0>(),  r.f64<8>(), r.u32<16>(),     r.u16<20>(),
          r.u16<22>(), r.u8<24>(), r.text<32, 32>()};
}

std::vector<PositionsFrame> build_positions_assembly(std::uint64_t session_id,
                                                     std::uint64_t revision,
                                                     std::span<const PositionItem> items,
                                                     const StagingState& staging,
                                                     std::int32_t refusal_code) {
  auto frames = cut_list<kPositionsFrameSize>(
      FrameKind::PositionsBegin, session_id, revision, items, kPositionsItemsAt,
      [](std::uint8_t* slot, const PositionItem& item) {
        encode(item, std::span<std::uint8_t, kPositionItemSize>(slot, kPositionItemSize));
      });
  std::uint8_t* begin = frames.front().body.data();
  // Overwrites the zero that cut_list left in the begin head. A negative code travels as its
  // 32-bit pattern, so -1 becomes 0xFFFFFFFF. Chunk and commit frames keep 0.
  le::put_u32(begin + 28, static_cast<std::uint32_t>(refusal_code));
  encode(staging, std::span<std::uint8_t, kStagingStateSize>(begin + kPositionsStagingAt,
                                                             kStagingStateSize));
  return frames;
}

std::vector<DisplayListFrame> build_display_list_assembly(std::uint64_t session_id,
                                                          std::uint64_t revision,
                                                          std::span<const DisplayItem> items) {
  return cut_list<kDisplayListFrameSize>(
      FrameKind::DisplayListBegin, session_id, revision, items, kDisplayItemsAt,
      [](std::uint8_t* slot, const DisplayItem& item) {
        encode(item, std::span<std::uint8_t, kDisplayItemSize>(slot, kDisplayItemSize));
      });
}

// ---- receiving ----

std::span<const ListReceiver::Item> ListReceiver::committed_items() const {
  if (!committed_) return {};
  return committed_->items;
}

const std::array<std::uint8_t, kStagingStateSize>& ListReceiver::committed_staging() const {
  // Gives callers a reference that stays valid before the first commit, when there is no committed
  // staging to point at.
  static const std::array<std::uint8_t, kStagingStateSize> zero{};
  return committed_ ? committed_->staging : zero;
}

// Only the assembly in progress is dropped; committed_ is untouched. Session and revision stay in
// head_, but active_ is false, so later chunks and commits are Ignored until a new begin arrives.
void ListReceiver::abandon() {
  active_ = false;
  head_.total_count = 0;
  next_chunk_ = 0;
  staged_.clear();
}

// Positions need a nonzero ticket and finite open price, sl, tp and volume; current_pnl is not
// checked. Display items need a nonzero key and a finite price.
bool ListReceiver::item_ok(const std::uint8_t* item) const {
  if (list_ == List::Positions) {
    const PositionItem p =
        decode_position_item(std::span<const std::uint8_t, kPositionItemSize>(item, 64));
    return p.ticket != 0 && std::isfinite(p.open_price) && std::isfinite(p.sl) &&
           std::isfinite(p.tp) && std::isfinite(p.volume);
  }
  const DisplayItem d =
      decode_display_item(std::span<const std::uint8_t, kDisplayItemSize>(item, 64));
  return d.key != 0 && std::isfinite(d.price);
}

ListApply ListReceiver::apply(FrameKind kind, std::span<const std::uint8_t> body) {
  const bool positions = list_ == List::Positions;
  const auto first = static_cast<std::uint16_t>(positions ? FrameKind::PositionsBegin
                                                          : FrameKind::DisplayListBegin);
  const auto raw = static_cast<std::uint16_t>(kind);
  const std::size_t size = positions ? kPositionsFrameSize : kDisplayListFrameSize;
  // A kind outside this list's three, or a body that is not exactly the frame size, leaves all
  // state unchanged.
  if (raw < first || raw > first + 2 || body.size() != size) return ListApply::Ignored;
  const ListFrameHead head = read_list_head(body);
  // This check runs before the switch, so even a begin or commit head claiming more than
  // kListChunkItems items is Dropped without touching the assembly.
  if (head.chunk_count > kListChunkItems) return ListApply::Dropped;
  const bool same_transfer = head.session_id == head_.session_id &&
                             head.revision == head_.revision &&
                             head.total_count == head_.total_count;

  switch (raw - first) {
    case 0: {  // begin
      // A begin whose pair is equal to or above the committed one restarts any assembly in
      // progress; only a strictly lower pair is refused, and it also ends that assembly.
      if (committed_ && pair_lower(head.session_id, head.revision, committed_->session_id,
                                   committed_->revision)) {
        abandon();
        return ListApply::Ignored;
      }
      active_ = true;
      head_ = head;
      next_chunk_ = 0;
      staged_.clear();
      // The count is the peer's word: room for one chunk now, the rest as chunks arrive, so a
      // huge claim costs nothing until items really come.
      staged_.reserve(std::min<std::size_t>(head.total_count, kListChunkItems));
      // The staged order is held aside until commit; a later begin overwrites it. The refusal code
      // at offset 28 is not kept.
      if (positions) {
        std::memcpy(pending_staging_.data(), body.data() + kPositionsStagingAt, kStagingStateSize);
      }
      return ListApply::Started;
    }
    case 1: {  // chunk
      if (!active_) return ListApply::Ignored;
      // Chunk sizes need not be exactly kListChunkItems: with a total of 40, chunks of 20 and 20
      // still commit. Staging 32 and then 10 gives 42 > 40 and abandons.
      if (!same_transfer || head.chunk_index != next_chunk_ ||
          staged_.size() + head.chunk_count > head_.total_count) {
        abandon();
        return ListApply::Abandoned;
      }
      const std::uint8_t* items = body.data() + (positions ? kPositionsItemsAt : kDisplayItemsAt);
      // The whole chunk is vetted before any item is appended, so a bad item never leaves part of
      // a chunk staged.
      for (std::uint32_t i = 0; i < head.chunk_count; ++i) {
        if (!item_ok(items + i * 64)) {
          abandon();
          return ListApply::Abandoned;
        }
      }
      for (std::uint32_t i = 0; i < head.chunk_count; ++i) {
        Item& item = staged_.emplace_back();
        std::memcpy(item.data(), items + i * 64, 64);
      }
      ++next_chunk_;
      return ListApply::Appended;
    }
    default: {  // commit
      if (!active_) return ListApply::Ignored;
      // Computed in 64 bits because a total near UINT32_MAX plus 31 would wrap in 32 bits. The
      // commit also needs staged_.size() to equal the total, so uneven chunks still have to add up
      // exactly.
      const std::uint64_t chunks =
          (std::uint64_t{head_.total_count} + kListChunkItems - 1) / kListChunkItems;
      if (!same_transfer || next_chunk_ != chunks || staged_.size() != head_.total_count) {
        abandon();
        return ListApply::Abandoned;
      }
      Committed c{head_.session_id, head_.revision, std::move(staged_), pending_staging_};
      committed_ = std::move(c);
      // Assigning a fresh vector puts the moved-from staged_ back in a known empty state before
      // the next begin.
      staged_ = {};
      active_ = false;
      head_.total_count = 0;
      next_chunk_ = 0;
      return ListApply::Committed;
    }
  }
}

}  // namespace velmora::protocol
