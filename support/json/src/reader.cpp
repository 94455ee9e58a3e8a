/*
 * Implements a pull-style JSON reader that walks a text buffer by byte position and lets callers
 * read one value at a time, plus helpers that map objects or arrays onto field lists, unit enums
 * and internally tagged variants. The read methods skip whitespace, classify the next value by its
 * first character, consume it and return false on failure. The first error is recorded with its
 * line and column, and later failures never replace it. Containers are read by calling begin_array
 * or begin_object, then looping on next_element, or on next_key with read_colon, reading one value
 * per step until the closing bracket. A depth counter bounds nesting, and a grammar-only flag set
 * by read_raw relaxes value checks while keeping syntax checks.
 */
#include "sjson/reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "sjson/text.hpp"

namespace sjson {

std::string Error::to_string() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the value of one hex digit of either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes chosen by its range, e.g. U+00E9 gives 0xC3 0xA9
// (0xC0|3, 0x80|0x29). No range check is made here; the callers in this file pass non-surrogate
// escapes, combined surrogate pairs or U+FFFD.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) {
  return "duplicate field " + backticked(name);
}

std::string missing_field(std::string_view name) { return "missing field " + backticked(name); }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return backticked(names[0]) + " or " + backticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant " + backticked(found) + ", there are no variants";
  return "unknown variant " + backticked(found) + ", expected " + one_of(names);
}

// Renders a parsed number for error messages, keeping its kind: -3 prints as integer `-3`, while
// 60.0 prints as floating point `60.0` via format_float.
std::string describe(const Number& number) {
  switch (number.type) {
    case Number::Type::Unsigned: return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Type::Signed: return "integer `" + std::to_string(number.signed_value) + "`";
    case Number::Type::Float: return "floating point `" + format_float(number.float_value) + "`";
  }
  return "number";
}

// Linear search by exact name; returns fields.size() when absent, which callers test as "not a
// known field".
std::size_t find_field(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return fields.size();
}

