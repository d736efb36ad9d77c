#include "download/block_check.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "common/crc32.hpp"
#include "download/file_io.hpp"

namespace velmora::download {

namespace {

constexpr std::size_t kPayloadPiece = 1'048'576;
// How far past its declared length a block's inflation is still counted for the message;
// beyond this the block is reported as inflating to "more than" that.
constexpr std::uint64_t kInflateExcessCount = 64ull * 1024 * 1024;

struct ZStream {
  z_stream s{};
  bool ready = false;
  ZStream() { ready = inflateInit(&s) == Z_OK; }
  ~ZStream() {
    if (ready) inflateEnd(&s);
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
};

// Inflates one block's zlib stream read from `fd` at `offset` into `out` (exactly raw_len
// bytes when all goes well). Counts output past raw_len into a scratch buffer, up to a bound.
std::expected<void, std::string> inflate_block(int fd, std::uint64_t offset, std::uint32_t comp_len,
                                               std::uint32_t raw_len, std::uint32_t crc,
                                               std::uint32_t day, std::vector<std::uint8_t>& out) {
  out.resize(raw_len);
  ZStream z;
  if (!z.ready)
    return std::unexpected(fmt::format("archive: day {} block fails to inflate: {}", day,
                                       "cannot start the decompressor"));
  std::vector<std::uint8_t> in(std::min<std::size_t>(comp_len, kPayloadPiece));
  std::array<std::uint8_t, 65'536> scratch{};
  std::uint64_t produced = 0;  // bytes inflated in all
  std::uint64_t fed = 0;
  bool ended = false;
  bool excess_capped = false;
  while (!ended) {
    if (z.s.avail_in == 0) {
      if (fed == comp_len) break;  // all input used without the stream's end
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), comp_len - fed));
      if (const int e = pread_exact(fd, std::span(in.data(), n), offset + fed); e != 0) {
        return std::unexpected(fmt::format("archive: day {} truncated block payload", day));
      }
      fed += n;
      z.s.next_in = in.data();
      z.s.avail_in = static_cast<uInt>(n);
    }
    const bool into_out = produced < raw_len;
    std::uint8_t* dst = into_out ? out.data() + produced : scratch.data();
    const std::size_t room = into_out ? raw_len - produced : scratch.size();
    z.s.next_out = dst;
    z.s.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z.s, Z_NO_FLUSH);
    produced += room - z.s.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress possible: more input is needed (read above) or the input is used up.
      if (z.s.avail_in != 0) {
        return std::unexpected(
            fmt::format("archive: day {} block fails to inflate: {}", day, "no progress"));
      }
    } else if (rc != Z_OK) {
      return std::unexpected(fmt::format("archive: day {} block fails to inflate: {}", day,
                                         z.s.msg != nullptr ? z.s.msg : zError(rc)));
    }
    if (produced > std::uint64_t{raw_len} + kInflateExcessCount) {
      excess_capped = true;
      break;
    }
  }
  if (excess_capped) {
    return std::unexpected(
        fmt::format("archive: day {} block inflates to more than {} bytes, "
                    "header says {}",
                    day, std::uint64_t{raw_len} + kInflateExcessCount, raw_len));
  }
  if (!ended) {
    return std::unexpected(
        fmt::format("archive: day {} block fails to inflate: {}", day, "the stream ends early"));
  }
  if (produced != raw_len) {
    return std::unexpected(fmt::format("archive: day {} block inflates to {} bytes, header says {}",
                                       day, produced, raw_len));
  }
  const std::uint32_t computed = common::crc32(out);
  if (computed != crc) {
    return std::unexpected(
        fmt::format("archive: day {} block crc32 mismatch: computed {:08x}, stored {:08x}", day,
                    computed, crc));
  }
  return {};
}

}  // namespace

void BlockChecker::DecompressorDeleter::operator()(libdeflate_decompressor* d) const {
  libdeflate_free_decompressor(d);
}

BlockChecker::BlockChecker() : decompressor_(libdeflate_alloc_decompressor()) {}

BlockChecker::~BlockChecker() = default;

std::expected<void, std::string> BlockChecker::check(int fd, std::uint64_t offset,
                                                     std::uint32_t comp_len, std::uint32_t raw_len,
                                                     std::uint32_t crc, std::uint32_t day) {
  // A valid stream is never much longer than what it inflates to; a longer one is read in
  // pieces by the exact path rather than at once.
  const bool plausible = std::uint64_t{comp_len} <= std::uint64_t{raw_len} + raw_len / 8 + 4096;
  if (plausible && decompressor_ != nullptr) {
    if (comp_.size() < comp_len) comp_.resize(comp_len);
    if (out_.size() < raw_len) out_.resize(raw_len);
    if (pread_exact(fd, std::span(comp_.data(), comp_len), offset) == 0 &&
        libdeflate_zlib_decompress(decompressor_.get(), comp_.data(), comp_len, out_.data(),
                                   raw_len, nullptr) == LIBDEFLATE_SUCCESS &&
        libdeflate_crc32(0, out_.data(), raw_len) == crc) {
      return {};
    }
  }
  return inflate_block(fd, offset, comp_len, raw_len, crc, day, exact_);
}

}  // namespace velmora::download
