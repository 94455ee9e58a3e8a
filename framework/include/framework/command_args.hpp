// Reading a command's arguments from a request, with the error texts the page receives.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace framework::args {

// The text of a failed read, ready to be sent as the rejection.
struct ArgError {
  std::string message;
};

template <class T>
using Read = std::expected<T, ArgError>;

// A string argument by its camelCase key: the member must be present in an object and hold
// a JSON string. Failures: "invalid args `{key}` for command `{command}`: {reason}".
Read<std::string> string_arg(const Request& request, std::string_view key);

// An array of strings.
Read<std::vector<std::string>> string_list_arg(const Request& request, std::string_view key);

// A string argument that may be left out (or given as null).
Read<std::optional<std::string>> optional_string_arg(const Request& request, std::string_view key);

// An array of exactly two numbers, such as a position [x, y] or a size [width, height].
// Failures name what was found: "invalid type: {kind}, expected a tuple of size 2" (not an
// array), "invalid type: {kind}, expected f64" (an item), "invalid length {n}, expected a
// tuple of size 2" (too few) and "invalid length {n}, expected fewer elements in array".
Read<std::array<double, 2>> number_pair_arg(const Request& request, std::string_view key);

// A progress channel: first read as a string argument, then parsed as a channel handle
// bound to the invoking web view; a malformed handle gives the invalid-channel text alone.
Read<Channel> channel_arg(const Request& request, std::string_view key);

// The channel number of a handle "__CHANNEL__:<u32>" (an optional "+", decimal digits).
std::optional<std::uint32_t> parse_channel_handle(std::string_view text);

// The JSON reader's name for what was found instead of the expected kind: "null",
// "boolean `true`", "integer `7`", "floating point `1.5`", "sequence", "map".
std::string unexpected_kind(const nlohmann::json& value);

}  // namespace framework::args
