/*
 * Reads typed values out of a command request's JSON arguments. Each reader returns either the
 * value or an ArgError whose message names the key and the command. member finds a required key
 * and refuses a bytes payload or a missing key. type_error builds the wrong-type message with
 * unexpected_kind, so the message shows the kind and value actually found. Optional strings treat
 * an absent key and null alike. Channel arguments are strings of the form "__CHANNEL__:ID", turned
 * into a Channel bound to the request's web view.
 */
#include "framework/command_args.hpp"

#include <charconv>

#include <fmt/format.h>

namespace framework::args {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string invalid_args(const Request& request, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, request.command, reason);
}

// A floating-point number as the JSON reader prints it: the shortest text that reads back
// to the same value, never in exponent form, with ".0" when it has no fraction.
std::string float_text(double value) {
  // Fixed notation of the largest doubles runs to over 300 digits, so the buffer is sized to hold
  // them. If to_chars still fails, fmt's default form is used instead.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
  // Text containing 'n' or 'i' is nan or inf and gets no suffix. So 3.0 prints as "3" and becomes
  // "3.0", while 2.5 stays "2.5".
  if (text.find_first_of(".ni") == std::string::npos) text += ".0";
  return text;
}

// The member `key` of the request's arguments, or the failure that reading it gives.
std::expected<const nlohmann::json*, ArgError> member(const Request& request, std::string_view key) {
  // A bytes payload has no keyed members, so every required read fails here before the arguments
  // are looked at.
  if (request.bytes) {
    return std::unexpected(ArgError{
        invalid_args(request, key,
                     fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 request.command, key))});
  }
  // Arguments that are not an object (an array, null) are reported the same way as a missing key.
  if (request.args.is_object()) {
    auto it = request.args.find(key);
    if (it != request.args.end()) return &*it;
  }
  return std::unexpected(
      ArgError{invalid_args(request, key, fmt::format("command {} missing required key {}", request.command, key))});
}

std::unexpected<ArgError> type_error(const Request& request, std::string_view key, const nlohmann::json& found,
                                     std::string_view expected) {
  return std::unexpected(
      ArgError{invalid_args(request, key, fmt::format("invalid type: {}, expected {}", unexpected_kind(found), expected))});
}

}  // namespace

std::string unexpected_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Signed and unsigned JSON integers are both worded as "integer", so the message does not
      // depend on how the number was parsed.
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::string:
      // The string is shown inside quotes without escaping.
      return fmt::format("string \"{}\"", value.get<std::string>());
    default:
      return "unexpected value";
  }
}

Read<std::string> string_arg(const Request& request, std::string_view key) {
  auto found = member(request, key);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json& value = **found;
  if (!value.is_string()) return type_error(request, key, value, "a string");
  return value.get<std::string>();
}

Read<std::vector<std::string>> string_list_arg(const Request& request, std::string_view key) {
  auto found = member(request, key);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json& value = **found;
  if (!value.is_array()) return type_error(request, key, value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return type_error(request, key, item, "a string");
    items.push_back(item.get<std::string>());
  }
  return items;
}

Read<std::optional<std::string>> optional_string_arg(const Request& request, std::string_view key) {
  // Unlike member, a bytes payload or non-object arguments count as "absent" rather than as an
  // error. Only a present, non-null, non-string value fails.
  if (request.bytes || !request.args.is_object()) return std::nullopt;
  auto it = request.args.find(key);
  if (it == request.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return type_error(request, key, *it, "a string");
  return it->get<std::string>();
}

Read<std::array<double, 2>> number_pair_arg(const Request& request, std::string_view key) {
  constexpr std::string_view kPair = "a tuple of size 2";
  auto found = member(request, key);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json& value = **found;
  if (!value.is_array()) return type_error(request, key, value, kPair);
  // Element types are checked before the length. So ["a"] reports a type error on "a", [1] reports
  // "invalid length 1", and [1,2,3] asks for fewer elements. Integers pass is_number and are
  // converted to double below.
  for (std::size_t i = 0; i < value.size() && i < 2; ++i) {
    if (!value[i].is_number()) return type_error(request, key, value[i], "f64");
  }
  if (value.size() < 2) {
    return std::unexpected(
        ArgError{invalid_args(request, key, fmt::format("invalid length {}, expected {}", value.size(), kPair))});
  }
  if (value.size() > 2) {
    return std::unexpected(ArgError{
        invalid_args(request, key, fmt::format("invalid length {}, expected fewer elements in array", value.size()))});
  }
  return std::array<double, 2>{value[0].get<double>(), value[1].get<double>()};
}

std::optional<std::uint32_t> parse_channel_handle(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  // One leading '+' is allowed, then digits only. "__CHANNEL__:+7" gives 7, while "__CHANNEL__:-7"
  // and "__CHANNEL__:" give nullopt.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t id = 0;
  // from_chars reports out of range for values above the uint32 maximum, such as "4294967296", so
  // those are refused too.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

Read<Channel> channel_arg(const Request& request, std::string_view key) {
  auto handle = string_arg(request, key);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto id = parse_channel_handle(*handle);
  if (!id) {
    // Unlike the other readers, this message is not built by invalid_args, so it names neither the
    // key nor the command.
    return std::unexpected(
        ArgError{fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", *handle)});
  }
  return Channel(*id, request.webview);
}

}  // namespace framework::args
