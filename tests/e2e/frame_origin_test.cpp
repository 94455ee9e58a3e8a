// Frames inside the local page, driven through WebKitWebDriver: a document of another origin
// (a loopback page, directly or nested, or a data: document) put into a frame of the local page
// must not get a command answered, and must not write the hub's state; a frame holding the
// local page's own document still may.
#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "reporting_pages.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;
using test_support::WebDriverSession;

namespace {

std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }

const std::vector<std::string> kCommands = {"get_apps", "get_system_diagnostics",
                                            "plugin:app-utilities|get_app_version", "set_app_order"};

// The script of a framed document: reports that it ran, then the reply to every command,
// each as "<command> <reply>", to the loopback server at `report_url`.
std::string calling_script(const std::string& report_url) {
  return R"(<script>
  const report = (text) => fetch(')" + report_url + R"(', {method: 'POST', mode: 'no-cors', body: text});
  report('ran');
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  const calls = [['get_apps', {}], ['get_system_diagnostics', {}], ['plugin:app-utilities|get_app_version', {}],
                 ['set_app_order', {order: ['lumaro', 'quennet', 'brassel']}]];
  if (!handler) report('no handler');
  else for (const [cmd, args] of calls)
    handler.postMessage({cmd, args}).then(r => report(cmd + ' ' + r), e => report(cmd + ' threw ' + e));
</script>)";
}

// A loopback server with a page that calls the hub from wherever it is loaded, a page that
// frames it, and the report sink.
class LoopbackPages : public test_support::ReportingPages {
 public:
  LoopbackPages()
      : ReportingPages(
            {{"/calling.html",
              [](const ReportingPages& at) {
                return "<!doctype html><title>calling</title>" + calling_script(at.url("/report"));
              }},
             {"/framing.html", [](const ReportingPages& at) {
                return "<!doctype html><title>framing</title><iframe src=\"" + at.url("/calling.html") + "\"></iframe>";
              }}}) {}
};

class FrameOrigin : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    hub_ = start(test_support::hub_executable(), {}, "warn");
  }

  // Puts a frame into the local page with `insert` (a script body that receives `src`, the
  // calling page's address, and `html`, its text) and collects what the framed document
  // reported once it had time to run all its calls.
  std::vector<std::string> reports_from_frame(const std::string& insert) {
    const std::string html = calling_script(pages_.url("/report"));
    auto reply = hub_->execute_async("const [src, framing, html] = arguments;\n" + insert +
                                         "\nsetTimeout(() => done('inserted'), 1500);",
                                     nlohmann::json::array({pages_.url("/calling.html"), pages_.url("/framing.html"), html}));
    EXPECT_EQ(reply["value"], "inserted") << reply.dump();
    test_support::eventually([&] { return pages_.reports().size() >= 1 + kCommands.size(); }, 5s);
    return pages_.reports();
  }

  bool apps_json_written() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path()))
      if (entry.path().filename() == "apps.json") return true;
    return false;
  }

  LoopbackPages pages_;
  std::unique_ptr<WebDriverSession> hub_;
};

// Every reply the framed document saw, if its script ran at all, is the ACL's refusal.
void expect_refused_everything(const std::vector<std::string>& reports) {
  for (const auto& report : reports) {
    if (report == "ran" || report == "no handler") continue;
    const std::string command = report.substr(0, report.find(' '));
    EXPECT_EQ(report, command + " " + rejected("Command " + command + " not allowed by ACL"));
  }
}

struct Framing {
  std::string label;
  std::string insert;
};

void PrintTo(const Framing& framing, std::ostream* out) { *out << framing.label; }

class FrameOfAnotherOrigin : public FrameOrigin, public testing::WithParamInterface<Framing> {};

TEST_P(FrameOfAnotherOrigin, GetsNoCommandAnsweredAndWritesNothing) {
  ASSERT_TRUE(hub_->ok()) << hub_->failure();
  auto reports = reports_from_frame(GetParam().insert);
  expect_refused_everything(reports);
  EXPECT_FALSE(apps_json_written());
  // The hub itself still answers its own page.
  EXPECT_EQ(hub_->invoke("plugin:app-utilities|get_app_version"), R"({"ok":true,"value":"0.5.2"})");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameOfAnotherOrigin,
    testing::Values(
        Framing{"a loopback page in an iframe", R"(
          const frame = document.createElement('iframe');
          frame.src = src;
          document.body.append(frame);)"},
        Framing{"a loopback page in an iframe of a loopback page", R"(
          const frame = document.createElement('iframe');
          frame.src = framing;
          document.body.append(frame);)"},
        Framing{"a loopback page in an iframe inside an empty iframe of the local page", R"(
          const outer = document.createElement('iframe');
          document.body.append(outer);
          const inner = outer.contentDocument.createElement('iframe');
          inner.src = src;
          outer.contentDocument.body.append(inner);)"},
        Framing{"a data: document in an iframe", R"(
          const frame = document.createElement('iframe');
          frame.src = 'data:text/html,' + encodeURIComponent(html);
          document.body.append(frame);)"},
        Framing{"a loopback page navigated to from a frame of the local page", R"(
          const frame = document.createElement('iframe');
          document.body.append(frame);
          frame.contentWindow.location.href = src;)"}));

// The counterpart: a frame whose document is the local page's own (same origin) is the local
// page, so its calls are answered and its order is stored. This also shows the reports above
// would have told of answered calls.
TEST_F(FrameOrigin, AFrameOfTheLocalPagesOwnOriginIsAnswered) {
  ASSERT_TRUE(hub_->ok()) << hub_->failure();
  auto reports = reports_from_frame(R"(
    const frame = document.createElement('iframe');
    frame.srcdoc = html;
    document.body.append(frame);)");
  ASSERT_EQ(reports.size(), 1 + kCommands.size());
  // Each report is a request of its own, so they may arrive in any order.
  std::vector<std::string> replies = reports;
  const auto ran = std::find(replies.begin(), replies.end(), "ran");
  ASSERT_NE(ran, replies.end());
  replies.erase(ran);
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies[0].substr(0, std::string("get_apps {\"ok\":true").size()), "get_apps {\"ok\":true");
  EXPECT_EQ(replies[1].substr(0, std::string("get_system_diagnostics {\"ok\":true").size()),
            "get_system_diagnostics {\"ok\":true");
  EXPECT_EQ(replies[2], R"(plugin:app-utilities|get_app_version {"ok":true,"value":"0.5.2"})");
  EXPECT_EQ(replies[3], R"(set_app_order {"ok":true,"value":null})");
  EXPECT_TRUE(apps_json_written());
}

}  // namespace