// Keeps the tags in variant order, so an index matched by read_variant_identifier indexes variants
// directly.
std::vector<std::string_view> tags_of(std::span<const TaggedVariant> variants) {
  std::vector<std::string_view> tags;
  tags.reserve(variants.size());
  for (const TaggedVariant& variant : variants) tags.push_back(variant.tag);
  return tags;
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

// Returns a copy and leaves error_ set.
Error Reader::take_error() {
  if (!error_) return Error{"no error", 0, 0};
  return *error_;
}

// Turns a byte offset into a 1-based line and a column counted from the line start, scanning from
// the beginning of the text; offsets past the end are clamped. Always returns false so callers can
// write return fail_...(...).
bool Reader::fail_at(std::string description, std::size_t offset) {
  if (error_) return false;  // the first problem met is the one reported
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = Error{std::move(description), line, offset - line_start};
  return false;
}

// Reports at pos_, which after a consumed token is just past it, so the column is the 1-based
// column of the last consumed character.
bool Reader::fail_here(std::string description) { return fail_at(std::move(description), pos_); }

// Reports at the current, unconsumed character: pos_ + 1 turns its 0-based index into a 1-based
// column, e.g. a stray ',' at index 4 of the first line is reported at column 5.
bool Reader::fail_peek(std::string description) {
  return fail_at(std::move(description), std::min(pos_ + 1, text_.size()));
}

bool Reader::fail(std::string description) { return fail_here(std::move(description)); }

void Reader::skip_whitespace() {
  while (!at_end() && is_whitespace(current())) ++pos_;
}

// Classifies by the first non-whitespace character only and consumes nothing, so the value may
// still prove malformed. Returns Other once an error is set, so callers take their error path
// without adding a message.
Reader::Kind Reader::peek() {
  if (!ok()) return Kind::Other;
  skip_whitespace();
  if (at_end()) return Kind::End;
  switch (current()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return (current() == '-' || is_digit(current())) ? Kind::Number : Kind::Other;
  }
}

// Consumes the opening bracket and raises the depth; at kMaxDepth it fails at the bracket instead,
// which bounds the recursion of skip_value and the nested readers.
bool Reader::enter_container() {
  if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

// Matches the rest of a keyword after its first letter; pos_ moves past each compared character,
// so a mismatch is reported at the wrong character itself.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// Reads exactly four hex digits. With fewer than four bytes left it jumps to the end and reports
// EOF there. All four are consumed even when one is invalid, so the error points just after the
// escape.
bool Reader::parse_hex_escape(std::uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  unsigned value = 0;
  bool valid = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_ + i]);
    if (digit < 0) valid = false;
    value = value * 16 + static_cast<unsigned>(std::max(digit, 0));
  }
  pos_ += 4;
  if (!valid) return fail_here("invalid escape");
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (at_end()) return fail_here("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint16_t first = 0;
  if (!parse_hex_escape(first)) return false;
  // In grammar-only mode each surrogate half, lead or trail, becomes U+FFFD by itself, so an
  // escaped pair yields two replacement characters and pairing is never checked.
  if (grammar_only_ && first >= 0xD800 && first <= 0xDFFF) {
    // Any escape is grammatical; whether the pair is whole is for the value's reader.
    append_utf8(out, 0xFFFD);
    return true;
  }
  // A trailing surrogate with no lead before it is rejected.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Not a surrogate: a plain code point from the basic plane.
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : std::string_view("\\u")) {
    if (at_end()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint16_t second = 0;
  if (!parse_hex_escape(second)) return false;
  // The second escape must be a trailing surrogate, otherwise the lead stands alone.
  if (second < 0xDC00 || second > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  const char32_t code = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) +
                        (static_cast<char32_t>(second) - 0xDC00);
  append_utf8(out, code);
  return true;
}

// Precondition: the current character is the opening quote. out is cleared first, so a reused
// buffer holds only this string. Plain bytes are copied in runs; a run stops at a quote, a
// backslash or a raw byte below 0x20, which JSON forbids unescaped.
bool Reader::parse_string(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  for (;;) {
    const std::size_t start = pos_;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(current());
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (at_end()) return fail_here("EOF while parsing a string");
    const char c = current();
    ++pos_;
    if (c == '"') break;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    // Only a raw control byte reaches this point.
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Escapes always decode to well-formed UTF-8, so checking the result checks the raw bytes.
  if (!grammar_only_ && !is_valid_utf8(out)) return fail_here("invalid unicode code point");
  return true;
}

// Precondition: the current character is '-' or a digit, as peek checked. Integers with no
// fraction or exponent that fit are returned exactly, as Unsigned when non-negative and Signed
// when written with '-'; everything else is parsed as a double by from_chars.
bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = current() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_here("EOF while parsing a value");

  std::uint64_t significand = 0;
  bool overflow = false;
  long long integer_digits = 0;
  const char first = text_[pos_++];
  // A leading zero may not be followed by more digits: "01" fails at the '1'.
  if (first == '0') {
    if (!at_end() && is_digit(current())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    integer_digits = 1;
    while (!at_end() && is_digit(current())) {
      const auto digit = static_cast<std::uint64_t>(current() - '0');
      // significand * 10 + digit exceeds the maximum exactly when significand > (max - digit) /
      // 10, so the test itself cannot overflow. Once it trips, digits are still counted for the
      // range estimate but no longer accumulated; e.g. 18446744073709551616 overflows and is read
      // as a double.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++integer_digits;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }

  bool is_float = false;
  // Counts zeros right after the point up to the first nonzero digit; with a zero integer part
  // this sets the decimal magnitude, e.g. 0.001 has 2.
  long long leading_fraction_zeros = 0;
  if (!at_end() && current() == '.') {
    ++pos_;
    is_float = true;
    // A point needs at least one digit after it: "1." and "1.x" both fail.
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (!is_digit(current())) return fail_peek("invalid number");
    bool nonzero_seen = false;
    while (!at_end() && is_digit(current())) {
      if (current() != '0') nonzero_seen = true;
      if (!nonzero_seen) ++leading_fraction_zeros;
      ++pos_;
    }
  }
  long long exponent = 0;
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++pos_;
    is_float = true;
    bool exponent_negative = false;
    if (!at_end() && (current() == '+' || current() == '-')) {
      exponent_negative = current() == '-';
      ++pos_;
    }
    if (at_end()) return fail_here("EOF while parsing a value");
    const char digit = text_[pos_++];
    if (!is_digit(digit)) return fail_here("invalid number");
    exponent = digit - '0';
    while (!at_end() && is_digit(current())) {
      // Capped at 10^9 so the accumulation cannot overflow; from_chars re-reads the text itself,
      // so the cap only feeds the range estimate below.
      exponent = std::min(exponent * 10 + (current() - '0'), 1'000'000'000LL);
      ++pos_;
    }
    if (exponent_negative) exponent = -exponent;
  }

  if (!is_float && !overflow) {
    // 2^63 is the magnitude of the int64 minimum and is mapped directly, since negating it as
    // int64 would overflow. "-0" becomes Signed 0, and larger negative magnitudes fall through to
    // the double path.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      out.type = Number::Type::Unsigned;
      out.unsigned_value = significand;
      return true;
    }
    if (significand <= kMinMagnitude) {
      out.type = Number::Type::Signed;
      out.signed_value = significand == kMinMagnitude
                             ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(significand);
      return true;
    }
  }

  double value = 0.0;
  // Parses the whole token from start, sign included, so the double carries the sign.
  const auto result = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  // On a range error the result is rebuilt from the decimal magnitude: the integer digit count, or
  // minus the leading fraction zeros when the integer part is 0, plus the exponent. Positive means
  // overflow, e.g. 1e400 gives 1 + 400 = 401, which fails unless reading grammar-only, where it
  // becomes infinity. Otherwise it is an underflow, e.g. 0.001e-400 gives -2 - 400, and becomes a
  // signed zero.
  if (result.ec == std::errc::result_out_of_range) {
    const long long magnitude =
        (first != '0' ? integer_digits : -leading_fraction_zeros) + exponent;
    if (magnitude > 0) {
      if (!grammar_only_) return fail_here("number out of range");
      value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
      value = negative ? -0.0 : 0.0;
    }
  } else if (result.ec != std::errc()) {
    return fail_here("invalid number");
  }
  out.type = Number::Type::Float;
  out.float_value = value;
  return true;
}

// Builds an "invalid type" error naming what actually stands here. Scalars are consumed to
// describe them, e.g. string "ab" where an integer was expected gives invalid type: string "ab",
// expected ...; arrays and objects are named without being consumed. A malformed scalar reports
// its own parse error instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a value");
  std::string found;
  switch (current()) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (!parse_string(text)) return false;
      found = "string " + debug_quoted(text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (current() != '-' && !is_digit(current())) return fail_peek("expected value");
      Number number;
      if (!parse_number(number)) return false;
      found = describe(number);
    }
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

// The expected text is used only when something other than null stands here.
bool Reader::read_null(std::string_view expected) {
  if (peek() != Kind::Null) return fail_invalid_type(expected);
  ++pos_;
  return parse_ident("ull");
}

// peek left pos_ on 't' or 'f', which selects the keyword rest to match.
bool Reader::read_bool(bool& out, std::string_view expected) {
  if (peek() != Kind::Boolean) return fail_invalid_type(expected);
  out = current() == 't';
  ++pos_;
  return parse_ident(out ? "rue" : "alse");
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != Kind::String) return fail_invalid_type(expected);
  return parse_string(out);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  if (peek() != Kind::Number) return fail_invalid_type(expected);
  return parse_number(out);
}

// Shared integer path for the fixed-width readers: returns a magnitude and a sign checked against
// [min, max]. Floats are an invalid type even when integral, like 3.0; integers outside the range
// are an invalid value. Signed only comes from a '-' literal, so its value is at most 0 and needs
// no max check; the callers all pass min <= 0, so Unsigned needs no min check.
bool Reader::read_integer(std::int64_t min, std::uint64_t max, std::string_view expected,
                          std::uint64_t& magnitude, bool& negative) {
  Number number;
  if (!read_number(number, expected)) return false;
  switch (number.type) {
    case Number::Type::Float:
      return fail_here("invalid type: " + describe(number) + ", expected " + std::string(expected));
    case Number::Type::Unsigned:
      if (number.unsigned_value > max) {
        return fail_here("invalid value: " + describe(number) + ", expected " +
                         std::string(expected));
      }
      negative = false;
      magnitude = number.unsigned_value;
      return true;
    case Number::Type::Signed:
      if (number.signed_value < min) {
        return fail_here("invalid value: " + describe(number) + ", expected " +
                         std::string(expected));
      }
      negative = number.signed_value < 0;
      // -(v + 1) + 1 forms |v| without negating the int64 minimum: -2^63 gives (2^63 - 1) + 1. A
      // Signed value that isn't negative can only be -0, whose magnitude is 0.
      magnitude = negative ? static_cast<std::uint64_t>(-(number.signed_value + 1)) + 1 : 0;
      return true;
  }
  return false;
}

bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!read_integer(0, std::numeric_limits<std::uint64_t>::max(), expected, magnitude, negative)) {
    return false;
  }
  out = magnitude;
  return true;
}

