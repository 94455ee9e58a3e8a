// The record shapes of the reader (plain records, unit enumerations, internally tagged
// records) on small sample records, with the exact error texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sjson/reader.hpp"

namespace sample {

enum class Shade { Light, Dark, Dim };
// Texts are listed in enum order, because read_json turns the matched index straight into a Shade
// with static_cast.
constexpr std::array<std::string_view, 3> kShadeTexts{"light", "dark", "dim"};

// read_unit_enum accepts either a plain string or a one-key object whose value is null. It stores
// the position of the matched text in index.
bool read_json(sjson::Reader& reader, Shade& out) {
  std::size_t index = 0;
  if (!reader.read_unit_enum("enum Shade", kShadeTexts, index)) return false;
  out = static_cast<Shade>(index);
  return true;
}

struct Probe {
  std::string name;                 // required
  std::optional<std::uint32_t> size;
  std::vector<std::string> tags;    // empty when absent
  Shade shade = Shade::Light;       // required
};

bool read_json(sjson::Reader& reader, Probe& out) {
  // The second member marks a field as required. The index handed to the callback is the field's
  // position in this table.
  static constexpr std::array<sjson::Field, 4> kFields{
      {{"name", true}, {"size"}, {"tags"}, {"shade", true}}};
  // Resetting out first means fields that are absent from the document end up empty or at their
  // defaults, never with leftover values.
  out = {};
  // read_struct handles key matching, skipping of unknown keys, duplicates, missing required
  // fields and the four-element array form. The callback reads one field's value and returns false
  // to stop.
  return reader.read_struct("struct Probe", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.name);
      case 1: return read_json(reader, out.size);
      case 2: return read_json(reader, out.tags);
      // The default case is index 3, shade.
      default: return read_json(reader, out.shade);
    }
  });
}

struct Circle {
  std::uint32_t radius = 0;  // required
};
struct Square {
  std::optional<std::uint32_t> side;
};
struct Shape {
  std::variant<Circle, Square> value;
};

constexpr std::array<sjson::Field, 1> kCircleFields{{{"radius", true}}};
constexpr std::array<sjson::Field, 1> kSquareFields{{{"side"}}};
// Each entry gives the tag text, the name used in error messages, and that variant's field table.
constexpr std::array<sjson::TaggedVariant, 2> kShapeVariants{{
    {"circle", "struct variant Shape::Circle", kCircleFields},
    {"square", "struct variant Shape::Square", kSquareFields},
}};

bool read_json(sjson::Reader& reader, Shape& out) {
  // Once the tag is known, the first callback sets the matching alternative. Only after that does
  // the second read a field of it, by variant index and field index. Members that come before the
  // tag are still read, and their errors still point at their own place in the text.
  return reader.read_internally_tagged(
      "internally tagged enum Shape", "kind", kShapeVariants,
      [&](std::size_t variant) {
        if (variant == 0) {
          out.value = Circle{};
        } else {
          out.value = Square{};
        }
      },
      [&](std::size_t variant, std::size_t) {
        // The field index is not used, because each variant has exactly one field.
        return variant == 0 ? read_json(reader, std::get<Circle>(out.value).radius)
                            : read_json(reader, std::get<Square>(out.value).side);
      });
}

}  // namespace sample

