// Compact and pretty output, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sjson/text.hpp"
#include "sjson/writer.hpp"

namespace {

// {"a":[],"b":{},"c":[1,-2],"d":{"e":null,"f":true},"g":"x"}
void write_sample(sjson::Writer& writer) {
  // Emits the document shown above through the streaming calls. Each key is followed by exactly
  // one value or container, in the order a reader would meet them.
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.end_array();
  writer.key("b");
  writer.begin_object();
  writer.end_object();
  writer.key("c");
  writer.begin_array();
  // Both integer overloads are used, so the signed and the unsigned paths each appear in the
  // output.
  writer.number(std::uint64_t{1});
  writer.number(std::int64_t{-2});
  writer.end_array();
  writer.key("d");
  writer.begin_object();
  writer.key("e");
  writer.null();
  writer.key("f");
  writer.boolean(true);
  writer.end_object();
  writer.key("g");
  writer.string("x");
  writer.end_object();
}

TEST(SjsonWriter, CompactHasNoWhiteSpace) {
  sjson::Writer writer(sjson::Style::Compact);
  write_sample(writer);
  // finish() yields the whole text; value() fails the test if the writer reports an error.
  EXPECT_EQ(writer.finish().value(),
            R"({"a":[],"b":{},"c":[1,-2],"d":{"e":null,"f":true},"g":"x"})");
}

TEST(SjsonWriter, PrettyIndentsByTwoBlanksWithoutFinalLineBreak) {
  sjson::Writer writer(sjson::Style::Pretty);
  write_sample(writer);
  // Nested members are indented two blanks per level, and a colon is followed by one blank. Empty
  // containers stay on one line as [] and {}. Nothing follows the final brace.
  EXPECT_EQ(writer.finish().value(),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    -2\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": null,\n"
            "    \"f\": true\n"
            "  },\n"
            "  \"g\": \"x\"\n"
            "}");
}

TEST(SjsonWriter, EmptyContainersAtTheTop) {
  // At the top level an empty array is "[]" in both styles, and an empty object is "{}" even in
  // pretty style.
  EXPECT_EQ(sjson::to_pretty(std::vector<std::string>{}).value(), "[]");
  EXPECT_EQ(sjson::to_compact(std::vector<std::string>{}).value(), "[]");
  sjson::Writer writer(sjson::Style::Pretty);
  writer.begin_object();
  writer.end_object();
  EXPECT_EQ(writer.finish().value(), "{}");
}

TEST(SjsonWriter, NestedArraysInPrettyForm) {
  // The empty first element stays "[]" inside the pretty output, while the filled arrays open onto
  // new lines indented one level deeper.
  const std::vector<std::vector<std::string>> values{{}, {"a"}, {"b", "c"}};
  EXPECT_EQ(sjson::to_pretty(values).value(),
            "[\n  [],\n  [\n    \"a\"\n  ],\n  [\n    \"b\",\n    \"c\"\n  ]\n]");
  EXPECT_EQ(sjson::to_compact(values).value(), R"([[],["a"],["b","c"]])");
}

TEST(SjsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const std::string text = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \xc3\xa9 \xf0\x9f\x98\x80 ") +
                           std::string(1, '\0');
  EXPECT_EQ(sjson::quote(text),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / \xc3\xa9 \xf0\x9f\x98\x80 \\u0000\"");
}

TEST(SjsonWriter, IllFormedUtf8IsReplacedNotCopied) {
  // "a\xff" "b" is split so that b is not read as part of the hex escape. Each ill-formed sequence
  // becomes U+FFFD (EF BF BD): a stray 0xff gives one, a cut-off three-byte sequence gives one,
  // and an encoded surrogate gives one per byte, so three.
  EXPECT_EQ(sjson::quote("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(sjson::quote("\xe2\x82"), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(sjson::quote("\xc3\xa9\xed\xa0\x80"), "\"\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(SjsonWriter, OptionalAndNumbers) {
  // An empty optional is written as null, and a full one as its content.
  EXPECT_EQ(sjson::to_compact(std::optional<std::string>{}).value(), "null");
  EXPECT_EQ(sjson::to_compact(std::optional<std::string>{"v"}).value(), "\"v\"");
  EXPECT_EQ(sjson::to_compact(std::numeric_limits<std::uint64_t>::max()).value(),
            "18446744073709551615");
  EXPECT_EQ(sjson::to_compact(std::numeric_limits<std::int32_t>::min()).value(), "-2147483648");
  EXPECT_EQ(sjson::to_compact(std::uint32_t{4294967295u}).value(), "4294967295");
  EXPECT_EQ(sjson::to_compact(2.5).value(), "2.5");
  // NaN has no JSON form, so it is written as null rather than refused.
  EXPECT_EQ(sjson::to_compact(std::nan("")).value(), "null");
}

TEST(SjsonWriter, PathsMustBeValidUtf8) {
  // Paths are written as strings only when their bytes are valid UTF-8. Unlike quote, which
  // replaces bad bytes, writing a path with a 0xff byte fails with an error.
  EXPECT_EQ(sjson::to_compact(std::filesystem::path("/Applications/Caf\xc3\xa9.app")).value(),
            "\"/Applications/Caf\xc3\xa9.app\"");
  auto refused = sjson::to_compact(std::filesystem::path("/tmp/bad\xff"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(SjsonText, FloatsUseTheShortestForm) {
  // Each double gets the shortest digits that read back to the same value. Integral values keep
  // ".0", and -0.0 keeps its sign. Plain notation is used from 1e-5 up to 1e15, and exponent form
  // outside that range (1e16, 1e-6), with no '+' and no leading zeros in the exponent. 2^64 needs
  // seventeen significant digits.
  const std::vector<std::pair<double, std::string>> cases{
      {60.0, "60.0"},
      {2.5, "2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {123.456, "123.456"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {-1e30, "-1e30"},
      {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(sjson::format_float(value), text) << text;
}

TEST(SjsonText, DebugQuoting) {
  EXPECT_EQ(sjson::debug_quoted("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(sjson::debug_quoted(std::string("x\x01y") + std::string(1, '\0')),
            "\"x\\u{1}y\\0\"");
  EXPECT_EQ(sjson::debug_quoted("caf\xc3\xa9 '"), "\"caf\xc3\xa9 '\"");
}

}  // namespace
