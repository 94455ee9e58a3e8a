// The page-to-native bridge in the real window, driven through WebKitWebDriver: routing,
// refusals, the plugin's commands, origin checks, progress channels and restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include <host/host.hpp>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;
using test_support::WebDriverSession;
using testing::HasSubstr;

namespace {

// The reply envelopes as the page receives them, member order included.
std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }
// value.dump() writes compact JSON with object members in alphabetical order, so an expected
// object here only matches a reply whose members come in that same order and spacing.
std::string resolved(const nlohmann::json& value) { return R"({"ok":true,"value":)" + value.dump() + "}"; }

using Bridge = test_support::DriverTest;

// The table tells three refusals apart: an unknown application command is "not found", a plugin
// command outside the grant is "not allowed by ACL" under its full name, and a plugin that is not
// there at all gets "plugin tray not found".
TEST_F(Bridge, RoutesTheHubsCommandsAndRefusesWhatIsNotGranted) {
  auto hub = start(test_support::hub_executable());
  ASSERT_TRUE(hub->ok()) << hub->failure();
  // The diagnostics reply carries the running machine's arch and os, so the expected text is built
  // from build_target rather than written out.
  const auto target = host::build_target();

  struct Case {
    std::string command;
    std::string expected;
  };
  // Names are matched exactly: a capital letter or a trailing space makes a different, unknown
  // command, and the error repeats the name with its space, which is why two spaces come before
  // "not found".
  const std::vector<Case> table = {
      {"get_system_diagnostics",
       R"({"ok":true,"value":{"appVersion":"0.5.2","arch":")" + std::string(target.arch) + R"(","os":")" +
           std::string(target.os) + R"("}})"},
      {"plugin:app-utilities|get_app_version", resolved("0.5.2")},
      {"nope", rejected("Command nope not found")},
      {"Get_system_diagnostics", rejected("Command Get_system_diagnostics not found")},
      {"get_system_diagnostics ", rejected("Command get_system_diagnostics  not found")},
      {"plugin:dialog|open", rejected("Command plugin:dialog|open not allowed by ACL")},
      {"plugin:updater|check", rejected("Command plugin:updater|check not allowed by ACL")},
      {"plugin:window|set_size", rejected("Command plugin:window|set_size not allowed by ACL")},
      {"plugin:app-utilities|getAppVersion", rejected("Command plugin:app-utilities|getAppVersion not allowed by ACL")},
      {"plugin:tray|new", rejected("plugin tray not found")},
      // Granted and routed to the plugin, which refuses a call without its argument before
      // the command runs.
      {"plugin:app-utilities|download_and_install_update",
       rejected("invalid args `progressChannel` for command `plugin:app-utilities|download_and_install_update`: "
                "command plugin:app-utilities|download_and_install_update missing required key progressChannel")},
  };
  // Each reply is compared as whole text, and the command is streamed into the failure so the
  // failing row is named.
  for (const auto& c : table) EXPECT_EQ(hub->invoke(c.command), c.expected) << c.command;
}

// Collects the "id" of each entry of the envelope's "value" array, in the order the hub sent them.
std::vector<std::string> ids_of(const std::string& envelope) {
  std::vector<std::string> ids;
  auto reply = nlohmann::json::parse(envelope);
  for (const auto& entry : reply["value"]) ids.push_back(entry["id"].get<std::string>());
  return ids;
}

TEST_F(Bridge, GetAppsAndSetAppOrderFromThePage) {
  auto hub = start(test_support::hub_executable());
  ASSERT_TRUE(hub->ok()) << hub->failure();
  // An argument the command does not take is not an error for get_apps.
  auto catalogue = hub->invoke("get_apps", {{"ignored", true}});
  EXPECT_THAT(ids_of(catalogue), testing::ElementsAre("quennet", "brassel", "lumaro"));
  // Entries keep their declared member order across the bridge.
  EXPECT_THAT(catalogue, testing::StartsWith(R"({"ok":true,"value":[{"id":"quennet","display_name":"Quennet",)"));

  // Both refusals come from argument checking before set_app_order runs; the get_apps call after
  // them shows the order was left untouched.
  EXPECT_EQ(hub->invoke("set_app_order"),
            rejected("invalid args `order` for command `set_app_order`: command set_app_order missing required key order"));
  EXPECT_EQ(hub->invoke("set_app_order", {{"order", {1, 2}}}),
            rejected("invalid args `order` for command `set_app_order`: invalid type: integer `1`, expected a string"));
  EXPECT_THAT(ids_of(hub->invoke("get_apps")), testing::ElementsAre("quennet", "brassel", "lumaro"));

  // Worked example: " lumaro " matches lumaro once trimmed, the second "lumaro" and "unknown" add
  // nothing, and brassel, which is not named, follows in its catalogue place, giving lumaro,
  // quennet, brassel.
  EXPECT_EQ(hub->invoke("set_app_order", {{"order", {" lumaro ", "quennet", "lumaro", "unknown"}}}), resolved(nullptr));
  EXPECT_THAT(ids_of(hub->invoke("get_apps")), testing::ElementsAre("lumaro", "quennet", "brassel"));

  // An empty order puts the catalogue back in its declared order.
  EXPECT_EQ(hub->invoke("set_app_order", {{"order", nlohmann::json::array()}}), resolved(nullptr));
  EXPECT_THAT(ids_of(hub->invoke("get_apps")), testing::ElementsAre("quennet", "brassel", "lumaro"));
}