namespace {

using sample::Probe;
using sample::Shade;
using sample::Shape;

struct Case {
  std::string text;
  std::string error;  // empty: accepted
};

template <class T>
std::string error_of(const std::string& text) {
  auto result = sjson::parse<T>(text);
  return result.has_value() ? std::string() : result.error().to_string();
}

class SjsonRecordShape : public ::testing::TestWithParam<Case> {};

TEST_P(SjsonRecordShape, ProbeDocuments) {
  EXPECT_EQ(error_of<Probe>(GetParam().text), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SjsonRecordShape,
    ::testing::Values(
        Case{R"({"name":"a","shade":"dark"})", ""},
        Case{R"({"shade":"dark","name":"a"})", ""},
        Case{R"({"shade":"dark"})", "missing field `name` at line 1 column 16"},
        Case{R"({})", "missing field `name` at line 1 column 2"},
        Case{R"({"name":"a"})", "missing field `shade` at line 1 column 12"},
        Case{R"({"name":"a","name":"b","shade":"dark"})",
             "duplicate field `name` at line 1 column 18"},
        Case{R"({"size":null,"size":null,"name":"a","shade":"dark"})",
             "duplicate field `size` at line 1 column 19"},
        Case{R"({"x":1,"x":2,"name":"a","shade":"dark"})",
             "duplicate field `x` at line 1 column 10"},
        Case{R"({"x":{"deep":[1,{"y":null,"y":2}],"z":"\u00e9"},"name":"a","shade":"dark"})", ""},
        Case{R"({"x":[1,2,,"name":"a","shade":"dark"})", "expected value at line 1 column 11"},
        Case{R"({"Name":"a","shade":"dark"})", "missing field `name` at line 1 column 27"},
        Case{R"({"na\u006de":"a","shade":"dark"})", ""},
        Case{R"({"name":"a","shade":"Dark"})",
             "unknown variant `Dark`, expected one of `light`, `dark`, `dim` at line 1 column 26"},
        Case{R"({"name":"a","shade":{"dim":null}})", ""},
        Case{R"({"name":"a","shade":{"dim":1}})",
             "invalid type: integer `1`, expected unit at line 1 column 28"},
        Case{R"({"name":"a","shade":{"dim":null,"dark":null}})",
             "expected `}` at line 1 column 32"},
        Case{R"({"name":"a","shade":{}})", "expected value at line 1 column 22"},
        Case{R"({"name":"a","shade":5})",
             "invalid type: integer `5`, expected enum Shade at line 1 column 21"},
        Case{R"({"name":"a","shade":null})",
             "invalid type: null, expected enum Shade at line 1 column 24"},
        Case{R"({"name":"a","size":null,"shade":"dim"})", ""},
        Case{R"({"name":"a","size":-1,"shade":"dim"})",
             "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        Case{R"({"name":"a","tags":null,"shade":"dim"})",
             "invalid type: null, expected a sequence at line 1 column 23"},
        Case{R"(["a", 3, ["t"], "dim"])", ""},
        Case{R"(["a", null, [], "dim"] )", ""},
        Case{R"(["a"])", "invalid length 1, expected struct Probe with 4 elements at line 1 column 5"},
        Case{R"([])", "invalid length 0, expected struct Probe with 4 elements at line 1 column 2"},
        Case{R"(["a",null,[],"dim",1])", "trailing characters at line 1 column 20"},
        Case{R"(["a",null,[],"dim",])", "trailing comma at line 1 column 20"},
        Case{R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        Case{R"("probe")", "invalid type: string \"probe\", expected struct Probe at line 1 column 7"},
        Case{R"({"name":"a","shade":"dark"} x)", "trailing characters at line 1 column 29"}));

TEST(SjsonRecordShape, ProbeValuesAreRead) {
  auto probe = sjson::parse<Probe>(R"({"tags":["x","y"],"size":7,"name":"n","shade":{"dim":null}})");
  ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
  EXPECT_EQ(probe->name, "n");
  EXPECT_EQ(probe->size, std::optional<std::uint32_t>(7));
  EXPECT_EQ(probe->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(probe->shade, Shade::Dim);

  auto from_array = sjson::parse<Probe>(R"(["n"])");
  EXPECT_FALSE(from_array.has_value());
  // Inside a vector the array form works too. Here size comes from the second element.
  auto short_array = sjson::parse<std::vector<Probe>>(R"([["n", 1, [], "light"]])");
  ASSERT_TRUE(short_array.has_value());
  EXPECT_EQ(short_array->at(0).size, std::optional<std::uint32_t>(1));
}

class SjsonTaggedShape : public ::testing::TestWithParam<Case> {};

TEST_P(SjsonTaggedShape, ShapeDocuments) {
  EXPECT_EQ(error_of<Shape>(GetParam().text), GetParam().error) << GetParam().text;
}

// The tag must be a string that matches a listed variant exactly. Unknown members are skipped here
// as well, and the tag may be duplicated no more than any other key. In the array form the tag
// comes first. The length in the ["circle"] error counts only the fields after it, and an empty
// array is reported as a missing tag.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SjsonTaggedShape,
    ::testing::Values(
        Case{R"({"radius":3,"kind":"circle"})", ""},
        Case{R"({"kind":"square"})", ""},
        Case{R"({"kind":"square","extra":{"a":[1]}})", ""},
        Case{R"({"kind":"circle"})", "missing field `radius` at line 1 column 17"},
        Case{R"({"radius":3})", "missing field `kind` at line 1 column 12"},
        Case{R"({"kind":"oval"})",
             "unknown variant `oval`, expected `circle` or `square` at line 1 column 14"},
        Case{R"({"kind":"Circle","radius":1})",
             "unknown variant `Circle`, expected `circle` or `square` at line 1 column 16"},
        Case{R"({"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        Case{R"({"radius":"x","kind":"circle"})",
             "invalid type: string \"x\", expected u32 at line 1 column 13"},
        Case{R"({"kind":"circle","radius":1,"radius":2})",
             "duplicate field `radius` at line 1 column 36"},
        Case{R"({"kind":"circle","kind":"circle","radius":1})",
             "duplicate field `kind` at line 1 column 23"},
        Case{R"({"radius":1,"kind":"circle","x":[})", "expected value at line 1 column 34"},
        Case{R"(["circle", 4])", ""},
        Case{R"(["circle"])",
             "invalid length 0, expected struct variant Shape::Circle with 1 elements at line 1 "
             "column 10"},
        Case{R"(["square"])", ""},
        Case{R"([])", "missing field `kind` at line 1 column 2"},
        Case{R"("circle")",
             "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 "
             "column 8"}));

TEST(SjsonTaggedShape, TagMayComeLastAndFieldsAreRead) {
  // The tag comes last in a multi-line document, so radius is read before the variant is known.
  auto shape = sjson::parse<Shape>("{\n  \"radius\": 12,\n  \"kind\": \"circle\"\n}");
  ASSERT_TRUE(shape.has_value()) << shape.error().to_string();
  EXPECT_EQ(std::get<sample::Circle>(shape->value).radius, 12u);
  // The reader goes on after the record as usual.
  auto list = sjson::parse<std::vector<Shape>>(R"([{"side":2,"kind":"square"},{"kind":"circle","radius":1}])");
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(std::get<sample::Square>(list->at(0).value).side, std::optional<std::uint32_t>(2));
  EXPECT_EQ(std::get<sample::Circle>(list->at(1).value).radius, 1u);
}

TEST(SjsonTaggedShape, ErrorsInsideBufferedMembersPointAtTheValue) {
  auto shape = sjson::parse<Shape>("{\n  \"radius\": -4,\n  \"kind\": \"circle\"\n}");
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().to_string(),
            "invalid value: integer `-4`, expected u32 at line 2 column 14");
}

}  // namespace
