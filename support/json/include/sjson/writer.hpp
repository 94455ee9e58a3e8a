// JSON writers: compact (no white space at all) and pretty (two-blank indentation, one
// member or element per line, "key": value, empty containers as [] and {}, no line break at
// the end). Texts are written as UTF-8 with only quote, backslash and control characters
// escaped; ill-formed UTF-8 in a text is replaced by U+FFFD so the output is always valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sjson/error.hpp"

namespace sjson {

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Style style() const { return style_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the name of the member whose value is written next.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  // Finite values only; infinities and NaN are written as null.
  void number(double value);

  // Marks the document as unwritable; `finish` then gives this error.
  void fail(std::string description);
  bool failed() const { return error_.has_value(); }

  // The written text, or the first failure.
  Result<std::string> finish();

 private:
  void before_value();
  void newline_and_indent();

  struct Level {
    bool has_items = false;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Typed writing of plain values. Records add overloads in their own namespace.
void write_json(Writer& writer, std::string_view text);
void write_json(Writer& writer, const std::string& text);
void write_json(Writer& writer, const char* text);
void write_json(Writer& writer, bool value);
void write_json(Writer& writer, std::uint64_t value);
void write_json(Writer& writer, std::uint32_t value);
void write_json(Writer& writer, std::int64_t value);
void write_json(Writer& writer, std::int32_t value);
void write_json(Writer& writer, double value);
// A path is written as a string; a path that is not valid UTF-8 fails the write with
// "path contains invalid UTF-8 characters".
void write_json(Writer& writer, const std::filesystem::path& path);

// Nothing is written as null.
template <class T>
void write_json(Writer& writer, const std::optional<T>& value) {
  if (value) {
    write_json(writer, *value);
  } else {
    writer.null();
  }
}

template <class T>
void write_json(Writer& writer, const std::vector<T>& values) {
  writer.begin_array();
  for (const T& value : values) write_json(writer, value);
  writer.end_array();
}

// One object member: its key, then the value through its write_json overload.
template <class T>
void write_member(Writer& writer, std::string_view key, const T& value) {
  writer.key(key);
  write_json(writer, value);
}

template <class T>
Result<std::string> to_json(const T& value, Style style) {
  Writer writer(style);
  write_json(writer, value);
  return writer.finish();
}

template <class T>
Result<std::string> to_compact(const T& value) {
  return to_json(value, Style::Compact);
}

template <class T>
Result<std::string> to_pretty(const T& value) {
  return to_json(value, Style::Pretty);
}

// A text as a JSON string literal, quotes included.
std::string quote(std::string_view text);

}  // namespace sjson
