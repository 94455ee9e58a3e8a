// Child web views in the real window, driven through WebKitWebDriver: a page of a loopback
// server added over the hub's page is seen in the window, gets the bridge but has every call
// refused, and goes again when removed; and the bad inputs of both commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "reporting_pages.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;
using test_support::capture;
using test_support::eventually;
using testing::UnorderedElementsAre;

namespace {

std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }
std::string resolved(const nlohmann::json& value) { return R"({"ok":true,"value":)" + value.dump() + "}"; }

constexpr const char* kAdd = "plugin:app-utilities|add_child_web_view";
constexpr const char* kRemove = "plugin:app-utilities|remove_child_web_view";

// What the child page calls: an application command, the plugin's own commands (removing
// the hub's page among them) and granted core commands.
const std::vector<std::string> kChildCalls = {"get_apps", "plugin:app-utilities|get_app_version", kRemove,
                                              "plugin:window|title", "plugin:webview|get_all_webviews"};

// A solid magenta page that calls the hub and reports each reply as "<command> <reply>" to
// the loopback server's /report.
std::string child_page(const test_support::ReportingPages& pages) {
  return R"(<!doctype html><title>child</title>
<style>html, body { margin: 0; height: 100%; background: #ff00ff; }</style>
<script>
  const report = (text) => fetch(')" +
         pages.url("/report") + R"(', {method: 'POST', mode: 'no-cors', body: text});
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  if (!handler) report('no handler');
  else for (const cmd of )" +
         nlohmann::json(kChildCalls).dump() + R"()
    handler.postMessage({cmd, args: {title: 'main'}}).then(r => report(cmd + ' ' + r), e => report(cmd + ' threw ' + e));
</script>)";
}

class ChildPages : public test_support::ReportingPages {
 public:
  ChildPages() : ReportingPages({{"/child.html", child_page}}) {}
};

class ChildViews : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    hub_ = start(test_support::hub_executable(), {}, "warn");
    ASSERT_TRUE(hub_->ok()) << hub_->failure();
  }

  std::string add(const std::string& title, const std::string& url, nlohmann::json position, nlohmann::json size) {
    return hub_->invoke(kAdd, {{"title", title}, {"url", url}, {"position", position}, {"size", size}});
  }
  std::string remove(const std::string& title) { return hub_->invoke(kRemove, {{"title", title}}); }

  std::vector<std::string> webview_labels() {
    auto reply = nlohmann::json::parse(hub_->invoke("plugin:webview|get_all_webviews"));
    std::vector<std::string> labels;
    for (const auto& view : reply["value"]) labels.push_back(view["label"].get<std::string>());
    return labels;
  }

  // The window as the X server shows it, saved under the artifacts folder.
  std::string screenshot(const std::string& name) {
    const std::map<std::string, std::string> env{{"DISPLAY", xvfb_->display()}};
    const std::string id = desktop().find_window("Tervalune Solmere Hub").value_or("");
    std::filesystem::create_directories(HUB_ARTIFACTS_DIR);
    const std::string shot = std::string(HUB_ARTIFACTS_DIR) + "/" + name;
    if (id.empty() || !capture({"import", "-window", id, shot}, env)) return {};
    return shot;
  }

  // The colour of one pixel of a screenshot, as upper-case hex "RRGGBB".
  static std::string pixel(const std::string& shot, int x, int y) {
    auto hex = capture({"convert", shot, "-format", "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    return hex ? hex->substr(0, 6) : std::string();
  }

  ChildPages pages_;
  std::unique_ptr<test_support::WebDriverSession> hub_;
};

TEST_F(ChildViews, AChildIsShownGetsEveryCallRefusedAndGoesWhenRemoved) {
  ASSERT_EQ(add("child", pages_.url("/child.html"), {50, 100}, {200, 150}), resolved(nullptr));
  EXPECT_THAT(webview_labels(), UnorderedElementsAre("main", "child"));
  EXPECT_EQ(hub_->invoke("plugin:webview|webview_position", {{"label", "child"}}), resolved({{"x", 50}, {"y", 100}}));
  EXPECT_EQ(hub_->invoke("plugin:webview|webview_size", {{"label", "child"}}),
            resolved({{"width", 200}, {"height", 150}}));

  // The child's page has the bridge, but it is not the local page: every call is refused
  // by the permission check, the removal of the hub's own page included.
  ASSERT_TRUE(eventually([&] { return pages_.reports().size() >= kChildCalls.size(); }, 30s))
      << testing::PrintToString(pages_.reports());
  std::vector<std::string> expected;
  for (const auto& command : kChildCalls) expected.push_back(command + " " + rejected("Command " + command + " not allowed by ACL"));
  EXPECT_THAT(pages_.reports(), testing::UnorderedElementsAreArray(expected));
  EXPECT_THAT(webview_labels(), UnorderedElementsAre("main", "child"));

  // Seen in the window: magenta inside the child's rectangle, the hub's page around it.
  std::string inside, outside, shot;
  bool shown = eventually(
      [&] {
        shot = screenshot("child-view-added.png");
        inside = pixel(shot, 150, 175);
        outside = pixel(shot, 20, 400);
        return inside == "FF00FF" && !outside.empty() && outside != "FF00FF" && pixel(shot, 251, 175) != "FF00FF";
      },
      30s);
  EXPECT_TRUE(shown) << "inside=" << inside << " outside=" << outside << " screenshot " << shot;
  EXPECT_EQ(pixel(shot, 50, 100), "FF00FF");
  EXPECT_EQ(pixel(shot, 249, 249), "FF00FF");
  EXPECT_NE(pixel(shot, 49, 99), "FF00FF");
  EXPECT_NE(pixel(shot, 250, 250), "FF00FF");

  EXPECT_EQ(remove("child"), resolved(nullptr));
  EXPECT_EQ(remove("child"), rejected("webview not found"));
  EXPECT_THAT(webview_labels(), UnorderedElementsAre("main"));
  bool gone = eventually(
      [&] {
        shot = screenshot("child-view-removed.png");
        inside = pixel(shot, 150, 175);
        return !inside.empty() && inside != "FF00FF";
      },
      30s);
  EXPECT_TRUE(gone) << "inside=" << inside << " screenshot " << shot;

  // The label is free again.
  EXPECT_EQ(add("child", pages_.url("/child.html"), {0, 0}, {10, 10}), resolved(nullptr));
}

TEST_F(ChildViews, BadUrlsDuplicateLabelsAndUnknownLabelsAreRefused) {
  struct Case {
    std::string title, url, expected;
  };
  const std::string page = pages_.url("/child.html");
  ASSERT_EQ(add("first", page, {0, 0}, {100, 100}), resolved(nullptr));
  const std::vector<Case> table = {
      {"a", "example", rejected("invalid window url: Invalid Url")},
      {"b", "/index.html", rejected("invalid window url: Invalid Url")},
      {"c", "", rejected("invalid window url: Invalid Url")},
      {"first", page, rejected("a webview with label `first` already exists")},
      {"main", page, rejected("a webview with label `main` already exists")},
  };
  for (const auto& c : table) EXPECT_EQ(add(c.title, c.url, {0, 0}, {10, 10}), c.expected) << c.title << " " << c.url;
  EXPECT_THAT(webview_labels(), UnorderedElementsAre("main", "first"));
  // The refused duplicate left the existing view where it was.
  EXPECT_EQ(hub_->invoke("plugin:webview|webview_size", {{"label", "first"}}),
            resolved({{"width", 100}, {"height", 100}}));

  EXPECT_EQ(remove("nobody"), rejected("webview not found"));
  EXPECT_EQ(remove("First"), rejected("webview not found"));
  EXPECT_THAT(webview_labels(), UnorderedElementsAre("main", "first"));
}

TEST_F(ChildViews, ArgumentsAreCheckedBeforeTheCommandAndOutOfRangeNumbersAreClamped) {
  const std::string page = pages_.url("/child.html");
  const std::string prefix = std::string("invalid args `position` for command `") + kAdd + "`: ";
  EXPECT_EQ(add("p", page, {10}, {1, 1}), rejected(prefix + "invalid length 1, expected a tuple of size 2"));
  EXPECT_EQ(add("p", page, {10, 20, 30}, {1, 1}), rejected(prefix + "invalid length 3, expected fewer elements in array"));
  EXPECT_EQ(add("p", page, {10, "20"}, {1, 1}), rejected(prefix + "invalid type: string \"20\", expected f64"));
  EXPECT_EQ(add("p", page, 10, {1, 1}), rejected(prefix + "invalid type: integer `10`, expected a tuple of size 2"));
  EXPECT_EQ(hub_->invoke(kAdd, {{"url", page}, {"position", {0, 0}}, {"size", {1, 1}}}),
            rejected(std::string("invalid args `title` for command `") + kAdd + "`: command " + kAdd +
                     " missing required key title"));
  EXPECT_EQ(hub_->invoke(kRemove), rejected(std::string("invalid args `title` for command `") + kRemove + "`: command " +
                                            kRemove + " missing required key title"));
  EXPECT_THAT(webview_labels(), UnorderedElementsAre("main"));

  struct Case {
    std::string title;
    nlohmann::json position, size, expected_position, expected_size;
  };
  const std::vector<Case> table = {
      {"fraction", {10, 20.5}, {30.4, 40.6}, {{"x", 10}, {"y", 21}}, {{"width", 30}, {"height", 41}}},
      {"negative", {-40, -1e12}, {-5, -1e300}, {{"x", -40}, {"y", -32767}}, {{"width", 0}, {"height", 0}}},
      {"huge", {1e300, 3e9}, {1e12, 4294967296.0}, {{"x", 32767}, {"y", 32767}}, {{"width", 32767}, {"height", 32767}}},
  };
  for (const auto& c : table) {
    EXPECT_EQ(add(c.title, page, c.position, c.size), resolved(nullptr)) << c.title;
    EXPECT_EQ(hub_->invoke("plugin:webview|webview_position", {{"label", c.title}}), resolved(c.expected_position)) << c.title;
    EXPECT_EQ(hub_->invoke("plugin:webview|webview_size", {{"label", c.title}}), resolved(c.expected_size)) << c.title;
  }
  // The hub's page still answers after all of them.
  EXPECT_EQ(hub_->invoke("plugin:app-utilities|get_app_version"), resolved("0.5.2"));
  for (const auto& c : table) EXPECT_EQ(remove(c.title), resolved(nullptr)) << c.title;
}

TEST_F(ChildViews, RemovingMainClosesThePagesOwnWebViewAndTheWindowStays) {
  // The call closes the view that made it, so neither its answer nor the script's result
  // can come back: the script only fires it.
  hub_->execute_async(R"(
    window.webkit.messageHandlers.invoke.postMessage({cmd: arguments[0], args: {title: 'main'}});
    setTimeout(() => done('sent'), 100);)",
                      nlohmann::json::array({kRemove}));
  const auto pid = hub_->browser_pid();
  ASSERT_TRUE(pid) << "no hub among the children of the driver";
  // The window is left without its page: nothing but the window's own background, one
  // colour where the page had thousands, and the program still runs.
  std::string shot, colours;
  bool emptied = eventually(
      [&] {
        shot = screenshot("main-view-removed.png");
        auto counted = capture({"identify", "-format", "%k", shot});
        colours = counted ? *counted : "";
        return colours == "1";
      },
      30s);
  EXPECT_TRUE(emptied) << "colours=" << colours << " screenshot " << shot;
  EXPECT_EQ(::kill(*pid, 0), 0) << "the hub ended";
}

}  // namespace
