/*
 * Routes each incoming frame to the structure its kind belongs to, and serves the reads the
 * exports make. `file` dispatches by kind. Fixed-size records go onto bounded queues. A deals or
 * calendar snapshot replaces its table only when its (session, revision) pair is strictly newer.
 * Positions and display-list frames go to their `ListReceiver`. Every read or write runs inside
 * `Guarded::with`, under that structure's own lock, and a throw there leaves the structure broken.
 * Readers copy a record out under the lock and write it into the caller's span only after the lock
 * is released.
 */
#include "inbound.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/records.hpp"

namespace velmora::ipc {

namespace proto = velmora::protocol;
using proto::FrameKind;

namespace {

// Byte offsets in the payload where the first row or item starts, after the snapshot head. Row i
// sits at this offset plus i times the row size. For example, calendar item 2 starts at 24 + 2 *
// kCalendarItemSize, right after the session, revision and count words at 0, 8 and 16.
constexpr std::size_t kDealsRowsAt = 16;
constexpr std::size_t kCalendarItemsAt = 24;

template <std::size_t N>
bool pop_into(Guarded<RecordQueue<N>>& queue, std::span<std::uint8_t, N> out) {
  // Copied out under the lock, handed to the caller after it.
  const auto record = queue.with([](RecordQueue<N>& q) { return q.pop(); });
  // `record` is an optional inside an optional. The outer one is empty when the queue is broken or
  // the pop threw, and the inner one is empty when the queue held nothing. Both cases read as
  // false and leave `out` untouched.
  if (!record || !*record) return false;
  std::memcpy(out.data(), (*record)->data(), N);
  return true;
}

template <std::size_t N>
void push_into(Guarded<RecordQueue<N>>& queue, std::span<const std::uint8_t> payload) {
  // A payload of any other size is dropped without a trace. `RecordQueue::push` copies exactly N
  // bytes from the payload's start, so this test is what keeps it within a shorter payload.
  if (payload.size() != N) return;
  queue.with([payload](RecordQueue<N>& q) {
    q.push(payload);
    return true;
  });
}

// Snapshot pairs order unsigned, session first; only a strictly newer pair replaces a table.
bool newer(std::uint64_t session, std::uint64_t revision, std::uint64_t than_session,
           std::uint64_t than_revision) {
  // The session compares first. For example, (2, 1) replaces (1, 900), while (1, 5) does not
  // replace (1, 5), so a repeated snapshot changes nothing.
  return session > than_session || (session == than_session && revision > than_revision);
}

template <std::size_t N>
bool item_of(Guarded<proto::ListReceiver>& list, std::uint32_t index,
             std::span<std::uint8_t, N> out) {
  const auto item =
      list.with([index](proto::ListReceiver& r) -> std::optional<proto::ListReceiver::Item> {
        // The index is checked against the committed items under the same lock that reads them, so
        // a list swapped in between calls cannot be indexed out of range. The copy into `out`
        // happens after the lock is released.
        const auto items = r.committed_items();
        if (index >= items.size()) return std::nullopt;
        return items[index];
      });
  if (!item || !*item) return false;
  std::memcpy(out.data(), (*item)->data(), N);
  return true;
}

std::uint32_t count_of(Guarded<proto::ListReceiver>& list) {
  // A broken list reads as 0 items, exactly like an empty one. The same holds for its revision (0)
  // and active state (false) below.
  return list
      .with([](proto::ListReceiver& r) {
        return static_cast<std::uint32_t>(r.committed_items().size());
      })
      .value_or(0);
}

std::uint64_t revision_of(Guarded<proto::ListReceiver>& list) {
  return list.with([](proto::ListReceiver& r) { return r.committed_revision(); }).value_or(0);
}

bool active_of(Guarded<proto::ListReceiver>& list) {
  return list.with([](proto::ListReceiver& r) { return r.active(); }).value_or(false);
}

void apply_list_frame(Guarded<proto::ListReceiver>& list, FrameKind begin, FrameKind kind,
                      std::span<const std::uint8_t> payload) {
  // Only a begin frame's head is measured. Chunk and commit frames always pass on to the receiver,
  // which decides for itself what to do with them.
  if (kind == begin && proto::read_list_head(payload).total_count > Inbound::kMaxListItems) {
    return;  // not a transfer the library takes: its chunks then find no assembly of theirs
  }
  // The result of `apply` is discarded. A throw inside it marks this list broken through
  // `Guarded`, after which it takes no more frames.
  list.with([&](proto::ListReceiver& r) { return r.apply(kind, payload); });
}

}  // namespace

std::optional<DealsTable> decode_deals_snapshot(std::span<const std::uint8_t> payload) {
  // A payload that is not exactly kDealsSnapshotSize bytes is not a snapshot, and the caller drops
  // it.
  if (payload.size() != proto::kDealsSnapshotSize) return std::nullopt;
  const proto::DealsSnapshotHead head = proto::decode_deals_head(
      std::span<const std::uint8_t, proto::kDealsSnapshotSize>(payload.data(), payload.size()));
  DealsTable table{head.session_id, head.revision, {}};
  // The count is capped at the 256 rows a frame holds, so this never sizes memory by the
  // peer's word.
  table.rows.resize(head.count);
  // Row i is copied from offset 16 + i * kDealRowSize. For example, row 1 starts at 16 +
  // kDealRowSize.
  for (std::size_t i = 0; i < head.count; ++i) {
    std::memcpy(table.rows[i].data(), payload.data() + kDealsRowsAt + i * proto::kDealRowSize,
                proto::kDealRowSize);
  }
  return table;
}

// Only the kinds listed get a payload read from the stream, with the size taken from
// `fixed_payload_size`. For any other kind this returns none, and `read_next_frame` reports it as
// skipped after reading its header alone.
std::optional<std::size_t> inbound_payload_size(std::uint16_t kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::PipeCommand:
    case FrameKind::LaunchRequest:
    case FrameKind::ExportRequest:
    case FrameKind::DirectivePurge:
    case FrameKind::DealsSnapshot:
    case FrameKind::CalendarSnapshot:
    case FrameKind::PositionsBegin:
    case FrameKind::PositionsChunk:
    case FrameKind::PositionsCommit:
    case FrameKind::DisplayListBegin:
    case FrameKind::DisplayListChunk:
    case FrameKind::DisplayListCommit:
    case FrameKind::SymbolSpecMessage:
      return proto::fixed_payload_size(kind);
    default:
      return std::nullopt;
  }
}

