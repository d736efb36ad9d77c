// One day's tick stream after inflation. The first byte is the header's digits (as a signed
// byte, so odd scales come up too); the rest is the stream. The decoder's fast path, its chunked
// form and the varint reader must agree with the plain reference decoder.
#include <array>
#include <span>
#include <vector>

#include "archive/tick_format.hpp"
#include "fuzz_support.hpp"
#include "tick_reference.hpp"

namespace {

using velmora::archive::TickRecord;
using velmora::fuzz::check;
namespace reference = velmora::fuzz::reference;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto digits =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(data[0])));
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const double scale = velmora::archive::price_scale(digits);

  const std::vector<TickRecord> expected = reference::decode(stream, scale);
  const std::vector<TickRecord> ticks = velmora::archive::decode_tick_stream(stream, scale);
  check(reference::same_ticks(ticks, expected), "decode_tick_stream differs from the reference");
  // Every entry takes at least two bytes.
  check(ticks.size() <= stream.size() / 2, "more ticks than the stream can hold");
  for (const TickRecord& t : ticks) {
    check(t.time_msc / 1000 == t.second && t.time_msc % 1000 <= 999,
          "tick time is not second * 1000 + millisecond");
  }

  // Chunked decoding hands over the same ticks whatever the chunk size, and a sink that stops
  // the walk stops it.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    std::vector<TickRecord> joined;
    const bool whole = velmora::archive::for_each_tick_chunk(stream, scale, chunk, [&](auto part) {
      check(!part.empty() && part.size() <= chunk, "chunk of a wrong size");
      joined.insert(joined.end(), part.begin(), part.end());
      return true;
    });
    check(whole, "a walk whose sink never stops reports a stop");
    check(reference::same_ticks(joined, expected), "chunked decoding differs");
  }
  if (!expected.empty()) {
    std::size_t calls = 0;
    const bool whole = velmora::archive::for_each_tick_chunk(stream, scale, 1, [&](auto) {
      ++calls;
      return false;
    });
    check(!whole && calls == 1, "a sink returning false does not stop the walk");
  }

  // The decoder can also be driven by hand with a buffer that changes size between calls.
  {
    velmora::archive::TickStreamDecoder dec(stream, scale);
    std::vector<TickRecord> joined;
    std::array<TickRecord, 5> buf;
    for (std::size_t k = 0;; ++k) {
      const std::size_t n = dec.next(std::span(buf).first(1 + k % buf.size()));
      if (n == 0) break;
      joined.insert(joined.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    check(dec.finished(), "decoder not finished after returning no ticks");
    check(dec.next(buf) == 0, "finished decoder returned more ticks");
    check(reference::same_ticks(joined, expected), "decoding with varying buffers differs");
  }

  // The public varint reader, run over the stream from its start.
  std::size_t pos = 0;
  std::size_t ref_pos = 0;
  for (;;) {
    const auto v = velmora::archive::read_zigzag_varint(stream, pos);
    const auto r = reference::varint(stream, ref_pos);
    check(v == r, "read_zigzag_varint differs from the reference");
    if (!v) break;
    check(pos == ref_pos, "read_zigzag_varint stopped at another position");
  }
  return 0;
}
