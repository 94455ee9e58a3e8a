// UTF-8 checks, repair, decoding and Unicode white-space trimming, shared by the JSON
// reader and writers, the log formatter, the logging set-up and the hub's catalogue,
// custom order and bundle detection, so that every part judges text the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// One sequence decoded at a position. For an ill-formed sequence `valid` is false,
// `code_point` is U+FFFD and `length` is that of its longest well-formed beginning (at least
// one byte), so that each bad stretch is replaced once.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the sequence starting at byte `at` (which must be inside `text`).
Decoded decode_utf8(std::string_view text, std::size_t at);

// The White_Space code points of the Unicode character database.
constexpr bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without white space (every code point with the White_Space property, not only
// ASCII blanks) at either end. Ill-formed UTF-8 is never white space, so trimming stops at it.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty, or white space only (in the Unicode sense, as above).
bool is_blank(std::string_view text);

}  // namespace text