bool Reader::read_u32(std::uint32_t& out, std::string_view expected) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!read_integer(0, std::numeric_limits<std::uint32_t>::max(), expected, magnitude, negative)) {
    return false;
  }
  // read_integer bounded the magnitude by the uint32 maximum, so narrowing keeps the value.
  out = static_cast<std::uint32_t>(magnitude);
  return true;
}

bool Reader::read_i64(std::int64_t& out, std::string_view expected) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!read_integer(std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), expected, magnitude, negative)) {
    return false;
  }
  // ~magnitude + 1 negates in unsigned arithmetic, so magnitude 2^63 maps to the int64 minimum
  // without signed overflow.
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool Reader::read_i32(std::int32_t& out, std::string_view expected) {
  std::int64_t wide = 0;
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!read_integer(std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), expected, magnitude, negative)) {
    return false;
  }
  // The magnitude is at most 2^31 here, so negating it as int64 is exact before narrowing.
  wide = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  out = static_cast<std::int32_t>(wide);
  return true;
}

// Any number is accepted; integers above 2^53 in magnitude may round when converted.
bool Reader::read_f64(double& out, std::string_view expected) {
  Number number;
  if (!read_number(number, expected)) return false;
  switch (number.type) {
    case Number::Type::Unsigned: out = static_cast<double>(number.unsigned_value); break;
    case Number::Type::Signed: out = static_cast<double>(number.signed_value); break;
    case Number::Type::Float: out = number.float_value; break;
  }
  return true;
}

