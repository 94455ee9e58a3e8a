// Text helpers shared by the reader, the writers and the debug renderings.
#pragma once

#include <string>
#include <string_view>

#include <text/utf8.hpp>

namespace sjson {

// The UTF-8 check and repair live with the other text helpers; the JSON code and its
// users reach them under this name too.
using ::text::is_valid_utf8;
using ::text::to_valid_utf8;

// The shortest text that reads back as the same double: "60.0", "2.5", "1e21", "1.5e-7",
// "-0.0". Not meant for infinities or NaN.
std::string format_float(double value);

// A text in double quotes, with quote, backslash and control characters escaped the way
// debug renderings show them: \" \\ \n \r \t \0 and \u{..}.
std::string debug_quoted(std::string_view text);

}  // namespace sjson
