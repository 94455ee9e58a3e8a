// Semantic versions: which texts are versions (and what they hold), and how versions order.
// The order decides whether an installed copy is current, older or newer than a release, so
// a wrong case here turns into a missed update or a forced downgrade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "semver/semver.hpp"

namespace {

// ---- parsing ----

struct Accepted {
  std::string text;
  std::uint64_t major, minor, patch;
  std::string pre, build;
};

class SemverAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(SemverAccepts, SplitsTheTextIntoItsFiveParts) {
  const auto& c = GetParam();
  auto v = semver::parse(c.text);
  ASSERT_TRUE(v.has_value()) << c.text;
  EXPECT_EQ(v->major, c.major) << c.text;
  EXPECT_EQ(v->minor, c.minor) << c.text;
  EXPECT_EQ(v->patch, c.patch) << c.text;
  EXPECT_EQ(v->pre, c.pre) << c.text;
  EXPECT_EQ(v->build, c.build) << c.text;
  // Every accepted text is already in canonical form, so it comes back unchanged.
  EXPECT_EQ(v->to_string(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SemverAccepts,
    testing::Values(
        Accepted{"0.0.0", 0, 0, 0, "", ""}, Accepted{"0.5.2", 0, 5, 2, "", ""},
        Accepted{"10.20.30", 10, 20, 30, "", ""},
        Accepted{"1.0.0-alpha", 1, 0, 0, "alpha", ""},
        Accepted{"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
        Accepted{"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
        Accepted{"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
        Accepted{"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
        // A leading zero is allowed where the identifier is not a number.
        Accepted{"1.2.3-0a.a0.-0", 1, 2, 3, "0a.a0.-0", ""},
        Accepted{"1.2.3-0", 1, 2, 3, "0", ""},
        Accepted{"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
        // Build metadata may have leading zeros: it is never read as a number.
        Accepted{"1.0.0-alpha+001", 1, 0, 0, "alpha", "001"},
        Accepted{"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
        Accepted{"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
        // The first '-' starts the pre-release, the first '+' the build metadata; later ones
        // belong to the identifiers.
        Accepted{"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"},
        Accepted{"1.0.0-a+b-c", 1, 0, 0, "a", "b-c"},
        Accepted{"18446744073709551615.18446744073709551615.18446744073709551615", UINT64_MAX, UINT64_MAX,
                 UINT64_MAX, "", ""},
        // Numeric pre-release identifiers are not limited to 64 bits.
        Accepted{"1.0.0-99999999999999999999999", 1, 0, 0, "99999999999999999999999", ""}));

class SemverRefuses : public testing::TestWithParam<std::string> {};

TEST_P(SemverRefuses, ATextThatIsNotAVersion) { EXPECT_FALSE(semver::parse(GetParam()).has_value()) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(
    Table, SemverRefuses,
    testing::Values(
        // Missing or extra numbers.
        "", "1", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "1.2-SNAPSHOT", "1.2.3.DEV",
        // Not numbers, signs and spaces.
        "a.b.c", "v1.2.3", "-1.2.3", "+1.2.3", "1.-2.3", " 1.2.3", "1.2.3 ", "1.2.3\n", "1. 2.3", "1.2.3-a b",
        // Leading zeros in the three numbers and in numeric pre-release identifiers.
        "01.1.1", "1.01.1", "1.1.01", "00.0.0", "1.2.3-0123", "1.2.3-0123.0123", "1.2.3-alpha.01", "1.2.3-00",
        // Empty pre-release or build identifiers, and characters outside [0-9A-Za-z-].
        "1.2.3-", "1.2.3+", "1.2.3-+b", "1.2.3-a..b", "1.2.3-a.", "1.2.3-.a", "1.1.2+.123", "1.2.3+a..b",
        "1.2.3-alpha_beta", "1.2.3-\xce\xb1", "1.2.3+meta+meta", "1.2.3-a+b+c", "1.2.3#x",
        // Numbers beyond 64 bits in major, minor or patch.
        "18446744073709551616.0.0", "0.18446744073709551616.0", "0.0.18446744073709551616",
        "99999999999999999999999.999999999999999999.99999999999999999"));

// ---- order ----

semver::Version v(const char* text) {
  auto parsed = semver::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(semver::Version{});
}

// Each list is in strictly ascending order; every pair of it is checked in both directions,
// so a case cannot pass by a comparison that always answers the same.
struct Ascending {
  const char* what;
  std::vector<const char*> texts;
};

class SemverOrder : public testing::TestWithParam<Ascending> {};

TEST_P(SemverOrder, EveryEarlierVersionIsLowerThanEveryLaterOne) {
  const auto& c = GetParam();
  for (std::size_t i = 0; i < c.texts.size(); ++i) {
    const auto a = v(c.texts[i]);
    EXPECT_EQ(semver::compare(a, a), std::strong_ordering::equal) << c.texts[i];
    for (std::size_t j = i + 1; j < c.texts.size(); ++j) {
      const auto b = v(c.texts[j]);
      EXPECT_EQ(semver::compare(a, b), std::strong_ordering::less) << c.what << ": " << c.texts[i] << " < " << c.texts[j];
      EXPECT_EQ(semver::compare(b, a), std::strong_ordering::greater) << c.what << ": " << c.texts[j] << " > " << c.texts[i];
      EXPECT_TRUE(a < b && b > a && !(b < a) && !(a > b) && a != b) << c.texts[i] << " vs " << c.texts[j];
    }
  }
}

TEST_P(SemverOrder, SortingAShuffledListRestoresTheOrder) {
  const auto& c = GetParam();
  std::vector<semver::Version> expected;
  for (const char* text : c.texts) expected.push_back(v(text));
  auto shuffled = expected;
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + shuffled.size() / 2, shuffled.end());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SemverOrder,
    testing::Values(
        Ascending{"numbers, each compared by value",
                  {"0.0.0", "0.0.1", "0.0.2", "0.0.10", "0.1.0", "0.2.0", "0.10.0", "1.0.0", "1.9.9", "1.10.0",
                   "2.0.0", "10.0.0", "18446744073709551615.0.0"}},
        Ascending{"major before minor before patch", {"1.9.9", "2.0.0", "2.0.1", "2.1.0", "2.1.1", "3.0.0"}},
        Ascending{"pre-release precedence",
                  {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                   "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"}},
        Ascending{"a pre-release sorts below its own version but above the previous one",
                  {"0.9.9", "0.9.10-rc.1", "1.0.0-0", "1.0.0", "1.0.1-0", "1.0.1"}},
        Ascending{"numeric identifiers by value, of any length",
                  {"1.0.0-1", "1.0.0-2", "1.0.0-9", "1.0.0-10", "1.0.0-18446744073709551615",
                   "1.0.0-18446744073709551616", "1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"}},
        Ascending{"numeric identifiers before alphanumeric ones, alphanumeric in ASCII order",
                  {"1.0.0-999", "1.0.0--", "1.0.0-0a", "1.0.0-1a", "1.0.0-A", "1.0.0-Z", "1.0.0-a",
                   "1.0.0-a0", "1.0.0-b", "1.0.0-z"}},
        Ascending{"a shorter list of equal identifiers first",
                  {"1.0.0-a", "1.0.0-a.0", "1.0.0-a.0.0", "1.0.0-a.1", "1.0.0-a.a"}},
        // Build metadata does not change precedence against any other number or
        // pre-release, but a copy with build metadata is told apart from (and ranks above)
        // the same version without, so a rebuilt release is still offered as an update.
        Ascending{"build metadata only breaks ties, none first",
                  {"1.0.0-rc.1", "1.0.0-rc.1+zzz", "1.0.0", "1.0.0+0", "1.0.0+1", "1.0.0+1.0", "1.0.0+2",
                   "1.0.0+10", "1.0.0+a", "1.0.0+b", "1.0.1-0+zzz", "1.0.1"}}));

TEST(SemverOrder, BuildMetadataNeverOutranksPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const std::vector<Case> table = {
      {"1.0.0+999", "1.0.1"},         {"1.0.0-beta+zzz", "1.0.0-rc"}, {"1.0.0-alpha.1+9", "1.0.0-alpha.2"},
      {"1.0.0-rc.1+z", "1.0.0+0"},    {"0.9.0+100", "0.10.0+1"},      {"1.0.0-9+z", "1.0.0-a+0"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(semver::compare(v(c.lower), v(c.higher)), std::strong_ordering::less) << c.lower << " < " << c.higher;
    EXPECT_EQ(semver::compare(v(c.higher), v(c.lower)), std::strong_ordering::greater) << c.higher << " > " << c.lower;
  }
}

TEST(SemverOrder, EqualOnlyWhenAllFivePartsAreEqual) {
  const std::vector<const char*> texts = {"1.0.0", "1.0.0-rc.1", "1.0.0+7", "1.0.0-rc.1+7", "1.0.0+007"};
  for (const char* left : texts) {
    for (const char* right : texts) {
      const bool same = std::string(left) == right;
      EXPECT_EQ(semver::compare(v(left), v(right)) == std::strong_ordering::equal, same) << left << " vs " << right;
      EXPECT_EQ(v(left) == v(right), same) << left << " vs " << right;
    }
  }
}

}  // namespace