// Consumes one complete value of any kind, checking its syntax and depth, and keeps nothing:
// strings are decoded into the shared scratch_ buffer. Containers recurse element by element, and
// next_element or next_key consumes the closing bracket.
bool Reader::skip_value() {
  switch (peek()) {
    case Kind::Null: return read_null();
    case Kind::Boolean: {
      bool ignored = false;
      return read_bool(ignored);
    }
    case Kind::String: return parse_string(scratch_);
    case Kind::Number: {
      Number ignored;
      return parse_number(ignored);
    }
    case Kind::Array: {
      if (!enter_container()) return false;
      Cursor cursor;
      for (;;) {
        bool has_element = false;
        if (!next_element(cursor, has_element)) return false;
        if (!has_element) return true;
        if (!skip_value()) return false;
      }
    }
    case Kind::Object: {
      if (!enter_container()) return false;
      Cursor cursor;
      for (;;) {
        bool has_key = false;
        if (!next_key(cursor, has_key, scratch_)) return false;
        if (!has_key) return true;
        if (!read_colon() || !skip_value()) return false;
      }
    }
    case Kind::End: return fail_peek("EOF while parsing a value");
    // Once an error is set, peek reports Other, so no second message is added.
    case Kind::Other: return ok() ? fail_peek("expected value") : false;
  }
  return false;
}