// The command queue keeps the newest 4096 records. Each of the four request queues keeps the
// newest 256.
Inbound::Inbound()
    : commands_(kCommandQueueCapacity),
      launch_requests_(kRequestQueueCapacity),
      export_requests_(kRequestQueueCapacity),
      purges_(kRequestQueueCapacity),
      symbol_specs_(kRequestQueueCapacity),
      positions_(proto::ListReceiver::List::Positions),
      display_list_(proto::ListReceiver::List::DisplayList) {}

// Everything that can throw in here is caught, either by `Guarded` or by the catch below. The
// reader thread calling this therefore never sees an exception.
void Inbound::file(FrameKind kind, std::span<const std::uint8_t> payload) {
  try {
    switch (kind) {
      case FrameKind::PipeCommand:
        push_into(commands_, payload);
        return;
      case FrameKind::LaunchRequest:
        push_into(launch_requests_, payload);
        return;
      case FrameKind::ExportRequest:
        push_into(export_requests_, payload);
        return;
      case FrameKind::DirectivePurge:
        push_into(purges_, payload);
        return;
      case FrameKind::SymbolSpecMessage:
        push_into(symbol_specs_, payload);
        return;
      case FrameKind::DealsSnapshot: {
        // Decoded outside the lock; the lock covers only the exchange.
        std::optional<DealsTable> candidate = decode_deals_snapshot(payload);
        if (!candidate) return;
        // The candidate is moved in only when there is no table yet or the candidate is strictly
        // newer. An older or equal snapshot is simply dropped. The `true` exists only to give
        // `with` a result type.
        deals_.with([&candidate](std::optional<DealsTable>& table) {
          if (!table || newer(candidate->session_id, candidate->revision, table->session_id,
                              table->revision)) {
            table = std::move(candidate);
          }
          return true;
        });
        return;
      }
      case FrameKind::CalendarSnapshot: {
        // The calendar frame is read by hand. The session sits at offset 0, the revision at 8, and
        // the raw count at 16. All kCalendarSnapshotItems item slots are copied whatever the count
        // says; the count is clamped only when it is read.
        if (payload.size() != proto::kCalendarSnapshotSize) return;
        CalendarTable candidate;
        candidate.session_id = proto::le::get_u64(payload.data());
        candidate.revision = proto::le::get_u64(payload.data() + 8);
        candidate.count = proto::le::get_u64(payload.data() + 16);
        for (std::size_t i = 0; i < candidate.items.size(); ++i) {
          std::memcpy(candidate.items[i].data(),
                      payload.data() + kCalendarItemsAt + i * proto::kCalendarItemSize,
                      proto::kCalendarItemSize);
        }
        calendar_.with([&candidate](std::optional<CalendarTable>& table) {
          if (!table ||
              newer(candidate.session_id, candidate.revision, table->session_id, table->revision)) {
            table = candidate;
          }
          return true;
        });
        return;
      }
      case FrameKind::PositionsBegin:
      case FrameKind::PositionsChunk:
      case FrameKind::PositionsCommit:
        apply_positions_frame(kind, payload);
        return;
      case FrameKind::DisplayListBegin:
      case FrameKind::DisplayListChunk:
      case FrameKind::DisplayListCommit:
        apply_display_list_frame(kind, payload);
        return;
      // Kinds without a case here are ignored. Nothing is queued for them and no structure
      // changes.
      default:
        return;
    }
  } catch (...) {
    // A candidate that could not be built outside any lock: the frame is lost, nothing broke.
  }
}

