// Trimming of Unicode white space from UTF-8 text, as the catalogue override, the custom
// order and the bundle-name candidates need it (every code point with the White_Space
// property, not only ASCII blanks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tervalune_solmere_hub::text {

namespace detail {

// One decoded code point and its length in bytes; nothing for a malformed sequence.
struct DecodedCodePoint {
  char32_t value;
  std::size_t length;
};

inline std::optional<DecodedCodePoint> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return DecodedCodePoint{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return DecodedCodePoint{value, length};
}

// The start of the code point that ends at `end` (exclusive).
inline std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace detail

// The White_Space code points of the Unicode character database.
constexpr bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without white space at either end. Malformed UTF-8 is never white space, so
// trimming stops at it.
inline std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = detail::decode_at(text, begin);
    if (!decoded || !is_unicode_whitespace(decoded->value)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = detail::previous_start(text, end);
    if (start < begin) break;
    const auto decoded = detail::decode_at(text, start);
    if (!decoded || start + decoded->length != end || !is_unicode_whitespace(decoded->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tervalune_solmere_hub::text
