#pragma once
// What the program sends, sorted where the Expert Advisor's polls find it: queues for the
// records each handled once (commands, launch requests, export requests, directive purges,
// symbol specifications), tables for the snapshots (deals, calendar) and the two chunked lists
// (positions with the staged order, display list). The reader thread is the only writer; the
// exports read from any thread.
//
// Every structure has its own lock, held only to copy or exchange data, never two at once. A
// structure whose update fails part way (an allocation, say) is marked broken: from then on it
// reads as empty and takes no updates.
//
// Everything the peer claims is bounded here: queues hold a fixed number of records (the oldest
// goes when a queue is full), snapshots keep at most 256 deals and 48 calendar items, and a list
// transfer may announce at most kMaxListItems items; room is never reserved for items that have
// not arrived.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "protocol/assembly.hpp"
#include "protocol/wire.hpp"

namespace velmora::ipc {

template <std::size_t N>
using Record = std::array<std::uint8_t, N>;

// A value behind its own lock, marked broken when an operation on it throws.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Runs `f(value)` under the lock: its result, or none when the value is broken or `f` threw
  // (which breaks it).
  template <class F>
  auto with(F&& f) -> std::optional<decltype(f(std::declval<T&>()))> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    try {
      return f(value_);
    } catch (...) {
      broken_ = true;
      return std::nullopt;
    }
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

// A first-in, first-out queue of raw records that keeps the newest `capacity`.
template <std::size_t N>
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(std::span<const std::uint8_t> payload) {
    if (records_.size() >= capacity_) records_.pop_front();
    Record<N>& r = records_.emplace_back();
    std::copy(payload.begin(), payload.begin() + N, r.begin());
  }
  std::optional<Record<N>> pop() {
    if (records_.empty()) return std::nullopt;
    Record<N> r = records_.front();
    records_.pop_front();
    return r;
  }
  void clear() { records_.clear(); }
  std::size_t size() const { return records_.size(); }

 private:
  std::size_t capacity_;
  std::deque<Record<N>> records_;
};

// A deals snapshot as the table keeps it: min(count, 256) rows of the frame.
struct DealsTable {
  std::uint64_t session_id = 0;
  std::uint64_t revision = 0;  // the frame's u32
  std::vector<Record<protocol::kDealRowSize>> rows;
};

// A calendar snapshot as it came: the 8 bytes at offset 16 as the count, and all 48 items.
struct CalendarTable {
  std::uint64_t session_id = 0;
  std::uint64_t revision = 0;
  std::uint64_t count = 0;
  std::array<Record<protocol::kCalendarItemSize>, protocol::kCalendarSnapshotItems> items{};
};

// The deals candidate of a kind-34 payload; none when the payload is not one.
std::optional<DealsTable> decode_deals_snapshot(std::span<const std::uint8_t> payload);

// The payload size of a kind the library takes (1, 5, 6, 32, 34, 37, 38 to 43, 44); none for
// every other kind, whose header alone is read.
std::optional<std::size_t> inbound_payload_size(std::uint16_t kind);

inline constexpr std::size_t kMaxInboundPayload = protocol::kDealsSnapshotSize;

class Inbound {
 public:
  static constexpr std::size_t kCommandQueueCapacity = 4096;
  static constexpr std::size_t kRequestQueueCapacity = 256;
  // A list the engine could really send is far smaller; a larger announcement is refused
  // rather than letting a peer fill memory one chunk at a time.
  static constexpr std::uint32_t kMaxListItems = 65'536;

  Inbound();

  // Files one frame of a taken kind (its whole payload). Never throws: a structure whose update
  // fails is marked broken and the frame is lost.
  void file(protocol::FrameKind kind, std::span<const std::uint8_t> payload);

  // Empties the five queues (a teardown); tables and lists stay.
  void clear_queues();

