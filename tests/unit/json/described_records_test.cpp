// Records made from one field table each (sjson/record.hpp): the reader, both writers and the
// debug rendering of sample records, with both ways of writing absent optional values.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sjson/record.hpp"

namespace described {

enum class Mood { Calm, Stormy };

// The std::type_identity tag lets each type's describe overload be found by its type. Each entry
// pairs the JSON text with the debug name: "calm" is what the writers and sjson::to_string
// produce, and "Calm" is what debug_string shows.
constexpr auto describe(std::type_identity<Mood>) {
  return sjson::enumeration<Mood>("Mood", {{"calm", "Calm"}, {"stormy", "Stormy"}});
}

// Kept in a file: every key written, absent values as null.
struct Note {
  // Not marked defaulted, so a Note without "title" is refused with "missing field `title`".
  std::string title;
  std::optional<std::string> body;
  std::uint32_t revision = 1;  // may be absent on read
  Mood mood = Mood::Calm;
  // The JSON key is "createdAt", while "created_at" is only its debug name. A document that uses
  // "created_at" is still accepted; that key is treated as unknown and skipped, and this field
  // stays empty.
  std::optional<std::string> created_at;
  friend bool operator==(const Note&, const Note&) = default;
};

// Absent::Null makes the writers emit every key, with null for empty optionals. The field order
// here is the order the writers use, and it is also the element order of the five-element array
// form.
constexpr auto describe(std::type_identity<Note>) {
  return sjson::record<Note>("Note", sjson::Absent::Null, sjson::field("title", &Note::title),
                             sjson::field("body", &Note::body),
                             sjson::field("revision", &Note::revision).defaulted(),
                             sjson::field("mood", &Note::mood),
                             sjson::field("createdAt", &Note::created_at).debug_as("created_at"));
}

struct Circle {
  std::uint32_t radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Square {
  std::optional<std::uint32_t> side;
  friend bool operator==(const Square&, const Square&) = default;
};

constexpr auto describe(std::type_identity<Circle>) {
  // Absent::Omit leaves an empty side out, so Square{} is written as just its tag.
  return sjson::record<Circle>("Circle", sjson::Absent::Omit, sjson::field("radius", &Circle::radius));
}
constexpr auto describe(std::type_identity<Square>) {
  return sjson::record<Square>("Square", sjson::Absent::Omit, sjson::field("side", &Square::side));
}

struct Shape {
  std::variant<Circle, Square> value;
  friend bool operator==(const Shape&, const Shape&) = default;
};

constexpr auto describe(std::type_identity<Shape>) {
  // The tag member is "kind". The names are listed in the variant's alternative order, so "circle"
  // selects Circle and "square" selects Square. The writers put the tag before the record's own
  // fields.
  return sjson::tagged("Shape", "kind", &Shape::value, {"circle", "square"});
}

// Sent as a reply: absent optional values left out.
struct Board {
  std::string name;
  std::optional<Note> pinned;
  std::vector<Shape> shapes;  // may be absent on read
  friend bool operator==(const Board&, const Board&) = default;
};

constexpr auto describe(std::type_identity<Board>) {
  // With Omit, an empty pinned note is left out of the output. Shapes is a vector rather than an
  // optional, so it is still written, as [] when empty. Being defaulted only lets the key be
  // absent on read.
  return sjson::record<Board>("Board", sjson::Absent::Omit, sjson::field("name", &Board::name),
                              sjson::field("pinned", &Board::pinned),
                              sjson::field("shapes", &Board::shapes).defaulted());
}

using sjson::debug_string;
using sjson::read_json;
using sjson::write_json;

}  // namespace described

namespace {

using described::Board;
using described::Circle;
using described::Mood;
using described::Note;
using described::Shape;
using described::Square;

struct Case {
  std::string text;
  // An empty error means the document is accepted, which is why the test maps success to an empty
  // string.
  std::string error;  // empty: accepted
};

class DescribedRecordReading : public ::testing::TestWithParam<Case> {};

TEST_P(DescribedRecordReading, BoardDocuments) {
  auto board = sjson::parse<Board>(GetParam().text);
  // Turns both outcomes into one string, so a single column in the table covers accepted and
  // refused documents.
  EXPECT_EQ(board.has_value() ? std::string() : board.error().to_string(), GetParam().error)
      << GetParam().text;
}

// Unknown keys such as "other" are skipped along with everything nested inside them. The duplicate
// is reported at its key's closing quote, which is column 18. "shapes":null is refused even though
// the field is defaulted, because defaulted only covers a key that is absent. The last three cases
// use the array form, where fields come in table order and a shape is its tag followed by its
// fields. ["square"] is accepted with no side, while ["circle"] is refused: the length there
// counts only the fields after the tag (0), and radius is required.
INSTANTIATE_TEST_SUITE_P(
    Boards, DescribedRecordReading,
    ::testing::Values(
        Case{R"({"name":"b"})", ""},
        Case{R"({"name":"b","shapes":[{"kind":"square"}],"other":[1,{"x":null}]})", ""},
        Case{R"({})", "missing field `name` at line 1 column 2"},
        Case{R"({"name":"b","name":"c"})", "duplicate field `name` at line 1 column 18"},
        Case{R"({"name":"b","shapes":null})",
             "invalid type: null, expected a sequence at line 1 column 25"},
        Case{R"({"name":"b","pinned":{"mood":"calm"}})",
             "missing field `title` at line 1 column 36"},
        Case{R"({"name":"b","pinned":{"title":"t","mood":"windy"}})",
             "unknown variant `windy`, expected `calm` or `stormy` at line 1 column 48"},
        Case{R"({"name":"b","pinned":{"title":"t","mood":"calm","revision":-1}})",
             "invalid value: integer `-1`, expected u32 at line 1 column 61"},
        Case{R"({"name":"b","pinned":{"title":"t","mood":"calm","created_at":"x"}})", ""},
        Case{R"({"name":"b","pinned":5})",
             "invalid type: integer `5`, expected struct Note at line 1 column 22"},
        Case{R"({"name":"b","pinned":{"title":"t","mood":3}})",
             "invalid type: integer `3`, expected enum Mood at line 1 column 42"},
        Case{R"({"name":"b","shapes":[{"kind":"circle"}]})",
             "missing field `radius` at line 1 column 39"},
        Case{R"({"name":"b","shapes":["oval"]})",
             "invalid type: string \"oval\", expected internally tagged enum Shape at line 1 "
             "column 28"},
        Case{R"(["b", null, [["circle", 2], ["square"]]])", ""},
        Case{R"(["b", ["t"]])", "invalid length 1, expected struct Note with 5 elements at line 1 column 11"},
        Case{R"(["b", null, [["circle"]]])",
             "invalid length 0, expected struct variant Shape::Circle with 1 elements at line 1 "
             "column 23"}));

TEST(DescribedRecord, ReadsEveryFieldAndKeepsDefaultsOfAbsentOnes) {
  // Keys come in any order and the circle's tag comes after its radius. The mood is written in the
  // one-key {"stormy":null} form, and "body":null reads as an empty optional.
  auto board = sjson::parse<Board>(
      R"({"shapes":[{"radius":4,"kind":"circle"},{"kind":"square","side":2}],"name":"b",)"
      R"("pinned":{"createdAt":"2026-01-02T03:04:05Z","mood":{"stormy":null},"title":"t","body":null}})");
  ASSERT_TRUE(board.has_value()) << board.error().to_string();
  // Revision was absent from the document, so it keeps its default of 1.
  const Note expected_note{"t", std::nullopt, 1, Mood::Stormy, "2026-01-02T03:04:05Z"};
  const Board expected{"b", expected_note, {Shape{Circle{4}}, Shape{Square{2}}}};
  EXPECT_EQ(*board, expected);
}

TEST(DescribedRecord, WritersFollowEachRecordsRuleForAbsentValues) {
  // The board leaves absent values out; the note inside it writes them as null.
  const Board board{"b", Note{"t", std::nullopt, 3, Mood::Calm, std::nullopt},
                    {Shape{Square{}}, Shape{Circle{7}}}};
  // The empty square writes only "kind", and the circle writes its tag first.
  EXPECT_EQ(sjson::to_compact(board).value(),
            R"({"name":"b","pinned":{"title":"t","body":null,"revision":3,"mood":"calm",)"
            R"("createdAt":null},"shapes":[{"kind":"square"},{"kind":"circle","radius":7}]})");
  // The pretty writer indents by two spaces. The empty pinned note is omitted, but the empty
  // shapes vector is still written as [].
  EXPECT_EQ(sjson::to_pretty(Board{"b", std::nullopt, {}}).value(),
            "{\n  \"name\": \"b\",\n  \"shapes\": []\n}");

  // Reading the pretty output back must give an equal board, which checks that the writer and the
  // reader agree.
  auto again = sjson::parse<Board>(sjson::to_pretty(board).value());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, board);
}

TEST(DescribedRecord, DebugRenderingUsesDebugNames) {
  const Note note{"t\"q", "b", 2, Mood::Stormy, std::nullopt};
  // Debug output uses debug names. Strings are quoted with their escapes, optionals show as
  // Some(...) or None, and enums show their debug name.
  EXPECT_EQ(debug_string(note),
            R"(Note { title: "t\"q", body: Some("b"), revision: 2, mood: Stormy, created_at: None })");
  // A shape shows only its inner record, with no tag.
  EXPECT_EQ(debug_string(Board{"b", std::nullopt, {Shape{Circle{1}}, Shape{Square{}}}}),
            R"(Board { name: "b", pinned: None, shapes: [Circle { radius: 1 }, Square { side: None }] })");
  EXPECT_EQ(debug_string(std::optional<Mood>(Mood::Calm)), "Some(Calm)");
  // to_string gives the JSON text of the enum, not its debug name.
  EXPECT_EQ(sjson::to_string(Mood::Stormy), "stormy");
}

}  // namespace
