// Strict, streaming JSON reader for typed records.
//
// The reader walks the text once, front to back, and stops at the first problem it meets,
// which it keeps as an `sjson::Error` with its line and column. Typed reading is built from
// the `read_json` overloads below. Records normally describe their fields once and get their
// reader from sjson/record.hpp; a type with a form of its own (a UUID text, say) provides its
// own overload (found by argument-dependent lookup), and `Reader::read_struct`,
// `Reader::read_unit_enum` and `Reader::read_internally_tagged` serve the common shapes.
//
// Rules shared by every record:
//  - one JSON value, surrounded by nothing but JSON white space;
//  - record keys are compared exactly, after escapes are resolved; unknown keys are skipped
//    with their value (which must still be valid JSON); any key that occurs twice in one
//    record object fails the document;
//  - a record may also be given as an array of its field values in declared order;
//  - values must have exactly the expected JSON type; integers must lie in their range;
//  - strings must be valid UTF-8; nesting deeper than `kMaxDepth` fails instead of
//    exhausting the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sjson/error.hpp"

namespace sjson {

// Arrays and objects may be nested this deep; one more level fails with
// "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

// One field of a record, in declared order.
struct Field {
  std::string_view name;
  bool required = false;
};

// One variant of an internally tagged record: its tag text, the name used in errors (for
// example "struct variant InstalledIdentity::MacApp") and its fields in declared order.
struct TaggedVariant {
  std::string_view tag;
  std::string_view expecting;
  std::span<const Field> fields;
};

// A JSON number as it was written: a non-negative integer, a negative integer, or a number
// with a fraction or exponent (or an integer too large for 64 bits).
struct Number {
  enum class Type { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
};

class Reader {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object, End, Other };

  // The reader only views the text, which must outlive it.
  explicit Reader(std::string_view text);
  explicit Reader(const char* text) : Reader(std::string_view(text)) {}
  Reader(std::string&&) = delete;

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return !error_.has_value(); }
  // The first error met. Only valid when !ok().
  const Error& error() const { return *error_; }
  Error take_error();

  // The kind of the next value, judged from its first character (white space skipped).
  Kind peek();

  // Scalars. A value of another JSON type fails with "invalid type: <found>, expected
  // <expected>"; an integer outside the range fails with "invalid value: ...".
  bool read_null(std::string_view expected = "unit");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_number(Number& out, std::string_view expected);
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
  bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
  bool read_i64(std::int64_t& out, std::string_view expected = "i64");
  bool read_i32(std::int32_t& out, std::string_view expected = "i32");
  bool read_f64(double& out, std::string_view expected = "f64");

  // Reads and discards one value of any kind; it must still be valid JSON.
  bool skip_value();

  // Reads one value of any kind and gives its text exactly as written (a view of the
  // document). Only the JSON grammar is checked here: what the value means (an escape for
  // half a surrogate pair, a number too large for a double, bytes that are not UTF-8) is for
  // whoever reads the text to judge.
  bool read_raw(std::string_view& out);

  // Record fields whose value was not a valid one and was taken as absent instead of failing
  // the document (sjson::FieldOf::unknown_when_invalid): their keys, in the order met. A key
  // is kept as a view and must outlive the reader (the record descriptions' keys do).
  void set_aside(std::string_view key) { set_aside_.push_back(key); }
  const std::vector<std::string_view>& set_aside_keys() const { return set_aside_; }

  // A record: a JSON object (or an array of the field values in declared order).
  // `expecting` names the record in errors, e.g. "struct AppEntry". `read_field(i)` is called
  // with the reader positioned on the value of field i and must read that value. Absent
  // optional fields are not reported; the caller keeps their defaults.
  using FieldReader = std::function<bool(std::size_t field)>;
  bool read_struct(std::string_view expecting, std::span<const Field> fields,
                   const FieldReader& read_field);

  // An enumeration without data: one of `texts` as a JSON string, or a one-member object
  // whose key is one of `texts` and whose value is null. `index` receives the position of the
  // text in `texts`.
  bool read_unit_enum(std::string_view expecting, std::span<const std::string_view> texts,
                      std::size_t& index);

  // A record whose variant is named by the member `tag_key`, which may stand anywhere in the
  // object. `start(v)` is called once the variant is known, before any of its fields is read;
  // `read_field(v, i)` reads field i of variant v. The array form holds the tag first, then
  // the variant's field values.
  using VariantStart = std::function<void(std::size_t variant)>;
  using VariantFieldReader = std::function<bool(std::size_t variant, std::size_t field)>;
  bool read_internally_tagged(std::string_view expecting, std::string_view tag_key,
                              std::span<const TaggedVariant> variants, const VariantStart& start,
                              const VariantFieldReader& read_field);

