#include "calendar/hashes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::calendar {
namespace {

TEST(CalendarHashes, Sha256IsLowercaseHexOfTheStandardDigest) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Streamed in pieces gives the digest of the whole.
  Sha256 sha;
  for (const char* piece : {"a", "", "bc"}) {
    sha.update(std::span(reinterpret_cast<const std::uint8_t*>(piece), std::strlen(piece)));
  }
  EXPECT_EQ(sha.hex_digest(), sha256_hex(std::string_view("abc")));
}

TEST(CalendarHashes, Fnv1a64KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

// Reference values from CPython 3.11, whose bytes hash is SipHash-1-3 and whose key is all
// zeros with PYTHONHASHSEED=0: hash(b) % 2**64.
TEST(CalendarHashes, SipHash13WithZeroKeyMatchesAnIndependentImplementation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t expected;
  };
  std::vector<std::uint8_t> counting(64);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const std::vector<Case> cases = {
      {{'a'}, 0x407448d2b89b1813ULL},
      {{'a', 'b', 'c'}, 0xc03bc3a0042630f2ULL},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 0xb1b1f2e707e4ac8aULL},
      {counting, 0x75e05fd5bbc870c6ULL},
  };
  for (const Case& c : cases) {
    SipHash13 h;
    h.write(c.bytes);
    EXPECT_EQ(h.finish(), c.expected) << c.bytes.size() << " bytes";
  }
  // The computed event id's byte layout: name, 0xFF, currency, 0xFF, seconds as LE u64.
  SipHash13 h;
  h.write(std::string_view("Non-Farm Payrolls"));
  h.write_u8(0xFF);
  h.write(std::string_view("USD"));
  h.write_u8(0xFF);
  h.write_u64_le(1'700'000'000);
  EXPECT_EQ(h.finish(), 0x4722d3f4b8214230ULL);
}

}  // namespace
}  // namespace velmora::calendar