// Returns the exact source text of the next value, without surrounding whitespace, as a view into
// the input. grammar_only_ is set around the skip so only syntax is checked: strings are not
// UTF-8-validated, surrogate escapes are not paired, and out-of-range numbers become infinity
// instead of failing.
bool Reader::read_raw(std::string_view& out) {
  if (!ok()) return false;
  skip_whitespace();
  const std::size_t start = pos_;
  grammar_only_ = true;
  const bool skipped = skip_value();
  // Reset before testing the result, so a failure also leaves the flag off.
  grammar_only_ = false;
  if (!skipped) return false;
  out = text_.substr(start, pos_ - start);
  return true;
}

// Afterwards, loop on next_element until it reports no element, reading exactly one value after
// each element it reports.
bool Reader::begin_array(std::string_view expecting) {
  if (peek() != Kind::Array) return fail_invalid_type(expecting);
  return enter_container();
}

// On ']' it consumes it, leaves the container and sets has_element to false. Otherwise
// cursor.first decides whether a comma is needed: none before the first element, one before each
// later one, and a comma directly before ']' is a trailing-comma error. Leaves pos_ on the element
// for the caller to read.
bool Reader::next_element(Cursor& cursor, bool& has_element) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (current() == ']') {
    ++pos_;
    leave_container();
    has_element = false;
    return true;
  }
  if (!cursor.first) {
    if (current() != ',') return fail_peek("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (current() == ']') return fail_peek("trailing comma");
  }
  cursor.first = false;
  has_element = true;
  return true;
}

// Afterwards, loop on next_key, then read_colon and one value for each key reported.
bool Reader::begin_object(std::string_view expecting) {
  if (peek() != Kind::Object) return fail_invalid_type(expecting);
  return enter_container();
}

// Works like next_element for objects, additionally requiring each member to start with a quote
// and decoding the key into key; pos_ then stands just after the key, before the colon.
bool Reader::next_key(Cursor& cursor, bool& has_key, std::string& key) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (current() == '}') {
    ++pos_;
    leave_container();
    has_key = false;
    return true;
  }
  if (!cursor.first) {
    if (current() != ',') return fail_peek("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (current() == '}') return fail_peek("trailing comma");
  }
  if (current() != '"') return fail_peek("key must be a string");
  cursor.first = false;
  has_key = true;
  return parse_string(key);
}

bool Reader::read_colon() {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (current() != ':') return fail_peek("expected `:`");
  ++pos_;
  return true;
}

// Called after the top-level value; anything but whitespace after it is an error.
bool Reader::finish() {
  if (!ok()) return false;
  skip_whitespace();
  if (!at_end()) return fail_peek("trailing characters");
  return true;
}

// Accepts a struct either as an object whose keys name fields or as an array whose elements fill
// the fields in order. read_field(index) reads the value at pos_ into that field; a false return
// that set no error of its own is reported as "invalid value".
bool Reader::read_struct(std::string_view expecting, std::span<const Field> fields,
                         const FieldReader& read_field) {
  switch (peek()) {
    case Kind::Object: return read_struct_members(expecting, fields, read_field);
    case Kind::Array: {
      if (!enter_container()) return false;
      Cursor cursor;
      return read_struct_elements(cursor, expecting, fields, read_field);
    }
    default: return fail_invalid_type(expecting);
  }
}

