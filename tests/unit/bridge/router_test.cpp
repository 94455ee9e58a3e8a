// The router: whole-name matching of the nine commands, synchronous commands answered at
// once, asynchronous ones answered by their task, everything else left to the framework.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "startup/router.hpp"

namespace {

using namespace tervalune_solmere_hub::startup;
using nlohmann::json;

// handled is what the handler returned. answer is set only when the command was handled and its
// Responder fired within the wait in call.
struct Outcome {
  bool handled;
  std::optional<std::pair<bool, json>> answer;
};

// Fills every operation slot with a lambda that appends its name, plus the id or the order size,
// to calls. calls is captured by reference, so it must outlive the handler.
router::Operations recording_operations(std::vector<std::string>& calls) {
  router::Operations ops;
  ops.get_apps = [&calls]() -> std::expected<framework::JsonText, std::string> {
    calls.push_back("get_apps");
    return framework::JsonText{R"(["a"])"};
  };
  ops.set_app_order = [&calls](const std::vector<std::string>& order) -> std::optional<std::string> {
    calls.push_back("set_app_order:" + std::to_string(order.size()));
    return std::nullopt;
  };
  ops.get_system_diagnostics = [&calls](const framework::AppHandle&) {
    calls.push_back("get_system_diagnostics");
    return json{{"appVersion", "0.5.2"}};
  };
  // name is captured by value, so each lambda made here keeps its own label after the factory
  // returns.
  auto text_op = [&calls](std::string name) {
    return [&calls, name](const std::string& id) -> wrappers::TextOutcome {
      calls.push_back(name + ":" + id);
      return framework::JsonText{"null"};
    };
  };
  ops.launch_app = text_op("launch_app");
  auto handle_text_op = [&calls](std::string name) {
    return [&calls, name](framework::AppHandle&, const std::string& id) -> wrappers::TextOutcome {
      calls.push_back(name + ":" + id);
      return framework::JsonText{"null"};
    };
  };
  ops.uninstall_app = handle_text_op("uninstall_app");
  ops.select_install_path = handle_text_op("select_install_path");
  auto payload_op = [&calls](std::string name) {
    return [&calls, name](framework::AppHandle&, const std::string& id) -> wrappers::PayloadOutcome {
      calls.push_back(name + ":" + id);
      return framework::JsonText{"{}"};
    };
  };
  ops.get_app_status = payload_op("get_app_status");
  ops.fetch_app_channel_info = payload_op("fetch_app_channel_info");
  ops.install_or_update = [&calls](framework::AppHandle&, const std::string& id,
                                   framework::Channel) -> wrappers::PayloadOutcome {
    calls.push_back("install_or_update:" + id);
    return framework::JsonText{"{}"};
  };
  return ops;
}

Outcome call(const framework::InvokeHandler& handler, framework::AppHandle& app, std::string command, json args) {
  // The Responder's callback holds a shared pointer to the promise, so the promise stays alive
  // even if an asynchronous task answers after call has returned.
  auto promise = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto future = promise->get_future();
  framework::Request request{std::move(command), std::move(args), std::nullopt, nullptr,
                             framework::Responder([promise](bool ok, std::string text) {
                               promise->set_value({ok, json::parse(text)});
                             })};
  // Synchronous commands answer inside this call; asynchronous ones answer later from their task,
  // hence the bounded wait below. An unhandled command is not waited on and keeps an empty answer.
  Outcome outcome{handler(app, request), std::nullopt};
  if (outcome.handled && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    outcome.answer = future.get();
  return outcome;
}

TEST(Router, EveryCommandReachesItsOperationOnce) {
  std::vector<std::string> calls;
  auto handler = router::make_handler(recording_operations(calls));
  framework::AppHandle app;
  const json id = {{"appId", "lumaro"}};
  struct Case {
    std::string command;
    json args;
    std::string call;
  };
  // One row for each of the nine commands. get_apps is given an unused member to show that its
  // arguments are not checked.
  const std::vector<Case> table = {
      {"get_apps", {{"ignored", 1}}, "get_apps"},
      {"set_app_order", {{"order", {"b", "a"}}}, "set_app_order:2"},
      {"get_system_diagnostics", json::object(), "get_system_diagnostics"},
      {"launch_app", id, "launch_app:lumaro"},
      {"select_install_path", id, "select_install_path:lumaro"},
      {"uninstall_app", id, "uninstall_app:lumaro"},
      {"get_app_status", id, "get_app_status:lumaro"},
      {"fetch_app_channel_info", id, "fetch_app_channel_info:lumaro"},
      {"install_or_update", {{"appId", "lumaro"}, {"progressChannel", "__CHANNEL__:1"}}, "install_or_update:lumaro"},
  };
  for (const auto& c : table) {
    // Cleared on each round so ElementsAre demands exactly one operation call per command.
    calls.clear();
    auto outcome = call(handler, app, c.command, c.args);
    EXPECT_TRUE(outcome.handled) << c.command;
    ASSERT_TRUE(outcome.answer.has_value()) << c.command;
    EXPECT_TRUE(outcome.answer->first) << c.command << " " << outcome.answer->second.dump();
    EXPECT_THAT(calls, testing::ElementsAre(c.call));
  }
}

TEST(Router, NamesAreMatchedWholeAndCaseSensitively) {
  std::vector<std::string> calls;
  auto handler = router::make_handler(recording_operations(calls));
  framework::AppHandle app;
  // Near misses in case, whitespace, prefix, suffix and separator, a plugin-style name and the
  // empty name are all left to the framework, and no operation runs.
  for (const std::string name : {"Get_apps", "get_apps ", "get_app", "GET_APPS", " get_apps", "get-apps", "launch_apps",
                                 "set_app_orde", "plugin:app-utilities|get_app_version", ""}) {
    EXPECT_FALSE(call(handler, app, name, json::object()).handled) << name;
  }
  EXPECT_TRUE(calls.empty());
}

TEST(Router, ACommandWithoutItsOperationIsNotHandled) {
  framework::AppHandle app;
  // With every operation slot empty, even known command names are reported as not handled.
  auto handler = router::make_handler(router::Operations{});
  EXPECT_FALSE(call(handler, app, "get_apps", json::object()).handled);
  EXPECT_FALSE(call(handler, app, "install_or_update", json::object()).handled);
}

TEST(Router, SetAppOrderArgumentErrorsSkipTheOperation) {
  std::vector<std::string> calls;
  auto handler = router::make_handler(recording_operations(calls));
  framework::AppHandle app;
  // Both argument errors are answered with ok = false and the message text, and the operation
  // never runs.
  auto missing = call(handler, app, "set_app_order", json::object());
  auto numbers = call(handler, app, "set_app_order", {{"order", {1, 2}}});
  EXPECT_EQ(missing.answer, std::make_pair(false, json("invalid args `order` for command `set_app_order`: command "
                                                         "set_app_order missing required key order")));
  EXPECT_EQ(numbers.answer, std::make_pair(false, json("invalid args `order` for command `set_app_order`: invalid "
                                                         "type: integer `1`, expected a string")));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
