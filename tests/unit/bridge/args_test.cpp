// Reading command arguments: the texts the page receives for every kind of bad value, and
// the grammar of progress-channel handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <framework/command_args.hpp>

namespace {

using framework::Request;
using framework::args::ArgError;
using nlohmann::json;

// Builds a request that carries only a command name and JSON arguments. The byte body is empty and
// the Responder default-constructed, since these tests only read arguments.
Request request_with(std::string command, json args) {
  return Request{std::move(command), std::move(args), std::nullopt, nullptr, framework::Responder()};
}

// Turns a read into text: the error message, or a marker with the value read. A wrongful success
// then shows in the mismatch output instead of failing silently.
std::string error_of(const framework::args::Read<std::string>& read) {
  return read ? "<no error: " + *read + ">" : read.error().message;
}

// A bad argument value and the description of it that must appear in the error message.
struct BadValue {
  json value;
  std::string found;
};

// The six commands that read a string appId; every one must produce the same message shape.
const std::vector<std::string> kStringCommands = {"launch_app",     "select_install_path",    "uninstall_app",
                                                  "get_app_status", "fetch_app_channel_info", "install_or_update"};

TEST(StringArgument, EveryBadValueKindNamesWhatWasFoundForEveryCommand) {
  // Floating-point values always keep a fraction: 3.0 stays "3.0", and 1e21 is written out in full
  // with ".0". The largest unsigned 64-bit value is still reported as an integer.
  const std::vector<BadValue> table = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {7, "integer `7`"},
      {-12, "integer `-12`"},
      {json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {1.5, "floating point `1.5`"},
      {json::parse("3.0"), "floating point `3.0`"},
      {json::parse("-0.25"), "floating point `-0.25`"},
      {json::parse("1e21"), "floating point `1000000000000000000000.0`"},
      {json::array({"a"}), "sequence"},
      {json::object({{"k", 1}}), "map"},
  };
  // Every command against every bad value, 6 × 12 = 72 checks, each naming the command in its
  // prefix.
  for (const auto& command : kStringCommands) {
    for (const auto& bad : table) {
      auto read = framework::args::string_arg(request_with(command, {{"appId", bad.value}}), "appId");
      EXPECT_EQ(error_of(read), "invalid args `appId` for command `" + command + "`: invalid type: " + bad.found +
                                    ", expected a string")
          << bad.value.dump();
    }
  }
}

TEST(StringArgument, MissingKeyNonObjectArgumentsAndByteBodies) {
  EXPECT_EQ(error_of(framework::args::string_arg(request_with("launch_app", json::object()), "appId")),
            "invalid args `appId` for command `launch_app`: command launch_app missing required key appId");
  // Arguments that are an array rather than an object are reported as a missing key, not as a type
  // error.
  EXPECT_EQ(error_of(framework::args::string_arg(request_with("launch_app", json::array({"x"})), "appId")),
            "invalid args `appId` for command `launch_app`: command launch_app missing required key appId");
  // The key is matched exactly: a snake_case spelling is not the camelCase key.
  EXPECT_EQ(error_of(framework::args::string_arg(request_with("launch_app", {{"app_id", "x"}}), "appId")),
            "invalid args `appId` for command `launch_app`: command launch_app missing required key appId");
  // Null JSON arguments with a byte body set get their own message, which says a bytes payload was
  // used.
  auto bytes = request_with("uninstall_app", json());
  bytes.bytes = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(error_of(framework::args::string_arg(bytes, "appId")),
            "invalid args `appId` for command `uninstall_app`: command uninstall_app expected a value for key appId "
            "but the IPC call used a bytes payload");
}

TEST(StringArgument, AcceptsAnyStringAndIgnoresOtherMembers) {
  // Empty, non-ASCII and space-padded strings come back unchanged, and the extra member "app" is
  // ignored.
  for (const std::string value : {"", "lumaro", "ünïcode ✓", " spaced "}) {
    auto read = framework::args::string_arg(request_with("launch_app", {{"appId", value}, {"app", 1}}), "appId");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, value);
  }
}

TEST(StringListArgument, ArrayOfStringsOrTheTypeErrorOfTheFirstBadPart) {
  auto ok = framework::args::string_list_arg(request_with("set_app_order", {{"order", {"b", "a"}}}), "order");
  ASSERT_TRUE(ok.has_value());
  EXPECT_THAT(*ok, testing::ElementsAre("b", "a"));

  auto message = [](json args) {
    auto read = framework::args::string_list_arg(request_with("set_app_order", std::move(args)), "order");
    return read ? std::string("<no error>") : read.error().message;
  };
  const std::string prefix = "invalid args `order` for command `set_app_order`: ";
  EXPECT_EQ(message(json::object()), prefix + "command set_app_order missing required key order");
  // A non-array value is expected to be a sequence. Inside the array, only the first bad element
  // is named: for {1, 2} the message reports integer `1`.
  EXPECT_EQ(message({{"order", "a"}}), prefix + "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(message({{"order", nullptr}}), prefix + "invalid type: null, expected a sequence");
  EXPECT_EQ(message({{"order", {1, 2}}}), prefix + "invalid type: integer `1`, expected a string");
  EXPECT_EQ(message({{"order", {"a", json::object()}}}), prefix + "invalid type: map, expected a string");
}

TEST(ChannelHandle, AcceptedAndRefusedForms) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> id;
  };
  // The prefix must match exactly, in case and at the start. A single '+' and leading zeros are
  // allowed, and the number must fit 32 bits: 4294967295 is accepted, one more is refused. An
  // empty number, '-', repeated signs and trailing characters are refused.
  const std::vector<Case> table = {
      {"__CHANNEL__:0", 0u},
      {"__CHANNEL__:42", 42u},
      {"__CHANNEL__:+7", 7u},
      {"__CHANNEL__:0007", 7u},
      {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:4294967296", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:+", std::nullopt},
      {"__CHANNEL__:++1", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:1 ", std::nullopt},
      {"__CHANNEL__:1a", std::nullopt},
      {" __CHANNEL__:1", std::nullopt},
      {"x__CHANNEL__:1", std::nullopt},
      {"__channel__:1", std::nullopt},
      {"42", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(framework::args::parse_channel_handle(c.text), c.id) << c.text;
}

TEST(ChannelArgument, StringErrorsFirstThenTheInvalidChannelTextAlone) {
  auto message = [](json args) {
    auto read = framework::args::channel_arg(request_with("install_or_update", std::move(args)), "progressChannel");
    return read ? std::string("<no error>") : read.error().message;
  };
  // Failures of the string read carry the usual `invalid args` prefix. A string that is not a
  // channel handle gets a message of its own without that prefix.
  EXPECT_EQ(message(json::object()),
            "invalid args `progressChannel` for command `install_or_update`: command install_or_update missing "
            "required key progressChannel");
  EXPECT_EQ(message({{"progressChannel", 42}}),
            "invalid args `progressChannel` for command `install_or_update`: invalid type: integer `42`, expected a "
            "string");
  EXPECT_EQ(message({{"progressChannel", "42"}}),
            "invalid channel value `42`, expected a string in the `__CHANNEL__:ID` format");
  auto ok = framework::args::channel_arg(request_with("install_or_update", {{"progressChannel", "__CHANNEL__:9"}}),
                                         "progressChannel");
  ASSERT_TRUE(ok.has_value());
  // id() gives the number parsed from the handle, 9 here.
  EXPECT_EQ(ok->id(), 9u);
}

}  // namespace