TEST_F(Bridge, APageFromAnotherOriginIsRefusedEverything) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>elsewhere</title><p>remote</p>", "text/html");
  });
  // Port 0 is bound on loopback so the OS picks a free port; listen_after_bind then blocks the
  // thread until stop().
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto hub = start(test_support::hub_executable());
  ASSERT_TRUE(hub->ok()) << hub->failure();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The remote page still has the invoke handler, since each call gets an answer, but even the
  // commands the hub's own page may use are refused for this origin.
  ASSERT_TRUE(hub->navigate(url));
  EXPECT_EQ(hub->current_url(), url);
  EXPECT_EQ(hub->invoke("get_system_diagnostics"), rejected("Command get_system_diagnostics not allowed by ACL"));
  EXPECT_EQ(hub->invoke("plugin:app-utilities|get_app_version"),
            rejected("Command plugin:app-utilities|get_app_version not allowed by ACL"));
  server.stop();
  serving.join();
}

TEST_F(Bridge, ChannelMessagesArriveInOrderThenTheEndNoticeThenTheAnswer) {
  auto probe = start(PROBE_APP);
  ASSERT_TRUE(probe->ok()) << probe->failure();
  // The page's receiver is replaced before the call so every delivery and end notice is recorded
  // in arrival order; the 200 ms wait after the answer lets any late channel message show up and
  // break the count.
  auto reply = probe->execute_async(R"(
    const events = [];
    window.__solmereIpc = {
      deliver: (id, message) => events.push(['message', id, message.n]),
      end: (id) => events.push(['end', id]),
    };
    window.webkit.messageHandlers.invoke
      .postMessage({cmd: 'plugin:probe|count', args: {progressChannel: '__CHANNEL__:+0017', count: 200}})
      .then(r => { events.push(['answer', JSON.parse(r)]); setTimeout(() => done(JSON.stringify(events)), 200); });)");
  ASSERT_TRUE(reply.contains("value") && reply["value"].is_string()) << reply.dump();
  auto events = nlohmann::json::parse(reply["value"].get<std::string>());
  // 200 channel messages, one end notice and one answer.
  ASSERT_EQ(events.size(), 202u) << events.dump();
  // The channel named "+0017" delivers under id 17, so the sign and leading zeros are read as the
  // number.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(events[i], nlohmann::json::array({"message", 17, i}));
  EXPECT_EQ(events[200], nlohmann::json::array({"end", 17}));
  EXPECT_EQ(events[201], nlohmann::json::parse(R"(["answer", {"ok": true, "value": 200}])"));
}

TEST_F(Bridge, ArgumentsAndByteBodiesReachThePlugin) {
  auto probe = start(PROBE_APP);
  ASSERT_TRUE(probe->ok()) << probe->failure();
  // The arguments are sent with b first and a non-ASCII value; the plugin's echo comes back with
  // the same values, and the member order of the expected text decides the match.
  EXPECT_EQ(probe->invoke("plugin:probe|echo", {{"b", 1}, {"a", "ü"}}), resolved({{"a", "ü"}, {"b", 1}}));
  EXPECT_EQ(probe->invoke("plugin:probe|count", {{"progressChannel", 42}}),
            rejected("invalid args `progressChannel` for command `plugin:probe|count`: invalid type: integer `42`, "
                     "expected a string"));
  // Unlike the ACL refusals, this refusal names the command without its plugin prefix.
  EXPECT_EQ(probe->invoke("plugin:probe|drop"), rejected("Command drop not found"));
  // The body is sent under "bytes" instead of "args", so count cannot read its progressChannel key
  // from it and the call is refused.
  auto bytes = probe->execute_async(R"(
    window.webkit.messageHandlers.invoke.postMessage({cmd: 'plugin:probe|count', bytes: [1, 2, 3]})
      .then(r => done(r));)");
  EXPECT_EQ(bytes["value"], rejected("invalid args `progressChannel` for command `plugin:probe|count`: command "
                                     "plugin:probe|count expected a value for key progressChannel but the IPC call "
                                     "used a bytes payload"));
}

TEST_F(Bridge, RestartAppReplacesTheProcessWithTheSameArguments) {
  // One argument contains a space, to show it comes back as one argument and not split in two.
  auto hub = start(test_support::hub_executable(), {"--first", "second arg"});
  ASSERT_TRUE(hub->ok()) << hub->failure();
  // The call is never answered: the script only fires it.
  hub->execute_async(R"(
    window.webkit.messageHandlers.invoke.postMessage({cmd: 'plugin:app-utilities|restart_app', args: {}});
    setTimeout(() => done('sent'), 100);)");
  const auto out_path = driver_output();
  // Counts the start banners in the driver's output; searching again from at + 1 finds each banner
  // once.
  auto starts = [&] {
    std::string out = test_support::read_file(out_path);
    std::size_t count = 0;
    for (auto at = out.find("Starting Tervalune Solmere Hub"); at != std::string::npos;
         at = out.find("Starting Tervalune Solmere Hub", at + 1))
      ++count;
    return count;
  };
  // A second banner means a new run started after the restart call.
  EXPECT_TRUE(test_support::eventually([&] { return starts() >= 2; }, 30s)) << test_support::read_file(out_path);
  EXPECT_THAT(test_support::read_file(out_path), HasSubstr("Restarting application"));
  // The new run has the old arguments. The hub is looked for only among the children of
  // the driver this test started, so a hub of another test running at the same time is
  // never taken for it; the session ends it with the driver.
  auto pid = hub->browser_pid();
  ASSERT_TRUE(pid) << "no hub among the children of the driver";
  // The command line is read as NUL-separated arguments; the length 20 (1 + 7 + 1 + 10 + 1) keeps
  // the embedded NULs, which a plain literal would cut at the first one.
  EXPECT_EQ(test_support::command_line_of(*pid),
            test_support::hub_executable() + std::string("\0--first\0second arg\0", 20));
}

}  // namespace
