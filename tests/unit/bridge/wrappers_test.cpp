// The asynchronous command wrappers: arguments read in order with the first failure
// answered, the operation run once otherwise, and exactly one answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "startup/wrappers.hpp"

namespace {

using namespace tervalune_solmere_hub::startup::wrappers;
using nlohmann::json;

// Every answer in arrival order, as the ok flag and the parsed JSON text.
struct Answers {
  std::vector<std::pair<bool, json>> seen;
};

// The Responder appends to answers by reference, so answers must outlive the request and any copy
// of it.
framework::Request request_with(std::string command, json args, Answers& answers) {
  framework::Responder responder(
      [&answers](bool ok, std::string text) { answers.seen.emplace_back(ok, json::parse(text)); });
  return framework::Request{std::move(command), std::move(args), std::nullopt, nullptr, std::move(responder)};
}

TEST(Wrappers, TextFailuresAreStringsAndSuccessesAreValues) {
  Answers answers;
  int runs = 0;
  IdOperation fails = [&](const std::string& id) -> TextOutcome {
    ++runs;
    // With an empty id nothing is appended, so the rejection text is exactly the one checked
    // below.
    return std::unexpected(std::string("no install entry found for app") + (id.empty() ? "" : "!"));
  };
  run_id_command(request_with("launch_app", {{"appId", ""}}, answers), fails);
  run_id_command(request_with("launch_app", {{"appId", "x"}}, answers),
                 [&](const std::string&) -> TextOutcome { return framework::JsonText{"null"}; });
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(answers.seen[0], std::make_pair(false, json("no install entry found for app")));
  // The success text "null" reaches the page as a JSON null value. runs stays 1 because the second
  // operation does not count.
  EXPECT_EQ(answers.seen[1], std::make_pair(true, json(nullptr)));
}

TEST(Wrappers, AnArgumentErrorSkipsTheOperation) {
  Answers answers;
  framework::AppHandle app;
  int runs = 0;
  HandleIdOperation op = [&](framework::AppHandle&, const std::string&) -> TextOutcome {
    ++runs;
    return framework::JsonText{R"("/x")"};
  };
  // appId is an integer, so reading it fails, the operation is skipped and only the type error is
  // answered.
  run_handle_id_command(app, request_with("select_install_path", {{"appId", 7}}, answers), op);
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_EQ(answers.seen[0].second,
            json("invalid args `appId` for command `select_install_path`: invalid type: integer `7`, expected a string"));
}

TEST(Wrappers, InstallReadsTheIdBeforeTheChannelAndRejectsPayloadsAsObjects) {
  Answers answers;
  framework::AppHandle app;
  int runs = 0;
  PayloadChannelOperation op = [&](framework::AppHandle&, const std::string& id, framework::Channel channel) -> PayloadOutcome {
    ++runs;
    return std::unexpected(Payload{json{{"code", "unknown_app"}, {"diagnosticsPath", nullptr},
                                        {"message", "unknown catalogue app: " + id}, {"retryable", false},
                                        {"stage", "resolve"}}});
    (void)channel;
  };
  // With both keys missing, the appId error is the one answered, which shows appId is read before
  // the channel.
  run_payload_channel_command(app, request_with("install_or_update", json::object(), answers), op);
  run_payload_channel_command(app, request_with("install_or_update", {{"appId", "a"}, {"progressChannel", "7"}}, answers), op);
  run_payload_channel_command(
      app, request_with("install_or_update", {{"appId", "zz"}, {"progressChannel", "__CHANNEL__:3"}}, answers), op);
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(answers.seen.size(), 3u);
  EXPECT_EQ(answers.seen[0].second,
            json("invalid args `appId` for command `install_or_update`: command install_or_update missing required key appId"));
  EXPECT_EQ(answers.seen[1].second, json("invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"));
  EXPECT_FALSE(answers.seen[2].first);
  // A default nlohmann object keeps its keys sorted, so the dump is compared in alphabetical key
  // order.
  EXPECT_EQ(answers.seen[2].second.dump(),
            R"({"code":"unknown_app","diagnosticsPath":null,"message":"unknown catalogue app: zz","retryable":false,"stage":"resolve"})");
}

TEST(Responder, TextThatIsNotUtf8IsReplacedNotLost) {
  Answers answers;
  auto request = request_with("launch_app", json::object(), answers);
  // Each of the two bytes that are not valid UTF-8 becomes U+FFFD (EF BF BD), while the rest of
  // the text is kept.
  request.responder.reject(std::string("failed to remove /tmp/\xff\xfe: gone"));
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_EQ(answers.seen[0].second, json("failed to remove /tmp/\xEF\xBF\xBD\xEF\xBF\xBD: gone"));
}

// After the first resolve, the later reject and resolve are ignored and produce no second answer.
TEST(Responder, AnswersOnlyOnce) {
  Answers answers;
  auto request = request_with("get_apps", json::object(), answers);
  request.responder.resolve(json::array());
  request.responder.reject("late");
  request.responder.resolve(1);
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_EQ(answers.seen[0], std::make_pair(true, json::array()));
}

}  // namespace
