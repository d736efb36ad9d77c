// One day block (16-byte header, then a zlib stream) inside a buffer. The first byte places the
// block at an offset of 0 to 15 bytes into the buffer; the rest is the buffer. The inflater
// must accept exactly the blocks that zlib itself inflates to exactly raw_len bytes, and give
// the same bytes.
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "archive/tick_format.hpp"
#include "fuzz_support.hpp"

namespace {

using velmora::fuzz::check;
namespace archive = velmora::archive;

// zlib's answer for the block's payload: the inflated bytes when the stream ends after exactly
// raw_len bytes. Output grows as it comes, so a header that claims 32 MiB costs nothing here.
std::optional<std::vector<std::uint8_t>> zlib_inflate(std::span<const std::uint8_t> payload,
                                                      std::uint32_t raw_len) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  z.next_in = const_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  int rc = Z_OK;
  // One byte of room past raw_len tells a longer stream from an exact one.
  const std::size_t limit = std::size_t{raw_len} + 1;
  while (rc == Z_OK && out.size() < limit) {
    const std::size_t have = out.size();
    out.resize(std::min(limit, have + 65'536));
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(out.size() - have);
    // Z_BUF_ERROR (no progress with fresh output room) means the input ran out first.
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || out.size() != raw_len) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t offset = data[0] & 15u;
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);

  const auto got = archive::inflate_day_block(buffer, offset);
  std::optional<std::vector<std::uint8_t>> expected;
  if (offset + archive::kBlockHeaderSize <= buffer.size()) {
    const auto h = archive::parse_block_header(buffer.data() + offset);
    const std::uint64_t payload_at = offset + archive::kBlockHeaderSize;
    if (h.raw_len >= 1 && h.comp_len >= 1 && h.raw_len <= archive::kMaxRawLen &&
        h.comp_len <= buffer.size() - payload_at) {
      expected = zlib_inflate(buffer.subspan(payload_at, h.comp_len), h.raw_len);
    }
  }
  check(got.has_value() == expected.has_value(),
        got ? "inflate_day_block accepted a block zlib refuses"
            : "inflate_day_block refused a block zlib inflates to raw_len bytes");
  if (got) check(*got == *expected, "inflate_day_block gave other bytes than zlib");

  // An offset past the buffer, and one that would overflow, fail without reading.
  check(!archive::inflate_day_block(buffer, buffer.size() + 1), "offset past the buffer read");
  check(!archive::inflate_day_block(buffer, UINT64_MAX - 3), "overflowing offset read");
  return 0;
}