void Inbound::apply_positions_frame(FrameKind kind, std::span<const std::uint8_t> payload) {
  apply_list_frame(positions_, FrameKind::PositionsBegin, kind, payload);
}

void Inbound::apply_display_list_frame(FrameKind kind, std::span<const std::uint8_t> payload) {
  apply_list_frame(display_list_, FrameKind::DisplayListBegin, kind, payload);
}

// Only the five record queues are emptied. The deals and calendar tables and both list receivers
// keep their last state, and each queue is locked on its own.
void Inbound::clear_queues() {
  const auto clear = [](auto& queue) {
    queue.with([](auto& q) {
      q.clear();
      return true;
    });
  };
  clear(commands_);
  clear(launch_requests_);
  clear(export_requests_);
  clear(symbol_specs_);
  clear(purges_);
}

bool Inbound::poll_command(std::span<std::uint8_t, proto::kPipeCommandSize> out) {
  return pop_into(commands_, out);
}
bool Inbound::poll_launch_request(std::span<std::uint8_t, proto::kLaunchRequestSize> out) {
  return pop_into(launch_requests_, out);
}
bool Inbound::poll_export_request(std::span<std::uint8_t, proto::kExportRequestSize> out) {
  return pop_into(export_requests_, out);
}
bool Inbound::poll_directive_purge(std::span<std::uint8_t, proto::kDirectivePurgeSize> out) {
  return pop_into(purges_, out);
}
bool Inbound::poll_symbol_spec(std::span<std::uint8_t, proto::kSymbolSpecSize> out) {
  return pop_into(symbol_specs_, out);
}

std::uint32_t Inbound::deals_count() {
  return deals_
      .with([](std::optional<DealsTable>& t) {
        // The count is 0 both before any snapshot arrives and when the table is broken.
        return t ? static_cast<std::uint32_t>(t->rows.size()) : 0u;
      })
      .value_or(0);
}

bool Inbound::deal_item(std::uint32_t index, std::span<std::uint8_t, proto::kDealRowSize> out) {
  const auto row = deals_.with(
      [index](std::optional<DealsTable>& t) -> std::optional<Record<proto::kDealRowSize>> {
        // An index at or past the row count, or an empty table, yields none, and `deal_item`
        // returns false.
        if (!t || index >= t->rows.size()) return std::nullopt;
        return t->rows[index];
      });
  if (!row || !*row) return false;
  std::memcpy(out.data(), (*row)->data(), out.size());
  return true;
}

std::uint64_t Inbound::deals_revision() {
  return deals_.with([](std::optional<DealsTable>& t) { return t ? t->revision : 0; }).value_or(0);
}

