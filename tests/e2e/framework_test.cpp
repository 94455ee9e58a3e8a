// The framework's thread rules and fault barriers in the real window, driven through
// WebKitWebDriver: a burst of channel messages arrives whole and in order in few script
// evaluations, then the end notice, then the answer; a handler or task that throws, or forgets to answer, rejects the page's call
// and the program goes on; a task gets work done on the main thread; and a restart runs the
// file now at the executable's path, the way a self-update installs a new build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;
using test_support::WebDriverSession;

namespace {

std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }
std::string resolved(const nlohmann::json& value) { return R"({"ok":true,"value":)" + value.dump() + "}"; }

using Framework = test_support::DriverTest;

// Sends `count` messages of about `pad` bytes on one channel and reports what the page saw.
// A microtask runs once the evaluation that queued it has finished, so counting them counts
// the script evaluations that carried messages.
nlohmann::json channel_burst(WebDriverSession& probe, int count, int pad) {
  auto reply = probe.execute_async(R"(
    const [count, pad] = [arguments[0], arguments[1]];
    let next = 0, outOfOrder = [], evaluations = 0, pending = false, endedAfter = -1, answer = null;
    let endedAtAnswer = -1;
    window.__solmereIpc = {
      deliver: (id, message) => {
        if (id !== 5 || message.n !== next) outOfOrder.push([id, message.n, next]);
        next += 1;
        if (!pending) { pending = true; queueMicrotask(() => { pending = false; evaluations += 1; }); }
      },
      end: (id) => { if (id === 5) endedAfter = next; },
    };
    window.webkit.messageHandlers.invoke
      .postMessage({cmd: 'plugin:probe|count', args: {progressChannel: '__CHANNEL__:5', count, pad}})
      .then(r => {
        answer = JSON.parse(r);
        endedAtAnswer = endedAfter;
        const finish = () => done(JSON.stringify(
            {next, outOfOrder: outOfOrder.slice(0, 5), evaluations, endedAfter, endedAtAnswer, answer}));
        const wait = () => (endedAfter >= 0 ? finish() : setTimeout(wait, 20));
        wait();
      });)",
                                   nlohmann::json::array({count, pad}));
  if (!reply.contains("value") || !reply["value"].is_string()) return {{"failure", reply}};
  return nlohmann::json::parse(reply["value"].get<std::string>());
}

TEST_F(Framework, ABurstOfChannelMessagesArrivesWholeInOrderInFewEvaluationsThenTheEndThenTheAnswer) {
  auto probe = start(PROBE_APP);
  ASSERT_TRUE(probe->ok()) << probe->failure();
  struct Case {
    int count;
    int pad;  // large messages fill several evaluations in one burst
  };
  for (const auto& c : {Case{20000, 0}, Case{400, 20000}}) {
    auto seen = channel_burst(*probe, c.count, c.pad);
    SCOPED_TRACE(seen.dump().substr(0, 400));
    EXPECT_EQ(seen["next"], c.count);
    EXPECT_EQ(seen["outOfOrder"], nlohmann::json::array());
    EXPECT_EQ(seen["endedAfter"], c.count);     // the end notice came after the last message
    EXPECT_EQ(seen["endedAtAnswer"], c.count);  // and before the answer
    EXPECT_EQ(seen["answer"], nlohmann::json({{"ok", true}, {"value", c.count}}));
    // One evaluation per message would be `count`.
    if (c.pad == 0) {
      EXPECT_LT(seen["evaluations"].get<int>(), c.count / 10);
    }
  }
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
      << test_support::read_file(driver_output());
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