  // Polls: the oldest record into `out`; false when the queue is empty or broken.
  bool poll_command(std::span<std::uint8_t, protocol::kPipeCommandSize> out);
  bool poll_launch_request(std::span<std::uint8_t, protocol::kLaunchRequestSize> out);
  bool poll_export_request(std::span<std::uint8_t, protocol::kExportRequestSize> out);
  bool poll_directive_purge(std::span<std::uint8_t, protocol::kDirectivePurgeSize> out);
  bool poll_symbol_spec(std::span<std::uint8_t, protocol::kSymbolSpecSize> out);

  std::uint32_t deals_count();
  bool deal_item(std::uint32_t index, std::span<std::uint8_t, protocol::kDealRowSize> out);
  std::uint64_t deals_revision();
  std::uint64_t deals_session_id();

  std::uint32_t calendar_count();
  bool calendar_item(std::uint32_t index, std::span<std::uint8_t, protocol::kCalendarItemSize> out);
  std::uint64_t calendar_revision();

  std::uint32_t positions_count();
  bool position_item(std::uint32_t index, std::span<std::uint8_t, protocol::kPositionItemSize> out);
  std::uint64_t positions_revision();
  bool positions_assembly_active();
  // The committed staged order (zero before the first commit); false when broken.
  bool staging_state(std::span<std::uint8_t, protocol::kStagingStateSize> out);

  std::uint32_t display_list_count();
  bool display_list_item(std::uint32_t index,
                         std::span<std::uint8_t, protocol::kDisplayItemSize> out);
  std::uint64_t display_list_revision();
  bool display_list_assembly_active();

  // For tests and the fuzz harness: records queued of a kind, and the room a list's assembly
  // holds.
  std::size_t queued(protocol::FrameKind kind);
  std::size_t staged_capacity(protocol::ListReceiver::List list);

  // Applies one positions or display-list frame; `file` calls them for kinds 38 to 43.
  void apply_positions_frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload);
  void apply_display_list_frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload);

 private:
  Guarded<RecordQueue<protocol::kPipeCommandSize>> commands_;
  Guarded<RecordQueue<protocol::kLaunchRequestSize>> launch_requests_;
  Guarded<RecordQueue<protocol::kExportRequestSize>> export_requests_;
  Guarded<RecordQueue<protocol::kDirectivePurgeSize>> purges_;
  Guarded<RecordQueue<protocol::kSymbolSpecSize>> symbol_specs_;
  Guarded<std::optional<DealsTable>> deals_;
  Guarded<std::optional<CalendarTable>> calendar_;
  Guarded<protocol::ListReceiver> positions_;
  Guarded<protocol::ListReceiver> display_list_;
};

// How reading one frame ended.
enum class FrameStep {
  Filed,       // a frame of a taken kind was read whole and filed
  Skipped,     // a header of another kind (or a wrong magic): its 4 bytes are gone
  ReadFailed,  // the stream ended or broke
};

// Reads the next frame with `read_exact(span)` (true when the span was filled) into `buffer`
// (kMaxInboundPayload bytes) and files it. There is no search for the magic: a wrong one costs
// exactly the 4 bytes read as a header.
template <class ReadExact>
FrameStep read_next_frame(ReadExact&& read_exact, std::span<std::uint8_t> buffer,
                          Inbound& inbound) {
  std::array<std::uint8_t, protocol::kHeaderSize> header{};
  if (!read_exact(std::span<std::uint8_t>(header))) return FrameStep::ReadFailed;
  const protocol::FrameHeader h = protocol::read_header(header.data());
  if (h.magic != protocol::kFrameMagic) return FrameStep::Skipped;
  const std::optional<std::size_t> size = inbound_payload_size(h.kind);
  if (!size) return FrameStep::Skipped;
  const std::span<std::uint8_t> payload = buffer.first(*size);
  if (!read_exact(payload)) return FrameStep::ReadFailed;
  inbound.file(static_cast<protocol::FrameKind>(h.kind), payload);
  return FrameStep::Filed;
}

}  // namespace velmora::ipc