std::uint64_t Inbound::deals_session_id() {
  return deals_.with([](std::optional<DealsTable>& t) { return t ? t->session_id : 0; })
      .value_or(0);
}

std::uint32_t Inbound::calendar_count() {
  return calendar_
      .with([](std::optional<CalendarTable>& t) {
        // The count word is cut to its low 32 bits and then capped. For example, a count of 100
        // reads as 48, and a count of 2^32 + 3 reads as 3.
        if (!t) return 0u;
        // The low 32 bits of the 8 bytes as they came, never more than the 48 items a frame
        // holds.
        return std::min(static_cast<std::uint32_t>(t->count),
                        static_cast<std::uint32_t>(proto::kCalendarSnapshotItems));
      })
      .value_or(0);
}

bool Inbound::calendar_item(std::uint32_t index,
                            std::span<std::uint8_t, proto::kCalendarItemSize> out) {
  const auto item = calendar_.with(
      [index](std::optional<CalendarTable>& t) -> std::optional<Record<proto::kCalendarItemSize>> {
        if (!t) return std::nullopt;
        // This applies the same clamp as `calendar_count`, so every index below the reported count
        // finds an item, and no index at or past it does.
        const auto count = std::min(static_cast<std::uint32_t>(t->count),
                                    static_cast<std::uint32_t>(proto::kCalendarSnapshotItems));
        if (index >= count) return std::nullopt;
        return t->items[index];
      });
  if (!item || !*item) return false;
  std::memcpy(out.data(), (*item)->data(), out.size());
  return true;
}

std::uint64_t Inbound::calendar_revision() {
  return calendar_.with([](std::optional<CalendarTable>& t) { return t ? t->revision : 0; })
      .value_or(0);
}

std::uint32_t Inbound::positions_count() {
  return count_of(positions_);
}
bool Inbound::position_item(std::uint32_t index,
                            std::span<std::uint8_t, proto::kPositionItemSize> out) {
  return item_of(positions_, index, out);
}
std::uint64_t Inbound::positions_revision() {
  return revision_of(positions_);
}
bool Inbound::positions_assembly_active() {
  return active_of(positions_);
}

bool Inbound::staging_state(std::span<std::uint8_t, proto::kStagingStateSize> out) {
  const auto staging =
      positions_.with([](proto::ListReceiver& r) -> Record<proto::kStagingStateSize> {
        // The staged order is read through the positions receiver. It therefore shares the
        // positions lock, and it goes unreadable once the positions list is broken.
        return r.committed_staging();
      });
  // The answer is false only when the positions receiver is broken or the read threw. Before the
  // first commit, whatever the receiver holds is copied as it is.
  if (!staging) return false;
  std::memcpy(out.data(), staging->data(), out.size());
  return true;
}

std::uint32_t Inbound::display_list_count() {
  return count_of(display_list_);
}
bool Inbound::display_list_item(std::uint32_t index,
                                std::span<std::uint8_t, proto::kDisplayItemSize> out) {
  return item_of(display_list_, index, out);
}
std::uint64_t Inbound::display_list_revision() {
  return revision_of(display_list_);
}
bool Inbound::display_list_assembly_active() {
  return active_of(display_list_);
}

std::size_t Inbound::queued(FrameKind kind) {
  const auto size = [](auto& queue) {
    // A broken queue counts as 0.
    return queue.with([](auto& q) { return q.size(); }).value_or(0);
  };
  switch (kind) {
    case FrameKind::PipeCommand:
      return size(commands_);
    case FrameKind::LaunchRequest:
      return size(launch_requests_);
    case FrameKind::ExportRequest:
      return size(export_requests_);
    case FrameKind::DirectivePurge:
      return size(purges_);
    case FrameKind::SymbolSpecMessage:
      return size(symbol_specs_);
    // Snapshot and list kinds have no queue, so they report 0.
    default:
      return 0;
  }
}

std::size_t Inbound::staged_capacity(proto::ListReceiver::List list) {
  // Any value other than Positions selects the display list.
  auto& receiver = list == proto::ListReceiver::List::Positions ? positions_ : display_list_;
  return receiver.with([](proto::ListReceiver& r) { return r.staged_capacity(); }).value_or(0);
}

}  // namespace velmora::ipc
