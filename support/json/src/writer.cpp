/*
 * Builds JSON text step by step. The Writer methods append straight to out_. A stack of levels
 * records, for each open object or array, whether it already holds an item. before_value reads
 * that stack to place commas and, in pretty style, line breaks with two spaces of indentation per
 * open level. A key sets a flag so the value after it gets no separator of its own. Errors are
 * recorded with fail, not thrown, and writing carries on so the nesting stays balanced; finish
 * then returns either the first error or the text.
 */
#include "sjson/writer.hpp"

#include <cmath>

#include "sjson/text.hpp"

namespace sjson {
namespace {

// Unescaped stretches are copied with one append each, and run_start marks the first byte not yet
// copied. Bytes at or above 0x20, other than a quote or backslash, only extend the run: the
// continue resumes the for loop. Bytes of multi-byte UTF-8 sequences therefore pass through
// unchanged.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.substr(run_start, i - run_start));
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run_start = i + 1;
  }
  out.append(text.substr(run_start));
  out.push_back('"');
}

void append_string(std::string& out, std::string_view text) {
  // Text that fails is_valid_utf8 is escaped from the copy that to_valid_utf8 returns; valid text
  // is escaped without any copy.
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, to_valid_utf8(text));
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

void Writer::newline_and_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // The value right after a key sits behind the key's colon, so it takes no comma or line break.
  // key already counted the item when it called before_value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level there is no container, so there is nothing to separate.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_items) out_.push_back(',');
  if (style_ == Style::Pretty) newline_and_indent();
  level.has_items = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back(Level{});
}

void Writer::end_object() {
  const bool had_items = !levels_.empty() && levels_.back().has_items;
  // The level is popped before indenting, so the closing bracket is indented to the parent's
  // depth. An empty container stays on one line, as {} or [].
  if (!levels_.empty()) levels_.pop_back();
  if (style_ == Style::Pretty && had_items) newline_and_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back(Level{});
}

void Writer::end_array() {
  const bool had_items = !levels_.empty() && levels_.back().has_items;
  if (!levels_.empty()) levels_.pop_back();
  if (style_ == Style::Pretty && had_items) newline_and_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(double value) {
  before_value();
  // JSON has no literal for NaN or the infinities, so those values are written as null.
  out_ += std::isfinite(value) ? format_float(value) : "null";
}

void Writer::fail(std::string description) {
  // Only the first failure is kept; later calls leave it unchanged.
  if (!error_) error_ = Error{std::move(description), 0, 0};
}

Result<std::string> Writer::finish() {
  // After any failure the text is not returned at all. Otherwise out_ is moved out, which leaves
  // the writer's buffer in an unspecified state.
  if (error_) return std::unexpected(*error_);
  return std::move(out_);
}

void write_json(Writer& writer, std::string_view text) { writer.string(text); }
void write_json(Writer& writer, const std::string& text) { writer.string(text); }
void write_json(Writer& writer, const char* text) { writer.string(text); }
void write_json(Writer& writer, bool value) { writer.boolean(value); }
void write_json(Writer& writer, std::uint64_t value) { writer.number(value); }
void write_json(Writer& writer, std::uint32_t value) {
  writer.number(static_cast<std::uint64_t>(value));
}
void write_json(Writer& writer, std::int64_t value) { writer.number(value); }
void write_json(Writer& writer, std::int32_t value) {
  writer.number(static_cast<std::int64_t>(value));
}
void write_json(Writer& writer, double value) { writer.number(value); }

void write_json(Writer& writer, const std::filesystem::path& path) {
  const std::string& native = path.native();
  // A path whose native bytes are not valid UTF-8 fails the whole writer; plain strings in the
  // same state are repaired instead.
  if (!is_valid_utf8(native)) {
    writer.fail("path contains invalid UTF-8 characters");
    writer.null();  // keeps the document's shape; the text is discarded anyway
    return;
  }
  writer.string(native);
}

}  // namespace sjson
