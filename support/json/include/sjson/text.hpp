// Text helpers shared by the reader, the writers and the debug renderings.
#pragma once

#include <string>
#include <string_view>

namespace sjson {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The shortest text that reads back as the same double: "60.0", "2.5", "1e21", "1.5e-7",
// "-0.0". Not meant for infinities or NaN.
std::string format_float(double value);

// A text in double quotes, with quote, backslash and control characters escaped the way
// debug renderings show them: \" \\ \n \r \t \0 and \u{..}.
std::string debug_quoted(std::string_view text);

}  // namespace sjson
