// Syntax, number, string and nesting rules of the strict reader, with the exact error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sjson/reader.hpp"
#include "sjson/value.hpp"

namespace {

struct Refused {
  std::string text;
  std::string error;
};

// Reads any value without a target type. The marker "<accepted>" cannot be mistaken for any error
// text in the table.
std::string error_of_value(const std::string& text) {
  auto result = sjson::parse_value(text);
  return result.has_value() ? "<accepted>" : result.error().to_string();
}

template <class T>
std::string error_of(const std::string& text) {
  auto result = sjson::parse<T>(text);
  return result.has_value() ? "<accepted>" : result.error().to_string();
}

class SjsonSyntax : public ::testing::TestWithParam<Refused> {};

TEST_P(SjsonSyntax, RefusesWithPositionedDescription) {
  EXPECT_EQ(error_of_value(GetParam().text), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, SjsonSyntax,
    ::testing::Values(
        Refused{"", "EOF while parsing a value at line 1 column 0"},
        Refused{"   ", "EOF while parsing a value at line 1 column 3"},
        Refused{"{} x", "trailing characters at line 1 column 4"},
        Refused{"{}}", "trailing characters at line 1 column 3"},
        Refused{"[1,]", "trailing comma at line 1 column 4"},
        Refused{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Refused{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Refused{"{1:2}", "key must be a string at line 1 column 2"},
        Refused{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Refused{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Refused{"[", "EOF while parsing a list at line 1 column 1"},
        Refused{"[1,", "EOF while parsing a value at line 1 column 3"},
        Refused{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        Refused{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Refused{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Refused{"nul", "EOF while parsing a value at line 1 column 3"},
        Refused{"nulx", "expected ident at line 1 column 4"},
        Refused{"trux", "expected ident at line 1 column 4"},
        Refused{"fals", "EOF while parsing a value at line 1 column 4"},
        Refused{"x", "expected value at line 1 column 1"},
        Refused{"[1,x]", "expected value at line 1 column 4"},
        Refused{"01", "invalid number at line 1 column 2"},
        Refused{"-", "EOF while parsing a value at line 1 column 1"},
        Refused{"-a", "invalid number at line 1 column 2"},
        Refused{"1.", "EOF while parsing a value at line 1 column 2"},
        Refused{"1.e5", "invalid number at line 1 column 3"},
        Refused{"1e", "EOF while parsing a value at line 1 column 2"},
        Refused{"1e+x", "invalid number at line 1 column 4"},
        Refused{"1e400", "number out of range at line 1 column 5"},
        Refused{"-1e400", "number out of range at line 1 column 6"},
        Refused{"\"\\x\"", "invalid escape at line 1 column 3"},
        Refused{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        Refused{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Refused{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        Refused{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Refused{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        Refused{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Refused{"\"a\x01"
                "b\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 3"},
        Refused{"\"a\nb\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                "column 0"},
        Refused{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        Refused{"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        Refused{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        Refused{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        Refused{"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
        Refused{"\xff", "expected value at line 1 column 1"},
        Refused{"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        Refused{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        Refused{"[\r\n1,\r\n]", "trailing comma at line 3 column 1"}));

TEST(SjsonStrings, DecodesEscapesAndKeepsUtf8) {
  auto text = sjson::parse<std::string>(
      "\"q\\\" b\\\\ s\\/ \\b\\f\\n\\r\\t \\u00e9 \\ud83d\\ude00 \xc3\xa9 \\u0000\"");
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  // The trailing NUL is appended as std::string(1, '\0'), because a NUL written inside the literal
  // would end the C string there.
  EXPECT_EQ(*text, std::string("q\" b\\ s/ \b\f\n\r\t \xc3\xa9 \xf0\x9f\x98\x80 \xc3\xa9 ") +
                       std::string(1, '\0'));
}

TEST(SjsonStrings, ReadsAHugeString) {
  // A 16 MiB body checks that strings have no length cap.
  std::string body(16 * 1024 * 1024, 'x');
  // Replacing two bytes with a two-byte sequence keeps the size the same and puts a multibyte
  // character in the middle of the large body.
  body.replace(body.size() / 2, 2, "\xc3\xa9");
  auto text = sjson::parse<std::string>("\"" + body + "\"");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, body);
}

struct NumberCase {
  std::string text;
  std::string outcome;  // the value as text, or the error
};

template <class T>
std::string outcome_of(const std::string& text) {
  auto result = sjson::parse<T>(text);
  if (!result.has_value()) return result.error().to_string();
  // Accepted numbers are printed back with std::to_string, so one text column holds either the
  // value or the error.
  return std::to_string(*result);
}

// "-0" is read as the integer 0. One past the u64 maximum no longer fits any integer, so it is
// read as floating point and refused as the wrong type. A fraction or an exponent always makes a
// float, even when the value is whole, as with 60.0, 6e1 and 1E2. A quoted number is not turned
// into a number. For a sequence or map the column is the one before its opening bracket: 0 for
// "[]" and 1 for " {}".
TEST(SjsonNumbers, UnsignedSixtyFourBitRange) {
  const std::vector<NumberCase> cases{
      {"0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"60.0", "invalid type: floating point `60.0`, expected u64 at line 1 column 4"},
      {"6e1", "invalid type: floating point `60.0`, expected u64 at line 1 column 3"},
      {"1E2", "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"[]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {" {}", "invalid type: map, expected u64 at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of<std::uint64_t>(c.text), c.outcome) << c.text;
}

// Integers outside the 32-bit ranges are refused as "invalid value" and quote the integer, unlike
// the float case for 64-bit overflow.
TEST(SjsonNumbers, ThirtyTwoBitRanges) {
  const std::vector<NumberCase> signed_cases{
      {"2147483647", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"3000000000", "invalid value: integer `3000000000`, expected i32 at line 1 column 10"},
      {"-1", "-1"},
      {"1.5", "invalid type: floating point `1.5`, expected i32 at line 1 column 3"},
  };
  for (const auto& c : signed_cases) EXPECT_EQ(outcome_of<std::int32_t>(c.text), c.outcome);
  const std::vector<NumberCase> unsigned_cases{
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"2.0", "invalid type: floating point `2.0`, expected u32 at line 1 column 3"},
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(outcome_of<std::uint32_t>(c.text), c.outcome);
}

// Just above the i64 maximum the value still fits in u64, so it is refused as an integer value.
// Just below the minimum it fits no integer type, so it is read as floating point and reported as
// the wrong type.
TEST(SjsonNumbers, SignedSixtyFourBitRange) {
  const std::vector<NumberCase> cases{
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of<std::int64_t>(c.text), c.outcome);
}

// Too small to represent turns into 0.0 without an error, unlike "1e400", which is refused as out
// of range.
TEST(SjsonNumbers, TinyNumbersUnderflowToZero) {
  auto value = sjson::parse<double>("1e-400");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 0.0);
  // Many leading zeros in the fraction together with a large negative exponent still underflow
  // quietly to zero.
  auto padded = sjson::parse<double>("0.00000000000000000000000000000001e-300");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, 0.0);
}

// Each message names both the kind found and the kind wanted. A found string is quoted again with
// its escapes, and a path asks for a "path string".
TEST(SjsonTypes, NamesWhatWasFoundAndWhatWasExpected) {
  EXPECT_EQ(error_of<std::string>("5"),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(error_of<std::string>("-5"),
            "invalid type: integer `-5`, expected a string at line 1 column 2");
  EXPECT_EQ(error_of<std::string>("null"),
            "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(error_of<bool>("\"false\""),
            "invalid type: string \"false\", expected a boolean at line 1 column 7");
  EXPECT_EQ(error_of<bool>("\"a\\\"b\\n\""),
            "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 8");
  EXPECT_EQ(error_of<std::vector<std::string>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(error_of<std::vector<std::string>>("null"),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(error_of<std::vector<std::string>>("[\"a\", 1]"),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(error_of<std::optional<std::string>>("1.25"),
            "invalid type: floating point `1.25`, expected a string at line 1 column 4");
  EXPECT_EQ(error_of<std::filesystem::path>("false"),
            "invalid type: boolean `false`, expected path string at line 1 column 5");
  // A broken value is reported as broken, not as the wrong type.
  EXPECT_EQ(error_of<std::string>("nulL"), "expected ident at line 1 column 4");
  // The type is judged from the first character, so "[1" is reported as a sequence at column 0
  // before its missing bracket is ever seen.
  EXPECT_EQ(error_of<std::string>("[1"), "invalid type: sequence, expected a string at line 1 column 0");
}

TEST(SjsonTypes, OptionalTakesNullAsNothing) {
  // Whitespace around null is allowed, and null gives an empty optional rather than an error.
  auto none = sjson::parse<std::optional<std::string>>(" null ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = sjson::parse<std::optional<std::string>>("\"x\"");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->value(), "x");
}

// Builds depth openers followed by the same number of closers.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(SjsonNesting, AcceptsUpToTheLimit) {
  // Exactly kMaxDepth levels are accepted, both for arrays and for objects.
  EXPECT_TRUE(sjson::parse_value(nested(sjson::kMaxDepth, "[", "]")).has_value());
  std::string objects;
  for (std::size_t i = 0; i < sjson::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1";
  for (std::size_t i = 0; i < sjson::kMaxDepth; ++i) objects += "}";
  EXPECT_TRUE(sjson::parse_value(objects).has_value());
}

TEST(SjsonNesting, RefusesOneLevelMore) {
  // The opener one level past the limit is reported at its own column.
  EXPECT_EQ(error_of_value(nested(sjson::kMaxDepth + 1, "[", "]")),
            "recursion limit exceeded at line 1 column 128");
}

TEST(SjsonNesting, HostileDepthFailsWithoutExhaustingTheStack) {
  // The reported column does not change for far deeper input, so the reader stops at the first
  // level past the limit instead of reading on.
  EXPECT_EQ(error_of_value(std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // Each object level is the five characters {"a":, so the brace one level past the limit sits at
  // column 127*5+1 = 636.
  EXPECT_EQ(error_of_value(objects), "recursion limit exceeded at line 1 column 636");
  // Skipped values are bounded the same way.
  const std::string brackets(100000, '[');
  sjson::Reader reader(brackets);
  // skip_value, used for unknown members, has the same depth limit as reading.
  EXPECT_FALSE(reader.skip_value());
  EXPECT_EQ(reader.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(SjsonReader, ReportsOnlyTheFirstProblem) {
  // The reader keeps the first error. A later fail call still returns false but does not replace
  // the message.
  sjson::Reader reader("[1, 2]");
  std::string text;
  EXPECT_FALSE(reader.read_string(text));
  EXPECT_FALSE(reader.fail("later problem"));
  EXPECT_EQ(reader.error().to_string(),
            "invalid type: sequence, expected a string at line 1 column 0");
}

TEST(SjsonReader, BytesFormFollowsTheSameRules) {
  // The byte-vector entry point checks UTF-8 the same way as the text form.
  const std::vector<std::uint8_t> good{'"', 0xc3, 0xa9, '"'};
  auto text = sjson::parse_bytes<std::string>(good);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "\xc3\xa9");
  const std::vector<std::uint8_t> bad{'"', 0xc3, '"'};
  auto refused = sjson::parse_bytes<std::string>(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid unicode code point at line 1 column 3");
}

}  // namespace
