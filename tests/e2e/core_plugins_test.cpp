// The framework's core plugins as the hub's page reaches them, driven through WebKitWebDriver:
// granted commands that have a meaning here answer, granted ones without one are unknown
// commands, ungranted ones stay refused by the permission check, and the tray stays absent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "webdriver.hpp"

namespace {

// Dumping the error as a JSON string escapes quotes and backslashes, so an error text that itself
// contains quotes compares correctly.
std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }
std::string resolved(const nlohmann::json& value) { return R"({"ok":true,"value":)" + value.dump() + "}"; }

// One row of a table: the command, the arguments sent with it and the exact reply text expected.
struct Call {
  std::string command;
  nlohmann::json args;
  std::string expected;
};

class CorePlugins : public test_support::DriverTest {
 protected:
  // If the base SetUp failed fatally no hub is started; the ASSERT here ends the test before its
  // body runs when the hub did not start.
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    hub_ = start(test_support::hub_executable(), {}, "warn");
    ASSERT_TRUE(hub_->ok()) << hub_->failure();
  }
  // Every row is checked even after one fails; the command and its arguments are streamed into the
  // failure to name the row.
  void expect_all(const std::vector<Call>& table) {
    for (const auto& c : table) EXPECT_EQ(hub_->invoke(c.command, c.args), c.expected) << c.command << " " << c.args;
  }
  std::unique_ptr<test_support::WebDriverSession> hub_;
};

// Sent as the arguments of a call that takes none.
const nlohmann::json kNone = nlohmann::json::object();

// A title call without a label answers for the main window; inner_size and webview_size are both
// 450 by 850 with the view at 0, 0, so the page fills the window.
TEST_F(CorePlugins, TheApplicationAndItsWindowDescribeThemselves) {
  expect_all({
      {"plugin:app|name", kNone, resolved("Tervalune Solmere Hub")},
      {"plugin:app|version", kNone, resolved("0.5.2")},
      {"plugin:app|identifier", kNone, resolved("com.tervalune.solmere-hub")},
      {"plugin:window|get_all_windows", kNone, resolved({"main"})},
      {"plugin:window|title", kNone, resolved("Tervalune Solmere Hub")},
      {"plugin:window|title", {{"label", "main"}}, resolved("Tervalune Solmere Hub")},
      {"plugin:window|title", {{"label", "other"}}, rejected("window not found")},
      {"plugin:window|scale_factor", kNone, resolved(1)},
      {"plugin:window|inner_size", kNone, resolved({{"width", 450}, {"height", 850}})},
      {"plugin:window|is_resizable", kNone, resolved(false)},
      {"plugin:window|is_maximizable", kNone, resolved(false)},
      {"plugin:window|is_minimizable", kNone, resolved(true)},
      {"plugin:window|is_closable", kNone, resolved(true)},
      {"plugin:window|is_decorated", kNone, resolved(true)},
      {"plugin:window|is_visible", kNone, resolved(true)},
      {"plugin:window|is_enabled", kNone, resolved(true)},
      {"plugin:window|is_fullscreen", kNone, resolved(false)},
      {"plugin:window|is_minimized", kNone, resolved(false)},
      {"plugin:webview|get_all_webviews", kNone, resolved({{{"label", "main"}, {"windowLabel", "main"}}})},
      {"plugin:webview|webview_position", kNone, resolved({{"x", 0}, {"y", 0}})},
      {"plugin:webview|webview_size", kNone, resolved({{"width", 450}, {"height", 850}})},
      {"plugin:webview|webview_size", {{"label", "gone"}}, rejected("webview not found")},
  });
}

// home_ and data_dir are the fixture's folders, so the expected paths follow from where this test
// put the user.
TEST_F(CorePlugins, PathsResolveTheUsersFoldersAndWorkAsText) {
  const std::string home = home_.path().string();
  const std::string data = data_dir().string();
  // appData is the data folder plus the identifier, and appLog adds logs under it;
  // "x/../state.json" is normalised against appData.
  expect_all({
      {"plugin:path|resolve_directory", {{"directory", "home"}}, resolved(home)},
      {"plugin:path|resolve_directory", {{"directory", "data"}}, resolved(data)},
      {"plugin:path|resolve_directory", {{"directory", "appData"}}, resolved(data + "/com.tervalune.solmere-hub")},
      {"plugin:path|resolve_directory", {{"directory", "appLog"}}, resolved(data + "/com.tervalune.solmere-hub/logs")},
      {"plugin:path|resolve_directory",
       {{"directory", "appData"}, {"path", "x/../state.json"}},
       resolved(data + "/com.tervalune.solmere-hub/state.json")},
      {"plugin:path|resolve_directory", {{"directory", "desktop"}}, resolved(home + "/Desktop")},
      // A fresh home has no folder list of its own: the documents folder is not defined.
      {"plugin:path|resolve_directory", {{"directory", "document"}},
       rejected("the folder `document` is not defined on this system")},
      {"plugin:path|resolve_directory", {{"directory", "Home"}}, rejected("unknown folder `Home`")},
      {"plugin:path|resolve_directory", kNone,
       rejected("invalid args `directory` for command `plugin:path|resolve_directory`: command "
                "plugin:path|resolve_directory missing required key directory")},
      {"plugin:path|join", {{"paths", {"a", "/b", "../c"}}}, resolved("a/c")},
      {"plugin:path|resolve", {{"paths", {"/x", "y", "../z/"}}}, resolved("/x/z")},
      {"plugin:path|normalize", {{"path", "a//b/./c/../d/"}}, resolved("a/b/d/")},
      {"plugin:path|dirname", {{"path", "/a/b/"}}, resolved("/a")},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, resolved("b")},
      {"plugin:path|extname", {{"path", "a/b.tar.gz"}}, resolved(".gz")},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, resolved(false)},
  });
}

