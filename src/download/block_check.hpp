#pragma once
// The check of one day block of a version-2 archive: its compressed bytes inflated into
// exactly the declared length and the result's CRC-32 compared with the block header's, and the
// record of blocks that passed it, so that a later check of the same file need not inflate them
// again.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct libdeflate_decompressor;

namespace velmora::download {

// A day block that inflated and matched its CRC-32, under the block header it was checked with.
struct CheckedBlock {
  std::uint32_t comp_len = 0;
  std::uint32_t raw_len = 0;
  std::uint32_t crc32 = 0;
  friend bool operator==(const CheckedBlock&, const CheckedBlock&) = default;
};
// Sound blocks of one file by the offset of their block header.
using CheckedBlocks = std::unordered_map<std::uint64_t, CheckedBlock>;

// Checks one block the quick way: its compressed bytes in one read, inflated by libdeflate
// (which insists on exactly raw_len bytes and checks the stream's Adler-32), then its CRC-32.
// A block it does not accept is inflated again by zlib piece by piece, which finds the precise
// fault for the message; both accept the same streams. The buffers are reused from block to
// block and never shrink, so they are zero-filled only when they grow.
class BlockChecker {
 public:
  BlockChecker();
  ~BlockChecker();
  BlockChecker(const BlockChecker&) = delete;
  BlockChecker& operator=(const BlockChecker&) = delete;

  // The block whose payload (`comp_len` bytes) starts at `offset` in `fd`; `day` names it in
  // the message ("archive: day N ...").
  [[nodiscard]] std::expected<void, std::string> check(int fd, std::uint64_t offset,
                                                       std::uint32_t comp_len,
                                                       std::uint32_t raw_len, std::uint32_t crc,
                                                       std::uint32_t day);

 private:
  struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const;
  };
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor_;
  std::vector<std::uint8_t> comp_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> exact_;
};

}  // namespace velmora::download
