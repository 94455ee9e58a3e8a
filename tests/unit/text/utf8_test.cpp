#include <text/utf8.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Utf8, Validity) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("plain"));
  EXPECT_TRUE(text::is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(text::is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(text::is_valid_utf8("\x80"));
}

TEST(Utf8, RepairReplacesEachBadStretchOnce) {
  EXPECT_EQ(text::to_valid_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // A cut-short sequence is one stretch; the byte that broke it starts the next sequence.
  EXPECT_EQ(text::to_valid_utf8("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(text::to_valid_utf8("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(text::to_valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(text::to_valid_utf8("end\xf0\x9f\x98"), "end\xef\xbf\xbd");
  EXPECT_TRUE(text::is_valid_utf8(text::to_valid_utf8("\xc0\xaf\x80\xf4\x90")));
}

TEST(Utf8, Decoding) {
  const std::string_view sample = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  auto at = [&](std::size_t i) { return text::decode_utf8(sample, i); };
  EXPECT_EQ(at(0).code_point, U'a');
  EXPECT_EQ(at(1).code_point, U'\u00e9');
  EXPECT_EQ(at(1).length, 2u);
  EXPECT_EQ(at(3).code_point, U'\u20ac');
  EXPECT_EQ(at(3).length, 3u);
  EXPECT_EQ(at(6).code_point, U'\U0001F600');
  EXPECT_EQ(at(6).length, 4u);
  EXPECT_TRUE(at(6).valid);

  const auto overlong = text::decode_utf8("\xe0\x80\xaf", 0);
  EXPECT_FALSE(overlong.valid);
  EXPECT_EQ(overlong.code_point, U'\uFFFD');
  EXPECT_EQ(overlong.length, 1u);
  const auto cut = text::decode_utf8("\xf0\x9f\x98", 0);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.length, 3u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(text::trim_unicode_whitespace("  id \t\n"), "id");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR, NEXT LINE.
  EXPECT_EQ(text::trim_unicode_whitespace("\xc2\xa0\xe3\x80\x80id\xe2\x80\xa8\xc2\x85"), "id");
  EXPECT_EQ(text::trim_unicode_whitespace(" a b "), "a b");
  EXPECT_EQ(text::trim_unicode_whitespace(" \xe3\x80\x80 "), "");
  EXPECT_EQ(text::trim_unicode_whitespace(""), "");
  // ZERO WIDTH SPACE has no White_Space property.
  EXPECT_EQ(text::trim_unicode_whitespace("\xe2\x80\x8bid"), "\xe2\x80\x8bid");
  // Non-white-space letters that share bytes with white space stay.
  EXPECT_EQ(text::trim_unicode_whitespace("\xc3\xa0"), "\xc3\xa0");
}

TEST(Utf8, TrimmingStopsAtIllFormedText) {
  EXPECT_EQ(text::trim_unicode_whitespace(" \xff "), "\xff");
  // A stray continuation byte before trailing white space is kept with what precedes it.
  EXPECT_EQ(text::trim_unicode_whitespace("a\x80 "), "a\x80");
  // An overlong form of a space is not a space.
  EXPECT_EQ(text::trim_unicode_whitespace("\xc0\xa0" "a"), "\xc0\xa0" "a");
  EXPECT_EQ(text::trim_unicode_whitespace("a\xc0\xa0"), "a\xc0\xa0");
}

}  // namespace