// "not found" errors name only the command after the bar, while ACL refusals name the full
// command; "Title" differs from the granted "title" only by case and is refused by the permission
// check.
TEST_F(CorePlugins, GrantedCommandsWithoutAMeaningHereAreUnknownAndTheRestStaysRefused) {
  expect_all({
      {"plugin:app|framework_version", kNone, rejected("Command framework_version not found")},
      {"plugin:app|bundle_type", kNone, rejected("Command bundle_type not found")},
      {"plugin:window|current_monitor", kNone, rejected("Command current_monitor not found")},
      {"plugin:window|internal_toggle_maximize", kNone, rejected("Command internal_toggle_maximize not found")},
      {"plugin:webview|internal_toggle_devtools", kNone, rejected("Command internal_toggle_devtools not found")},
      {"plugin:image|new", kNone, rejected("Command new not found")},
      {"plugin:menu|new", kNone, rejected("Command new not found")},
      {"plugin:resources|close", {{"rid", 1}}, rejected("Command close not found")},
      {"plugin:tray|new", kNone, rejected("plugin tray not found")},
      {"plugin:window|set_size", kNone, rejected("Command plugin:window|set_size not allowed by ACL")},
      {"plugin:window|close", kNone, rejected("Command plugin:window|close not allowed by ACL")},
      {"plugin:webview|create_webview", kNone, rejected("Command plugin:webview|create_webview not allowed by ACL")},
      {"plugin:app|app_hide", kNone, rejected("Command plugin:app|app_hide not allowed by ACL")},
      {"plugin:window|Title", kNone, rejected("Command plugin:window|Title not allowed by ACL")},
  });
  // The window is still there and unchanged.
  EXPECT_EQ(hub_->invoke("plugin:window|inner_size"), resolved({{"width", 450}, {"height", 850}}));
}

// On the probe program, whose page leaves the channel receiver to the test.
using CoreEvents = test_support::DriverTest;

TEST_F(CoreEvents, EventsReachTheirListenersUntilTheyUnlisten) {
  auto probe = start(PROBE_APP);
  ASSERT_TRUE(probe->ok()) << probe->failure();
  // listen's handler names channel 5, so each delivery for the listener reaches the recorder with
  // id 5; the 300 ms wait catches deliveries that come after the last answer.
  auto reply = probe->execute_async(R"(
    const got = [];
    window.__solmereIpc = {deliver: (id, m) => got.push(['message', id, m]), end: (id) => got.push(['end', id])};
    const call = (cmd, args) => window.webkit.messageHandlers.invoke.postMessage({cmd, args}).then(r => JSON.parse(r));
    (async () => {
      const listened = await call('plugin:event|listen', {event: 'ping', handler: '__CHANNEL__:5'});
      const answers = [listened];
      answers.push(await call('plugin:event|emit', {event: 'ping', payload: {n: 1}}));
      answers.push(await call('plugin:event|emit', {event: 'other', payload: 2}));
      answers.push(await call('plugin:event|emit_to', {target: 'main', event: 'ping', payload: 3}));
      answers.push(await call('plugin:event|emit_to', {target: 'elsewhere', event: 'ping', payload: 4}));
      answers.push(await call('plugin:event|unlisten', {event: 'ping', eventId: listened.value}));
      answers.push(await call('plugin:event|emit', {event: 'ping'}));
      answers.push(await call('plugin:event|unlisten', {event: 'ping', eventId: 'x'}));
      setTimeout(() => done(JSON.stringify({answers, got})), 300);
    })();)");
  ASSERT_TRUE(reply.contains("value") && reply["value"].is_string()) << reply.dump();
  auto result = nlohmann::json::parse(reply["value"].get<std::string>());
  const auto& answers = result["answers"];
  ASSERT_EQ(answers.size(), 8u) << result.dump();
  // listen answers with an unsigned event id, reused below to check the id inside each delivered
  // message.
  ASSERT_TRUE(answers[0]["ok"].get<bool>() && answers[0]["value"].is_number_unsigned()) << result.dump();
  const auto id = answers[0]["value"].get<std::uint32_t>();
  // Emits to another event name or to an unknown target, and an emit after unlisten, all resolve
  // with null rather than an error.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(answers[i], nlohmann::json({{"ok", true}, {"value", nullptr}})) << i;
  // The event id must be a number, so a string is refused at argument checking.
  EXPECT_EQ(answers[7]["error"],
            "invalid args `eventId` for command `plugin:event|unlisten`: invalid type: string \"x\", expected u32");
  // Only the two emits of "ping" to this page arrive, payload included, and the channel's end
  // notice comes after them; the event "other", the target "elsewhere" and the emit after unlisten
  // deliver nothing.
  EXPECT_EQ(result["got"], nlohmann::json::parse(R"([
    ["message", 5, {"event": "ping", "id": )" + std::to_string(id) + R"(, "payload": {"n": 1}}],
    ["message", 5, {"event": "ping", "id": )" + std::to_string(id) + R"(, "payload": 3}],
    ["end", 5]])"));
}

}  // namespace
