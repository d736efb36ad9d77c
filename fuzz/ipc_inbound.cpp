// Bytes the program sends to the terminal, through the bridge library's reader as it reads
// them: 4-byte headers, exact payloads, and the filing into queues, snapshots and list
// assemblies. Nothing may crash; the reader moves through the stream in 4-byte steps; no queue
// grows past its bound; snapshots never hold more than a frame carries; a list never holds room
// for items that did not come; and every read of the tables answers within those bounds.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "inbound.hpp"

namespace {

using velmora::fuzz::check;
namespace ipc = velmora::ipc;
namespace proto = velmora::protocol;
using proto::FrameKind;
using List = proto::ListReceiver::List;

bool is_chunk(std::uint16_t kind) {
  return kind == static_cast<std::uint16_t>(FrameKind::PositionsChunk) ||
         kind == static_cast<std::uint16_t>(FrameKind::DisplayListChunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ipc::Inbound inbound;
  std::vector<std::uint8_t> buffer(ipc::kMaxInboundPayload);
  std::size_t at = 0;
  const auto read_exact = [&](std::span<std::uint8_t> dest) {
    if (size - at < dest.size()) return false;
    std::copy_n(data + at, dest.size(), dest.begin());
    at += dest.size();
    return true;
  };

  std::size_t chunk_items = 0;  // items the chunks so far carried (an upper bound of what came)
  for (;;) {
    const std::size_t frame_at = at;
    const ipc::FrameStep step = ipc::read_next_frame(read_exact, buffer, inbound);
    if (step == ipc::FrameStep::ReadFailed) break;
    check(at % 4 == 0, "the reader left its 4-byte steps");
    if (step == ipc::FrameStep::Filed) {
      const std::uint16_t kind = proto::le::get_u16(data + frame_at + 2);
      if (is_chunk(kind)) {
        const std::uint32_t count = proto::le::get_u32(data + frame_at + 4 + 24);
        if (count <= proto::kListChunkItems) chunk_items += count;
      }
    }
    for (const List list : {List::Positions, List::DisplayList}) {
      check(inbound.staged_capacity(list) <= std::max<std::size_t>(2 * chunk_items, 32),
            "a list holds room for items that never came");
    }
  }

  check(inbound.queued(FrameKind::PipeCommand) <= ipc::Inbound::kCommandQueueCapacity,
        "the command queue grew past its bound");
  for (const FrameKind kind : {FrameKind::LaunchRequest, FrameKind::ExportRequest,
                               FrameKind::DirectivePurge, FrameKind::SymbolSpecMessage}) {
    check(inbound.queued(kind) <= ipc::Inbound::kRequestQueueCapacity,
          "a request queue grew past its bound");
  }
  check(inbound.deals_count() <= proto::kDealsSnapshotRows, "more deals than a frame holds");
  check(inbound.calendar_count() <= proto::kCalendarSnapshotItems,
        "more calendar items than a frame holds");
  check(inbound.positions_count() <= chunk_items && inbound.display_list_count() <= chunk_items,
        "a list holds more items than came");

  // Every read answers inside its table and nowhere past it.
  std::array<std::uint8_t, proto::kDealRowSize> row{};
  check(inbound.deal_item(inbound.deals_count(), row) == false, "a deal past the count");
  if (inbound.deals_count() > 0) check(inbound.deal_item(0, row), "the first deal is missing");
  std::array<std::uint8_t, proto::kCalendarItemSize> event{};
  check(!inbound.calendar_item(inbound.calendar_count(), event), "an event past the count");
  std::array<std::uint8_t, proto::kPositionItemSize> position{};
  check(!inbound.position_item(inbound.positions_count(), position), "a position past the count");
  std::array<std::uint8_t, proto::kDisplayItemSize> line{};
  check(!inbound.display_list_item(inbound.display_list_count(), line), "a line past the count");
  std::array<std::uint8_t, proto::kStagingStateSize> staging{};
  check(inbound.staging_state(staging), "the staged order cannot be read");

  std::array<std::uint8_t, proto::kPipeCommandSize> command{};
  std::size_t polled = 0;
  while (inbound.poll_command(command)) ++polled;
  check(polled <= ipc::Inbound::kCommandQueueCapacity, "more commands polled than held");
  inbound.clear_queues();
  check(inbound.queued(FrameKind::SymbolSpecMessage) == 0, "a queue survived the teardown");
  return 0;
}
