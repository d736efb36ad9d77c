// Bytes a terminal writes to the pipe, through the server's intake as the reads deliver them,
// and the list frames among them through the terminal's list receivers. The first byte picks
// the read size. Nothing may crash; what the intake keeps between reads stays below one frame of
// the largest kind; the frames found do not depend on how the stream was cut into reads; every
// queued terminal input is finite and the queue stays bounded; a claimed list size never sizes
// a receiver's memory.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "link/intake.hpp"
#include "link/link_cells.hpp"
#include "link/terminal_input.hpp"
#include "protocol/assembly.hpp"

namespace {

using velmora::fuzz::check;
namespace link = velmora::link;
namespace proto = velmora::protocol;

struct Found {
  std::uint16_t kind;
  std::size_t size;
  bool operator==(const Found&) const = default;
};

std::vector<Found> scan_whole(const std::uint8_t* data, std::size_t size) {
  std::vector<Found> found;
  link::scan_frames(std::span<const std::uint8_t>(data, size),
                    [&](proto::FrameKind kind, std::span<const std::uint8_t> payload) {
                      found.push_back({static_cast<std::uint16_t>(kind), payload.size()});
                    });
  return found;
}

void reset_cells() {
  link::current_session_id().store(0);
  link::latest_terminal_state().store(std::nullopt);
  link::launch_ack_slot().store(std::nullopt);
  link::export_ack_slot().store(std::nullopt);
  link::terminal_input_queue().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + std::size_t{data[0]} * 16;  // 1 to 4,081 bytes
  ++data;
  --size;
  reset_cells();

  proto::ListReceiver positions(proto::ListReceiver::List::Positions);
  proto::ListReceiver lines(proto::ListReceiver::List::DisplayList);
  std::size_t items_received = 0;
  std::vector<Found> found;
  std::vector<std::uint8_t> buffer;
  for (std::size_t at = 0; at < size; at += read_size) {
    const std::size_t n = std::min(read_size, size - at);
    buffer.insert(buffer.end(), data + at, data + at + n);
    const std::size_t used = link::scan_frames(
        buffer, [&](proto::FrameKind kind, std::span<const std::uint8_t> payload) {
          check(link::intake_frame_size(static_cast<std::uint16_t>(kind)) ==
                    payload.size() + proto::kHeaderSize,
                "a frame cut at a size other than its kind's");
          found.push_back({static_cast<std::uint16_t>(kind), payload.size()});
          link::apply_inbound_frame(kind, payload);
          for (proto::ListReceiver* r : {&positions, &lines}) {
            if (r->apply(kind, payload) == proto::ListApply::Appended) {
              items_received += proto::read_list_head(payload).chunk_count;
            }
            check(r->staged_capacity() <=
                      std::max<std::size_t>(2 * items_received, proto::kListChunkItems),
                  "a receiver holds room for items that never came");
            check(r->committed_items().size() <= items_received, "more items than arrived");
          }
        });
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    check(buffer.size() < proto::kLargestFixedFrame, "the intake keeps more than one frame");
  }
  check(found == scan_whole(data, size), "the frames found depend on the reads");

  check(link::terminal_input_queue().size() <= link::TerminalInputQueue::kCapacity,
        "the input queue grew past its bound");
  while (auto input = link::terminal_input_queue().pop_front()) {
    check(std::isfinite(input->value), "a non-finite input value was queued");
  }
  return 0;
}
