// The page-to-native bridge under a stream of calls, driven through WebKitWebDriver: every
// call is answered with the same answer as a single call, sequentially and with many in
// flight, for small and large messages and answers, and the hub is still alive afterwards.
#include <gtest/gtest.h>

#include <string>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "webdriver.hpp"

using test_support::WebDriverSession;

namespace {

std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }

// Runs `count` calls of one command from the page, at most `in_flight` at a time, and
// returns every distinct reply text with how often it came: {"replyText": count, ...}.
constexpr const char* kStreamOfCalls = R"(
  const [cmd, args, count, inFlight] = arguments;
  const handler = window.webkit.messageHandlers.invoke;
  const replies = {};
  let started = 0;
  const note = (text) => { replies[text] = (replies[text] || 0) + 1; };
  async function worker() {
    while (started < count) {
      ++started;
      try { note(String(await handler.postMessage({cmd, args}))); }
      catch (e) { note('threw: ' + e); }
    }
  }
  Promise.all(Array.from({length: inFlight}, worker)).then(() => done(JSON.stringify(replies)));)";

class BridgeStress : public test_support::DriverTest {
 protected:
  // A stream of thousands of calls can take far longer than the driver's 30 s script limit on
  // a small, busy machine; the limit here only stops a stream that would never end.
  std::unique_ptr<WebDriverSession> start_hub() {
    auto hub = start(test_support::hub_executable(), {}, "warn");
    if (hub->ok()) {
      EXPECT_TRUE(hub->set_script_timeout(std::chrono::seconds(140)));
    }
    return hub;
  }
};

std::string last_lines(const std::string& text, int count = 15) {
  std::size_t start = text.size();
  for (int i = 0; i <= count && start > 0; ++i) {
    std::size_t newline = text.rfind('\n', start - 1);
    if (newline == std::string::npos) return text;
    start = newline;
  }
  return text.substr(start);
}

nlohmann::json replies_to_stream(WebDriverSession& hub, const std::string& cmd, const nlohmann::json& args, int count,
                                 int in_flight) {
  auto reply = hub.execute_async(kStreamOfCalls, nlohmann::json::array({cmd, args, count, in_flight}));
  if (!reply.contains("value") || !reply["value"].is_string()) return {{"no answer from the page", reply}};
  return nlohmann::json::parse(reply["value"].get<std::string>());
}

TEST_F(BridgeStress, EveryCallOfALongStreamIsAnsweredAndTheHubLivesOn) {
  auto hub = start_hub();
  ASSERT_TRUE(hub->ok()) << hub->failure();
  const std::string catalogue = hub->invoke("get_apps");
  ASSERT_TRUE(catalogue.starts_with(R"({"ok":true,"value":[{"id":"quennet",)")) << catalogue;
  const std::string version = hub->invoke("plugin:app-utilities|get_app_version");
  ASSERT_EQ(version, R"({"ok":true,"value":"0.5.2"})");
  const std::string long_name(4096, 'x');
  const std::string long_name_refused = rejected("Command " + long_name + " not found");
  const nlohmann::json large_args = {{"padding", std::string(100 * 1024, 'p')}};

  struct Case {
    std::string label;
    std::string command;
    nlohmann::json args;
    int count;
    int in_flight;
    std::string expected;
  };
  const std::vector<Case> table = {
      {"large answers one after another", "get_apps", nlohmann::json::object(), 3000, 1, catalogue},
      {"large answers all at once", "get_apps", nlohmann::json::object(), 1000, 1000, catalogue},
      {"long messages one after another", long_name, nlohmann::json::object(), 3000, 1, long_name_refused},
      {"long messages all at once", long_name, nlohmann::json::object(), 1000, 1000, long_name_refused},
      {"100 KB requests, 100 in flight", "plugin:app-utilities|get_app_version", large_args, 2000, 100, version},
      {"small calls, 100 in flight", "plugin:app-utilities|get_app_version", nlohmann::json::object(), 20000, 100,
       version},
  };
  for (const auto& c : table) {
    auto replies = replies_to_stream(*hub, c.command, c.args, c.count, c.in_flight);
    EXPECT_EQ(replies, (nlohmann::json{{c.expected, c.count}})) << c.label;
  }
  EXPECT_EQ(hub->invoke("get_apps"), catalogue) << "after the stream; the hub's last output:\n"
                                                << last_lines(test_support::read_file(driver_output()));
}

}  // namespace
