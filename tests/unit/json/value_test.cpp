// Free-form values read strictly and written back.
#include <gtest/gtest.h>

#include "sjson/value.hpp"

namespace {

TEST(SjsonValue, ReadsEveryKind) {
  // "u" is the largest 64-bit unsigned value, which no signed integer can hold, so reading it back
  // as uint64_t checks that unsigned numbers are stored without loss.
  auto value = sjson::parse_value(
      R"({"s":"t","u":18446744073709551615,"i":-5,"f":1.5,"b":false,"n":null,"a":[1,{}]})");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  // The element is compared with a plain literal, so the value type must compare equal to strings
  // and booleans directly.
  EXPECT_EQ((*value)["s"], "t");
  EXPECT_EQ((*value)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*value)["i"].get<std::int64_t>(), -5);
  EXPECT_EQ((*value)["f"].get<double>(), 1.5);
  EXPECT_EQ((*value)["b"], false);
  EXPECT_TRUE((*value)["n"].is_null());
  EXPECT_EQ((*value)["a"].size(), 2u);
}

TEST(SjsonValue, WritesKeysInByteOrderAndKeepsTheLastOfRepeatedKeys) {
  // "code" appears twice and only the last, "y", survives. Keys are then written in byte order,
  // "code" < "diagnosticsPath" < "stage", whatever order they were read in.
  auto value = sjson::parse_value(R"({"stage":"resolve","code":"x","code":"y","diagnosticsPath":null})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(sjson::to_compact(*value).value(),
            R"({"code":"y","diagnosticsPath":null,"stage":"resolve"})");
}

TEST(SjsonValue, OrderedValuesKeepTheirOrder) {
  // nlohmann::ordered_json keeps insertion order, and both writers must keep it instead of
  // sorting: "state" comes before "payload".
  nlohmann::ordered_json value;
  value["state"] = "planning";
  value["payload"] = {{"action", "install"}};
  EXPECT_EQ(sjson::to_compact(value).value(), R"({"state":"planning","payload":{"action":"install"}})");
  EXPECT_EQ(sjson::to_pretty(value).value(),
            "{\n  \"state\": \"planning\",\n  \"payload\": {\n    \"action\": \"install\"\n  }\n}");
}

TEST(SjsonValue, RoundTripsFloatsAndNonAscii) {
  auto value = sjson::parse_value(R"(["\u00e9\ud83d\ude00",6e1,-0.5,1e-7])");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(sjson::to_compact(*value).value(), "[\"\xc3\xa9\xf0\x9f\x98\x80\",60.0,-0.5,1e-7]");
}

TEST(SjsonValue, RefusesWhatIsNotAValue) {
  // Columns count from 1: in "[1,2] [" the stray bracket is the seventh character.
  auto refused = sjson::parse_value("[1,2] [");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "trailing characters at line 1 column 7");
  auto nothing = sjson::parse_value("}");
  ASSERT_FALSE(nothing.has_value());
  // A lone '}' fails at column 1 because no value can start with it.
  EXPECT_EQ(nothing.error().to_string(), "expected value at line 1 column 1");
}

}  // namespace
