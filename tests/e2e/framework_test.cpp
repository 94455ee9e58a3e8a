// The framework's thread rules and fault barriers in the real window, driven through
// WebKitWebDriver: a burst of channel messages arrives whole and in order in few script
// evaluations; a handler or task that throws, or forgets to answer, rejects the page's call
// and the program goes on; a task gets work done on the main thread; and a restart runs the
// file now at the executable's path, the way a self-update installs a new build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hub_fixture.hpp"
#include "webdriver.hpp"
#include "xvfb.hpp"

using namespace std::chrono_literals;
using test_support::WebDriverSession;

namespace {

std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }
std::string resolved(const nlohmann::json& value) { return R"({"ok":true,"value":)" + value.dump() + "}"; }

class Framework : public testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new test_support::Xvfb(); }
  static void TearDownTestSuite() { delete xvfb_; }

  std::unique_ptr<WebDriverSession> start(const std::string& binary, std::vector<std::string> args = {}) {
    std::filesystem::create_directories(home_.path() / "data");
    return std::make_unique<WebDriverSession>(WebDriverSession::Options{
        xvfb_->display(), binary, std::move(args),
        {{"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_.path() / "data").string()},
         {"TRVN_HUB_LOG", "info"}, {"NO_COLOR", "1"}},
        home_.path() / "driver.out"});
  }

  test_support::TempDir home_;
  static test_support::Xvfb* xvfb_;
};
test_support::Xvfb* Framework::xvfb_ = nullptr;

TEST_F(Framework, ABurstOfChannelMessagesArrivesWholeInOrderInFewEvaluationsThenTheEndNotice) {
  auto probe = start(PROBE_APP);
  ASSERT_TRUE(probe->ok()) << probe->failure();
  constexpr int kCount = 20000;  // a large download reports about this many pieces
  // A microtask runs once the evaluation that queued it has finished, so counting them
  // counts the script evaluations that carried messages.
  auto reply = probe->execute_async(R"(
    const count = arguments[0];
    let next = 0, outOfOrder = [], evaluations = 0, pending = false, endedAfter = -1, answer = null;
    window.__solmereIpc = {
      deliver: (id, message) => {
        if (id !== 5 || message.n !== next) outOfOrder.push([id, message.n, next]);
        next += 1;
        if (!pending) { pending = true; queueMicrotask(() => { pending = false; evaluations += 1; }); }
      },
      end: (id) => { if (id === 5) endedAfter = next; },
    };
    window.webkit.messageHandlers.invoke
      .postMessage({cmd: 'plugin:probe|count', args: {progressChannel: '__CHANNEL__:5', count}})
      .then(r => {
        answer = JSON.parse(r);
        const finish = () => done(JSON.stringify({next, outOfOrder: outOfOrder.slice(0, 5), evaluations, endedAfter, answer}));
        const wait = () => (endedAfter >= 0 ? finish() : setTimeout(wait, 20));
        wait();
      });)",
                                     nlohmann::json::array({kCount}));
  ASSERT_TRUE(reply.contains("value") && reply["value"].is_string()) << reply.dump();
  auto seen = nlohmann::json::parse(reply["value"].get<std::string>());
  EXPECT_EQ(seen["next"], kCount);
  EXPECT_EQ(seen["outOfOrder"], nlohmann::json::array());
  EXPECT_EQ(seen["endedAfter"], kCount);  // the end notice came after the last message
  EXPECT_EQ(seen["answer"], nlohmann::json::parse(R"({"ok": true, "value": 20000})"));
  // One evaluation per message would be 20000.
  EXPECT_LT(seen["evaluations"].get<int>(), kCount / 10) << seen.dump();
  RecordProperty("evaluations", seen["evaluations"].dump());
}

TEST_F(Framework, AThrowingOrForgetfulCommandRejectsThePagesCallAndTheProgramGoesOn) {
  auto probe = start(PROBE_APP);
  ASSERT_TRUE(probe->ok()) << probe->failure();
  const std::string unanswered = "the command ended without an answer";
  struct Case {
    std::string command;
    std::string expected;
  };
  const std::vector<Case> table = {
      {"plugin:probe|throw", rejected("command plugin:probe|throw failed: probe handler failed")},
      {"plugin:probe|throw_in_task", rejected(unanswered)},
      {"plugin:probe|forget", rejected(unanswered)},
  };
  for (const auto& c : table) EXPECT_EQ(probe->invoke(c.command), c.expected) << c.command;
  EXPECT_EQ(probe->invoke("plugin:probe|echo", {{"still", "here"}}), resolved({{"still", "here"}}));
}

TEST_F(Framework, ATaskGetsAJobRunOnTheMainThreadAndWaitsForIt) {
  auto probe = start(PROBE_APP);
  ASSERT_TRUE(probe->ok()) << probe->failure();
  EXPECT_EQ(probe->invoke("plugin:probe|ask_main_thread"), resolved({{"task", false}, {"job", true}}));
}

TEST_F(Framework, RestartRunsTheFileRenamedOverTheExecutableWithCleanDescriptorsAndSignals) {
  test_support::TempDir install;
  const auto hub = install.path() / "tervalune-solmere-hub";
  std::filesystem::copy_file(test_support::hub_executable(), hub);
  // Arguments unlike those of the other restart test, which looks its process up by them.
  auto session = start(hub.string(), {"--from-copy", "second arg"});
  ASSERT_TRUE(session->ok()) << session->failure();

  // Installed the way the self-update installs: a complete file renamed over the old one.
  const auto staged = install.path() / "staged-update";
  std::filesystem::copy_file(RESTART_MARKER, staged);
  std::filesystem::rename(staged, hub);

  session->execute_async(R"(
    window.webkit.messageHandlers.invoke.postMessage({cmd: 'plugin:app-utilities|restart_app', args: {}});
    setTimeout(() => done('sent'), 100);)");
  const auto marker = hub.string() + ".marker";
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(marker); }, 30s))
      << test_support::read_file(home_.path() / "driver.out");
  nlohmann::json report;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        report = nlohmann::json::parse(test_support::read_file(marker), nullptr, false);
        return !report.is_discarded();
      },
      10s));
  EXPECT_EQ(report["args"], nlohmann::json::array({hub.string(), "--from-copy", "second arg"}));
  EXPECT_EQ(report["fds"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(report["blocked"], nlohmann::json::array());
  EXPECT_EQ(report["ignored"], nlohmann::json::array());
}

}  // namespace
