/*
 * Checks that to_upper_unicode applies full case mappings, which can lengthen the text, while
 * copying invalid or cut-off bytes through unchanged.
 */
#include "common/unicode_upper.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

// Final sigma and sigma both map to capital sigma; the emoji has no case and passes through.
TEST(UnicodeUpper, UsesFullCaseMappingAndKeepsInvalidBytes) {
  EXPECT_EQ(to_upper_unicode("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(to_upper_unicode("\u00E9t\u00E9 \u03C3\u03C2"), "\u00C9T\u00C9 \u03A3\u03A3");
  EXPECT_EQ(to_upper_unicode("\uFB00x"), "FFX");  // one ligature, two letters
  EXPECT_EQ(to_upper_unicode("ab\xFF"
                             "c"),
            "AB\xFF"
            "C");
  EXPECT_EQ(to_upper_unicode("\xE2\x82"), "\xE2\x82");  // cut-off sequence
  EXPECT_EQ(to_upper_unicode("\U0001F600a"), "\U0001F600A");
}

}  // namespace
}  // namespace velmora::common
