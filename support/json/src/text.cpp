/*
 * Formats values for the reader's error messages: doubles as short decimal or exponent text, and
 * strings quoted with their special and control characters escaped.
 */
#include "sjson/text.hpp"

#include <text/utf8.hpp>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace sjson {
// Rewrites the shortest round-trip digits. With value = digits × 10^k, plain decimal is used while
// the point falls within 16 digits, "0." plus up to four zeros for small values, and exponent form
// otherwise. e.g. 1.5 gives digits 15, k = -1, point 1 and "1.5"; 0.001 gives digits 1, point -2
// and "0.001"; 1e20 gives point 21 and "1e20".
std::string format_float(double value) {
  // Shortest round-trip digits in scientific form, e.g. "6e+01" or "-1.8446744073709552e+19".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  if (!scientific.empty() && scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e_at + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // Zero of either sign prints as "0.0" or "-0.0".
  if (digits == "0") return out + "0.0";

  // value = digits x 10^k; the decimal point stands `point` digits from the left.
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);
  const int point = length + k;
  // Whole numbers keep a ".0" so they still read as floats, e.g. 60 gives digits 6, k = 1 and
  // "60.0".
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(point - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [code, length, valid] = text::decode_utf8(text, i);
    if (!valid) {
      out += "\\u{fffd}";
      i += length;
      continue;
    }
    switch (code) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(code));
          out += escaped;
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace sjson