// Each known field may appear once and unknown keys are skipped, but a repeated key of either kind
// fails just after that key. Required fields not seen by the closing brace are reported as
// missing, at the position after it.
bool Reader::read_struct_members(std::string_view /*expecting*/, std::span<const Field> fields,
                                 const FieldReader& read_field) {
  if (!enter_container()) return false;
  std::vector<bool> seen(fields.size(), false);
  std::unordered_set<std::string> other_keys;
  Cursor cursor;
  std::string key;
  for (;;) {
    bool has_key = false;
    if (!next_key(cursor, has_key, key)) return false;
    if (!has_key) break;
    const std::size_t index = find_field(fields, key);
    if (index < fields.size()) {
      if (seen[index]) return fail_here(duplicate_field(key));
      seen[index] = true;
      if (!read_colon()) return false;
      if (!read_field(index)) return ok() ? fail_here("invalid value") : false;
    } else {
      if (!other_keys.insert(key).second) return fail_here(duplicate_field(key));
      if (!read_colon() || !skip_value()) return false;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail_here(missing_field(fields[i].name));
  }
  return true;
}

// Fills fields by position from an array already entered. The array may be shorter only if every
// field it leaves out is optional: with a and b required and c optional, [1] fails with "invalid
// length 1, expected ... with 3 elements" while [1, 2] succeeds. Reaching ']' early has already
// closed the container inside next_element.
bool Reader::read_struct_elements(Cursor& cursor, std::string_view expecting,
                                  std::span<const Field> fields, const FieldReader& read_field) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool has_element = false;
    if (!next_element(cursor, has_element)) return false;
    if (!has_element) {
      for (std::size_t rest = i; rest < fields.size(); ++rest) {
        if (fields[rest].required) {
          return fail_here("invalid length " + std::to_string(i) + ", expected " +
                           std::string(expecting) + " with " + std::to_string(fields.size()) +
                           " elements");
        }
      }
      return true;
    }
    if (!read_field(i)) return ok() ? fail_here("invalid value") : false;
  }
  return end_struct_sequence();
}

