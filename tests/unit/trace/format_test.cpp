/*
 * Pins down the exact text of formatted trace lines: a UTC timestamp with microseconds, the level
 * right-aligned in five columns, the spans outermost first with their fields in braces, then the
 * message and the event's fields. Each check builds an EventView by hand and calls format_line
 * with colours on or off, so no receiver is involved. One shared table checks how control
 * characters and ill-formed UTF-8 are escaped, both in messages and in field values. The display
 * and debug field forms are compared against their expected text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <trace/trace.hpp>

namespace {

using trace::EventView;
using trace::Field;
using trace::Level;

constexpr std::int64_t kLeapDayMicros = 1709251199123456;  // 2024-02-29T23:59:59.123456Z
constexpr const char* kLeapDayStamp = "2024-02-29T23:59:59.123456Z";

// Every event uses the same instant, so expected lines can start with kLeapDayStamp.
std::string plain_line(Level level, std::string_view message, const std::vector<Field>& fields = {},
                       const trace::SpanData* span = nullptr) {
  return trace::format_line(EventView{kLeapDayMicros, level, message, &fields, span}, {.colors = false});
}

std::string coloured_line(Level level, std::string_view message, const std::vector<Field>& fields = {},
                          const trace::SpanData* span = nullptr) {
  return trace::format_line(EventView{kLeapDayMicros, level, message, &fields, span}, {.colors = true});
}

// The span's own level and target do not appear in the lines checked; only its name, fields and
// parent chain do.
trace::SpanRef make_span(std::string_view name, std::vector<Field> fields, trace::SpanRef parent = nullptr) {
  return std::make_shared<trace::SpanData>(Level::Info, "tests", name, std::move(fields), std::move(parent));
}

// Two spaces follow the stamp: one separator, then INFO or WARN padded to five columns.
TEST(TraceFormat, WarnLineWithoutColoursMatchesLayout) {
  EXPECT_EQ(plain_line(Level::Warn, "journal recovery failed", {trace::display("error", "io error: denied")}),
            std::string(kLeapDayStamp) + "  WARN journal recovery failed error=io error: denied\n");
}

// A null field list behaves like an empty one, and an empty message adds no extra space before the
// fields.
TEST(TraceFormat, LineWithoutFieldsOrSpansEndsAfterMessage) {
  const std::vector<Field> none;
  EXPECT_EQ(trace::format_line(EventView{kLeapDayMicros, Level::Info, "Starting Tervalune Solmere Hub", nullptr,
                                         nullptr},
                               {.colors = false}),
            std::string(kLeapDayStamp) + "  INFO Starting Tervalune Solmere Hub\n");
  EXPECT_EQ(plain_line(Level::Info, "", {trace::display("count", 3)}),
            std::string(kLeapDayStamp) + "  INFO count=3\n");
}

TEST(TraceFormat, LevelIsRightAlignedInFiveColumnsWithItsColour) {
  struct Case {
    Level level;
    const char* plain;
    const char* colour;
  };
  const Case cases[] = {
      {Level::Trace, "TRACE", "\x1b[35m"}, {Level::Debug, "DEBUG", "\x1b[34m"}, {Level::Info, " INFO", "\x1b[32m"},
      {Level::Warn, " WARN", "\x1b[33m"},  {Level::Error, "ERROR", "\x1b[31m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(plain_line(c.level, "m"), std::string(kLeapDayStamp) + " " + c.plain + " m\n");
    // The timestamp is dimmed, and the level's colour also covers its padding space, each followed
    // by a reset.
    EXPECT_EQ(coloured_line(c.level, "m"), std::string("\x1b[2m") + kLeapDayStamp + "\x1b[0m " + c.colour + c.plain +
                                               "\x1b[0m m\n");
  }
}

// Span names and braces are bold, field names italic, and the '=' and ':' separators dim; the
// debug field keeps its quotes, and the display field is shown bare.
TEST(TraceFormat, ColouredLineWithSpansAndFields) {
  const auto outer = make_span("install_or_update", {trace::display("app_id", "demo")});
  const auto inner = make_span("download", {}, outer);
  const std::string expected = std::string("\x1b[2m") + kLeapDayStamp +
                               "\x1b[0m \x1b[32m INFO\x1b[0m "
                               "\x1b[1minstall_or_update\x1b[0m\x1b[1m{\x1b[0m\x1b[3mapp_id\x1b[0m\x1b[2m=\x1b[0mdemo"
                               "\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"
                               "\x1b[1mdownload\x1b[0m\x1b[2m:\x1b[0m "
                               "Downloading \x1b[3mbytes\x1b[0m\x1b[2m=\x1b[0m42 "
                               "\x1b[3mname\x1b[0m\x1b[2m=\x1b[0m\"a.zip\"\n";
  EXPECT_EQ(coloured_line(Level::Info, "Downloading", {trace::display("bytes", 42), trace::debug("name", "a.zip")},
                          inner.get()),
            expected);
}

// Spans are joined by ':' with no space, a span without fields shows only its name, and ': '
// separates the last span from the message.
TEST(TraceFormat, NestedSpansOutermostFirstWithSpaceSeparatedFields) {
  const auto root = make_span("get_app_status", {trace::display("app", "Demo App"), trace::debug("app_id", "demo")});
  const auto middle = make_span("get_apps", {}, root);
  const auto leaf = make_span("verify", {trace::display("attempt", 2)}, middle);
  EXPECT_EQ(plain_line(Level::Debug, "checking", {}, leaf.get()),
            std::string(kLeapDayStamp) +
                " DEBUG get_app_status{app=Demo App app_id=\"demo\"}:get_apps:verify{attempt=2}: checking\n");
}

TEST(TraceFormat, TimestampIsUtcWithMicroseconds) {
  struct Case {
    std::int64_t micros;
    const char* stamp;
  };
  // -1 lands on the last microsecond of 1969, so negative times go back to the previous second;
  // the last case is the final microsecond of year 9999.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951868800000000, "2000-03-01T00:00:00.000000Z"},
      {946643696000001, "1999-12-31T12:34:56.000001Z"},
      {kLeapDayMicros, kLeapDayStamp},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    const auto line = trace::format_line(EventView{c.micros, Level::Info, "m", nullptr, nullptr}, {.colors = false});
    EXPECT_EQ(line, std::string(c.stamp) + "  INFO m\n");
  }
}

struct EscapeCase {
  std::string input;
  std::string written;
};

const std::vector<EscapeCase>& escape_cases() {
  static const std::vector<EscapeCase> cases = {
      {"plain text", "plain text"},
      {"red \x1b[31mtext", "red \\x1b[31mtext"},
      {"bell\x07 back\x08 feed\x0c del\x7f", "bell\\x07 back\\x08 feed\\x0c del\\x7f"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {std::string("nul\0soh\x01us\x1f", 11), std::string("nul\0soh\x01us\x1f", 11)},
      {"c1 \xc2\x80 \xc2\x9b \xc2\x9f", "c1 \\u{80} \\u{9b} \\u{9f}"},
      {"nbsp\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "nbsp\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},
      {"lone \x9b" " csi", "lone \xef\xbf\xbd csi"},
  };
  return cases;
}

TEST(TraceFormat, ControlCharactersInMessagesAreEscaped) {
  for (const auto& c : escape_cases()) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(plain_line(Level::Info, c.input), std::string(kLeapDayStamp) + "  INFO " + c.written + "\n");
  }
}

// Values inside span braces and event fields get the same escaping as messages.
TEST(TraceFormat, ControlCharactersInEventAndSpanValuesAreEscaped) {
  for (const auto& c : escape_cases()) {
    SCOPED_TRACE(c.written);
    const auto span = make_span("s", {trace::display("v", c.input)});
    EXPECT_EQ(plain_line(Level::Info, "m", {trace::display("v", c.input)}, span.get()),
              std::string(kLeapDayStamp) + "  INFO s{v=" + c.written + "}: m v=" + c.written + "\n");
  }
}

TEST(TraceFormat, DebugQuoteMatchesTheDebugFormOfText) {
  struct Case {
    std::string input;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("a\nb\rc\td\0e", 9), "\"a\\nb\\rc\\td\\0e\""},
      {"\x1b[1m", "\"\\u{1b}[1m\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"it's \xc3\xa9", "\"it's \xc3\xa9\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trace::debug_quote(c.input), c.quoted) << c.quoted;
  }
}

// Display values are bare, and debug values quote text but not numbers. A vector becomes a
// bracketed, comma-and-space list of quoted items, and debug_repr inserts its text unchanged.
TEST(TraceFormat, DisplayFieldsAreBareAndDebugFieldsQuoteText) {
  struct Case {
    Field field;
    const char* value;
  };
  const Case cases[] = {
      {trace::display("count", 3), "3"},
      {trace::display("path", std::string("/tmp/a b")), "/tmp/a b"},
      {trace::display("flag", true), "true"},
      {trace::debug("path", std::string("/tmp/a b")), "\"/tmp/a b\""},
      {trace::debug("literal", "x"), "\"x\""},
      {trace::debug("view", std::string_view("y")), "\"y\""},
      {trace::debug("ratio", 2.5), "2.5"},
      {trace::debug("order", std::vector<std::string>{"a", "b\"c"}), "[\"a\", \"b\\\"c\"]"},
      {trace::debug("order", std::vector<std::string>{}), "[]"},
      {trace::debug_repr("decision", "Finalized(0f8e...)"), "Finalized(0f8e...)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.value, c.value) << c.field.name;
  }
  EXPECT_EQ(plain_line(Level::Info, "Found", {trace::display("shown", "x y"), trace::debug("quoted", "x y")}),
            std::string(kLeapDayStamp) + "  INFO Found shown=x y quoted=\"x y\"\n");
}

}  // namespace
