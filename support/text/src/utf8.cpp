/*
 * Implements the UTF-8 routines around one decoder. decode_utf8 reads a single sequence at a byte
 * offset, and validation, repair, trimming and the blank test all advance through the text by the
 * lengths it returns. Each lead byte narrows the allowed range of the second byte, which rules out
 * overlong forms, surrogates and code points above U+10FFFF while decoding.
 */
#include "text/utf8.hpp"

namespace text {

Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t continuation_count = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
  // exceed U+10FFFF. They fall through to the one-byte failure below, along with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_count = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_count = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < continuation_count; ++k) {
    // A truncated or broken sequence reports only the bytes checked so far. For example, E2 82
    // followed by 'A' gives length 2, so repair writes one U+FFFD and resumes at 'A'.
    if (at + length >= text.size()) return {0xFFFD, length, false};
    const auto byte = static_cast<unsigned char>(text[at + length]);
    if (byte < low || byte > high) return {0xFFFD, length, false};
    code_point = (code_point << 6) | (byte & 0x3F);
    ++length;
    // Only the second byte has a narrowed range.
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length, true};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII bytes are skipped without calling the decoder.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Decoded decoded = decode_utf8(text, at);
    if (!decoded.valid) return false;
    at += decoded.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded decoded = decode_utf8(text, at);
    if (decoded.valid) {
      out.append(text.substr(at, decoded.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += decoded.length;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded decoded = decode_utf8(text, begin);
    if (!decoded.valid || !is_unicode_whitespace(decoded.code_point)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The start of the code point that ends at `end`: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Example: for "a" followed by C2 A0 (U+00A0), end 3 steps back over A0 to start 1. The two
    // bytes decoded there end exactly at 3, so the text is trimmed to "a".
    const Decoded decoded = decode_utf8(text, start);
    // A sequence that decodes but stops short of end means the bytes before end are not one
    // complete code point, so trimming stops there.
    if (!decoded.valid || start + decoded.length != end || !is_unicode_whitespace(decoded.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  // Empty text counts as blank; any ill-formed sequence makes the text non-blank.
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_utf8(text, at);
    if (!decoded.valid || !is_unicode_whitespace(decoded.code_point)) return false;
    at += decoded.length;
  }
  return true;
}

}  // namespace text
