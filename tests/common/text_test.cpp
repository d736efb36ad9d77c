/*
 * Checks the UTF-8 text helpers: trimming and blank tests by the Unicode White_Space property,
 * ASCII-only case folding, cutting by scalar count, and lossy repair of invalid input.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

// Only White_Space characters leave the ends; a zero-width space or an invalid byte at an end
// stops the trim there.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  abc \t\n"), "abc");
  EXPECT_EQ(trim("\u00A0\u3000x y\u2029"), "x y");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim(" \xFF "), "\xFF");      // invalid bytes are kept, not eaten
  EXPECT_TRUE(is_blank(" \u2003\r\n"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, AsciiCaseInsensitiveCompare) {
  EXPECT_TRUE(iequals_ascii("INSPECT", "inspect"));
  EXPECT_TRUE(iequals_ascii("CoVeRaGe", "coverage"));
  EXPECT_FALSE(iequals_ascii("inspect ", "inspect"));
  EXPECT_FALSE(iequals_ascii("\u00C9", "\u00E9"));  // only ASCII letters fold
}

// Counts are in scalars, not bytes: 399 ASCII letters plus a two-byte and a three-byte scalar make
// 401, and a cut at 400 drops the last scalar whole.
TEST(Text, CutNeverSplitsACharacter) {
  const std::string ascii(401, 'a');
  EXPECT_EQ(cut_scalars(ascii, 400).size(), 400u);
  std::string mixed(399, 'a');
  mixed += "\u00E9\u20AC";  // 401 scalars, last two multi-byte
  EXPECT_EQ(count_scalars(mixed), 401u);
  EXPECT_EQ(cut_scalars(mixed, 400), std::string(399, 'a') + "\u00E9");
  EXPECT_EQ(cut_scalars("ab", 400), "ab");
}

// Each offending byte becomes its own U+FFFD: two for the truncated sequence, three for the
// encoded surrogate.
TEST(Text, LossyRepairReplacesInvalidBytes) {
  EXPECT_EQ(to_utf8_lossy("ok"), "ok");
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\uFFFDb");
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"), "\uFFFD\uFFFD");            // truncated sequence
  EXPECT_EQ(to_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

}  // namespace
}  // namespace velmora::common
