/*
 * Checks Pattern::parse and matches as a byte-wise, case-sensitive glob that must cover the whole
 * subject. A star takes any run of bytes, including none, and a question mark takes exactly one
 * byte. A backslash makes the next byte literal, and a trailing backslash matches itself. Each
 * PatternCase runs through one parameterized test. Plain tests check that text() returns the
 * parsed source, that equal source texts give equal patterns, and that a default Pattern matches
 * only the empty text.
 */
#include <framework/acl.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

namespace {

using framework::acl::Pattern;

struct PatternCase {
  std::string_view pattern;
  std::string_view subject;
  bool matches;
};

// The bool prints as 1 or 0, so a failure reads e.g. "main" ~ "Main" -> 0.
std::ostream& operator<<(std::ostream& out, const PatternCase& c) {
  return out << '"' << c.pattern << "\" ~ \"" << c.subject << "\" -> " << c.matches;
}

class AclPattern : public testing::TestWithParam<PatternCase> {};

TEST_P(AclPattern, MatchesAsAGlobOverBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(Pattern::parse(c.pattern).matches(c.subject), c.matches);
}

// A star must be able to give bytes back. For a*ab on aab, the star takes none and ab meets ab.
// For *a*a*a on aa, three literal a bytes are needed but only two exist, so the match fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, AclPattern,
    testing::Values(
        // A plain label matches itself only, byte for byte.
        PatternCase{"main", "main", true}, PatternCase{"main", "Main", false},
        PatternCase{"main", "MAIN", false}, PatternCase{"main", "main2", false},
        PatternCase{"main", "mai", false}, PatternCase{"main", "", false},
        PatternCase{"main", " main", false}, PatternCase{"main", "main ", false},
        // Stars.
        PatternCase{"*", "", true}, PatternCase{"*", "anything at all", true},
        PatternCase{"**", "x", true}, PatternCase{"main*", "main", true},
        PatternCase{"main*", "main-child", true}, PatternCase{"main*", "mai", false},
        PatternCase{"*-child", "main-child", true}, PatternCase{"*-child", "main-chil", false},
        PatternCase{"a*b*c", "aXbYc", true}, PatternCase{"a*b*c", "aXbY", false},
        PatternCase{"a*b", "abab", true}, PatternCase{"a*ab", "aab", true},
        PatternCase{"*a*a*a", "aa", false},
        PatternCase{"https://*.example.com/*", "https://a.example.com/page", true},
        PatternCase{"https://*.example.com/*", "https://example.com/", false},
        // Question marks take exactly one byte.
        PatternCase{"m?in", "main", true}, PatternCase{"m?in", "min", false},
        PatternCase{"m?in", "maain", false}, PatternCase{"?", "", false},
        // Escapes make wildcards literal; a trailing backslash stands for itself.
        PatternCase{"\\*", "*", true}, PatternCase{"\\*", "x", false},
        PatternCase{"\\?", "?", true}, PatternCase{"\\?", "a", false},
        PatternCase{"a\\", "a\\", true}, PatternCase{"a\\\\b", "a\\b", true},
        // The empty pattern matches the empty text only.
        PatternCase{"", "", true}, PatternCase{"", "x", false}));

TEST(AclPatternText, KeepsTheParsedText) {
  EXPECT_EQ(Pattern::parse("ma\\*in*").text(), "ma\\*in*");
  // Parsing the same text twice gives equal patterns, and texts that differ only by a trailing
  // star give unequal ones.
  EXPECT_EQ(Pattern::parse("main"), Pattern::parse("main"));
  EXPECT_FALSE(Pattern::parse("main") == Pattern::parse("main*"));
}

TEST(AclPatternText, DefaultPatternMatchesOnlyTheEmptyText) {
  const Pattern pattern;
  EXPECT_TRUE(pattern.matches(""));
  EXPECT_FALSE(pattern.matches("main"));
}

}  // namespace