  // Generic containers, for readers of free-form values.
  struct Cursor {
    bool first = true;
  };
  bool begin_array(std::string_view expecting);
  // `has_element` false: the closing bracket has been consumed.
  bool next_element(Cursor& cursor, bool& has_element);
  bool begin_object(std::string_view expecting);
  // `has_key` false: the closing brace has been consumed. Otherwise `read_colon` must follow.
  bool next_key(Cursor& cursor, bool& has_key, std::string& key);
  bool read_colon();

  // After the top-level value: only white space may follow.
  bool finish();

  // Fails with the caller's own description, positioned after what has been read so far.
  bool fail(std::string description);

 private:
  bool fail_at(std::string description, std::size_t offset);
  bool fail_here(std::string description);  // after the consumed input
  bool fail_peek(std::string description);  // at the next character

  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }

  bool enter_container();
  void leave_container() { --depth_; }

  bool parse_ident(std::string_view rest);
  bool parse_string(std::string& out);
  bool parse_hex_escape(std::uint16_t& out);
  bool parse_escape(std::string& out);
  bool parse_number(Number& out);
  bool fail_invalid_type(std::string_view expected);
  bool read_integer(std::int64_t min, std::uint64_t max, std::string_view expected,
                    std::uint64_t& magnitude, bool& negative);
  bool read_variant_identifier(std::span<const std::string_view> texts, std::size_t& index);
  bool end_struct_sequence();
  bool read_struct_members(std::string_view expecting, std::span<const Field> fields,
                           const FieldReader& read_field);
  bool read_struct_elements(Cursor& cursor, std::string_view expecting,
                            std::span<const Field> fields, const FieldReader& read_field);
  bool read_tagged_members(std::string_view tag_key, std::span<const TaggedVariant> variants,
                           const VariantStart& start, const VariantFieldReader& read_field);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<Error> error_;
  std::string scratch_;
  bool grammar_only_ = false;  // while read_raw skips a value
  std::vector<std::string_view> set_aside_;
};

// Typed reading of plain values. Records add overloads in their own namespace.
bool read_json(Reader& reader, std::string& out);
bool read_json(Reader& reader, bool& out);
bool read_json(Reader& reader, std::uint64_t& out);
bool read_json(Reader& reader, std::uint32_t& out);
bool read_json(Reader& reader, std::int64_t& out);
bool read_json(Reader& reader, std::int32_t& out);
bool read_json(Reader& reader, double& out);
// A path is read from a JSON string.
bool read_json(Reader& reader, std::filesystem::path& out);

// Null or absent gives nothing; any other value must be a T.
template <class T>
bool read_json(Reader& reader, std::optional<T>& out) {
  if (reader.peek() == Reader::Kind::Null) {
    out.reset();
    return reader.read_null();
  }
  T value{};
  if (!read_json(reader, value)) return false;
  out = std::move(value);
  return true;
}

// A JSON array: `read_element()` is called with the reader on each element in turn and must
// read it.
template <class ReadElement>
bool read_array(Reader& reader, std::string_view expecting, ReadElement read_element) {
  if (!reader.begin_array(expecting)) return false;
  Reader::Cursor cursor;
  for (;;) {
    bool has_element = false;
    if (!reader.next_element(cursor, has_element)) return false;
    if (!has_element) return true;
    if (!read_element()) return false;
  }
}

// A JSON array whose every element is a T.
template <class T>
bool read_json(Reader& reader, std::vector<T>& out) {
  out.clear();
  return read_array(reader, "a sequence", [&] {
    T element{};
    if (!read_json(reader, element)) return false;
    out.push_back(std::move(element));
    return true;
  });
}

// A unit enum read straight into its enumeration, whose values follow the order of `texts`.
template <class Enum>
bool read_enum(Reader& reader, std::string_view expecting, std::span<const std::string_view> texts, Enum& out) {
  std::size_t index = 0;
  if (!reader.read_unit_enum(expecting, texts, index)) return false;
  out = static_cast<Enum>(index);
  return true;
}

// Reads one complete document of type T.
template <class T>
Result<T> parse(std::string_view text) {
  Reader reader(text);
  T value{};
  if (read_json(reader, value) && reader.finish()) return value;
  return std::unexpected(reader.take_error());
}

// The same for a byte buffer (for example a response body).
template <class T>
Result<T> parse_bytes(std::span<const std::uint8_t> bytes) {
  return parse<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace sjson
