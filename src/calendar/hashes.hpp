#pragma once
// The digests and hashes of the calendar: SHA-256 as lowercase hexadecimal (whole buffers and
// streamed), and the two 64-bit hashes that give events without a usable id their identity.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora::calendar {

// 64 lowercase hexadecimal digits, two per byte in the digest's order.
std::string digest_to_hex(std::span<const std::uint8_t, 32> digest);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for bodies that are never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  std::string hex_digest();  // ends the digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);

// SipHash-1-3 with a key of sixteen zero bytes (one compression and three finalisation rounds),
// fed in pieces like a streaming hasher: the result depends only on the concatenated bytes.
class SipHash13 {
 public:
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte);
  void write_u64_le(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
                         0x7465646279746573ULL};
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace velmora::calendar