// Expects ']' after the last field. An extra element is reported as "trailing characters", and a
// comma followed directly by ']' as "trailing comma".
bool Reader::end_struct_sequence() {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (current() == ']') {
    ++pos_;
    leave_container();
    return true;
  }
  if (current() == ',') {
    ++pos_;
    skip_whitespace();
    if (!at_end() && current() == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

// Reads a string and returns the index of the first text equal to it; an unmatched string fails
// with a message listing every text.
bool Reader::read_variant_identifier(std::span<const std::string_view> texts,
                                     std::size_t& index) {
  if (peek() != Kind::String) return fail_invalid_type("variant identifier");
  std::string text;
  if (!parse_string(text)) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) {
      index = i;
      return true;
    }
  }
  return fail_here(unknown_variant(text, texts));
}

// Accepts a unit variant either as a bare string, "A", or as a single-member object whose value is
// null, {"A": null}; an empty object, extra members or a non-null value fail.
bool Reader::read_unit_enum(std::string_view expecting, std::span<const std::string_view> texts,
                            std::size_t& index) {
  switch (peek()) {
    case Kind::String: return read_variant_identifier(texts, index);
    case Kind::Object: {
      if (!enter_container()) return false;
      skip_whitespace();
      if (at_end()) return fail_peek("EOF while parsing a value");
      if (current() != '"') return fail_peek("expected value");
      if (!read_variant_identifier(texts, index) || !read_colon() || !read_null()) return false;
      skip_whitespace();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (current() != '}') return fail_peek("expected `}`");
      ++pos_;
      leave_container();
      return true;
    }
    default: return fail_invalid_type(expecting);
  }
}

// In object form the tag is a member named tag_key that may appear anywhere. In array form the
// first element is the tag and the rest fill the variant's fields by position, sharing the cursor
// so commas keep being checked. start(variant) runs once the variant is known and before any of
// its fields are read.
bool Reader::read_internally_tagged(std::string_view expecting, std::string_view tag_key,
                                    std::span<const TaggedVariant> variants,
                                    const VariantStart& start,
                                    const VariantFieldReader& read_field) {
  switch (peek()) {
    case Kind::Object: return read_tagged_members(tag_key, variants, start, read_field);
    case Kind::Array: {
      if (!enter_container()) return false;
      Cursor cursor;
      bool has_element = false;
      if (!next_element(cursor, has_element)) return false;
      if (!has_element) return fail_here(missing_field(tag_key));
      std::size_t variant = 0;
      if (!read_variant_identifier(tags_of(variants), variant)) return false;
      start(variant);
      return read_struct_elements(
          cursor, variants[variant].expecting, variants[variant].fields,
          [&](std::size_t field) { return read_field(variant, field); });
    }
    default: return fail_invalid_type(expecting);
  }
}

// Two passes over one object: the first records each non-tag member's key and value offset,
// checking only syntax and duplicate keys, and decodes the tag as soon as it is met. The second
// seeks back to each recorded offset and reads the values of the fields the chosen variant
// declares. Other members are ignored, and pos_ ends just past the closing brace.
bool Reader::read_tagged_members(std::string_view tag_key,
                                 std::span<const TaggedVariant> variants,
                                 const VariantStart& start,
                                 const VariantFieldReader& read_field) {
  if (!enter_container()) return false;
  // The tag may come last, so the other members are only checked for syntax on the first
  // pass and read once the variant is known.
  struct Member {
    std::string key;
    std::size_t value_offset;
  };
  std::vector<Member> members;
  std::unordered_set<std::string> keys;
  std::optional<std::size_t> variant;
  const std::vector<std::string_view> tags = tags_of(variants);
  Cursor cursor;
  std::string key;
  for (;;) {
    bool has_key = false;
    if (!next_key(cursor, has_key, key)) return false;
    if (!has_key) break;
    if (!keys.insert(key).second) return fail_here(duplicate_field(key));
    if (!read_colon()) return false;
    if (key == tag_key) {
      std::size_t index = 0;
      if (!read_variant_identifier(tags, index)) return false;
      variant = index;
    } else {
      skip_whitespace();
      // The offset is taken after whitespace so the later seek lands on the value's first
      // character.
      members.push_back(Member{key, pos_});
      if (!skip_value()) return false;
    }
  }
  // Just past the closing brace; restored after the re-reads jump around inside the object.
  const std::size_t end = pos_;
  if (!variant) return fail_here(missing_field(tag_key));

  start(*variant);
  const std::span<const Field> fields = variants[*variant].fields;
  std::vector<bool> seen(fields.size(), false);
  ++depth_;  // the values are read again from inside the object
  for (const Member& member : members) {
    const std::size_t index = find_field(fields, member.key);
    if (index >= fields.size()) continue;
    // Keys were checked for duplicates, so each field is marked at most once.
    seen[index] = true;
    // Seeking back is sound because the first pass already checked this value's syntax.
    pos_ = member.value_offset;
    if (!read_field(*variant, index)) return ok() ? fail_here("invalid value") : false;
  }
  --depth_;
  pos_ = end;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail_here(missing_field(fields[i].name));
  }
  return true;
}

bool read_json(Reader& reader, std::string& out) { return reader.read_string(out); }
bool read_json(Reader& reader, bool& out) { return reader.read_bool(out); }
bool read_json(Reader& reader, std::uint64_t& out) { return reader.read_u64(out); }
bool read_json(Reader& reader, std::uint32_t& out) { return reader.read_u32(out); }
bool read_json(Reader& reader, std::int64_t& out) { return reader.read_i64(out); }
bool read_json(Reader& reader, std::int32_t& out) { return reader.read_i32(out); }
bool read_json(Reader& reader, double& out) { return reader.read_f64(out); }

bool read_json(Reader& reader, std::filesystem::path& out) {
  std::string text;
  // Reads a JSON string and uses its decoded UTF-8 bytes as the path text.
  if (!reader.read_string(text, "path string")) return false;
  out = std::filesystem::path(std::move(text));
  return true;
}

}  // namespace sjson
