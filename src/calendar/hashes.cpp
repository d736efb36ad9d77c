/*
 * Supplies the program's digests: SHA-256 through OpenSSL's EVP interface, held behind a private
 * State so the header needs no OpenSSL types, plus 64-bit FNV-1a and a streaming SipHash-1-3.
 * Sha256 takes any number of update calls and then one hex_digest, which finalises the context.
 * SipHash13 gathers bytes into 64-bit words and compresses each full word as it arrives.
 */
#include "calendar/hashes.hpp"

#include <openssl/evp.h>

#include <bit>
#include <stdexcept>

namespace velmora::calendar {

// Each byte becomes two lowercase digits, high nibble first: 0x3c gives "3c", so the 32 bytes
// always make 64 characters.
std::string digest_to_hex(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Only memory exhaustion makes these fail; the digest could not be trusted afterwards.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span never reaches OpenSSL, so a null data pointer from an empty view is not passed
  // on.
  if (!bytes.empty() && EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

// The context is finalised here, so each Sha256 yields one digest; sha256_hex builds a new one for
// every call.
std::string Sha256::hex_digest() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &len) != 1 || len != digest.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return digest_to_hex(digest);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

void compress(std::uint64_t (&v)[4], std::uint64_t m) {
  v[3] ^= m;
  sip_round(v);
  v[0] ^= m;
}

}  // namespace

void SipHash13::write_u8(std::uint8_t byte) {
  // Bytes fill tail_ from the low end, making the word little-endian: bytes 0x01 then 0x02 leave
  // tail_ at 0x0201.
  tail_ |= std::uint64_t{byte} << (8 * ntail_);
  ++length_;
  if (++ntail_ == 8) {
    compress(v_, tail_);
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHash13::write(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) write_u8(b);
}

void SipHash13::write(std::string_view bytes) {
  for (const char c : bytes) write_u8(static_cast<std::uint8_t>(c));
}

void SipHash13::write_u64_le(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) write_u8(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t SipHash13::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The partial word carries the total length's low byte in its top byte; length 10 leaves two
  // tail bytes and puts 10 at bits 56 to 63. It works on a copy, so writes may continue
  // afterwards.
  compress(v, tail_ | (length_ << 56));
  v[2] ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace velmora::calendar
