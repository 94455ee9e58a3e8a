// Locate in the real window: the page asks for select_install_path, the GTK file dialog
// opens, and xdotool answers it as a user would: a bundle, a program file, or Escape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"

using namespace std::chrono_literals;
using test_support::eventually;

namespace {

namespace fs = std::filesystem;

class Locate : public test_support::DriverTest {
 protected:
  // Starts the hub under the driver at debug log level and waits until the page has answered its
  // start-up status calls, so each test begins on a loaded page with a live WebDriver session in
  // hub_.
  void SetUp() override {
    DriverTest::SetUp();
    hub_ = start(test_support::hub_executable(), {}, "debug");
    ASSERT_TRUE(hub_->ok()) << hub_->failure();
    ASSERT_TRUE(page_statuses_loaded(*hub_));
  }

  // Fires select_install_path from the page; the answer is kept in the page for answer().
  void ask(const std::string& app_id) {
    // Clears window.__locate first so that a reply left by an earlier ask cannot be read as this
    // one. The script reports 'sent' at once instead of waiting on the promise, because the
    // promise only settles after xdotool answers the dialog. A rejection is stored as a JSON
    // string carrying a threw field, so answer() still sees a string.
    auto sent = hub_->execute_async(R"(
      window.__locate = undefined;
      window.webkit.messageHandlers.invoke.postMessage({cmd: 'select_install_path', args: {appId: arguments[0]}})
        .then(r => { window.__locate = r; }, e => { window.__locate = JSON.stringify({threw: String(e)}); });
      done('sent');)",
                                    nlohmann::json::array({app_id}));
    ASSERT_EQ(sent["value"], "sent") << sent.dump();
  }

  // The reply envelope once the page has it.
  std::optional<std::string> answer() {
    // Stays empty when no reply arrives within the 30 second limit; callers assert on that.
    std::optional<std::string> reply;
    eventually(
        [&] {
          auto got = hub_->execute_async("done(window.__locate === undefined ? null : window.__locate);");
          // Null, the value while the promise is pending, fails the string check and keeps the
          // poll going.
          if (!got.contains("value") || !got["value"].is_string()) return false;
          reply = got["value"].get<std::string>();
          return true;
        },
        30s);
    return reply;
  }

  // The file the hub writes its located apps to, under the fixture's data directory.
  fs::path apps_json() const { return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json"; }
  fs::path apps() const { return home_.path() / "Applications" / "Tervalune"; }

  std::unique_ptr<test_support::WebDriverSession> hub_;
};

TEST_F(Locate, PicksABundleAndRecordsIt) {
  const fs::path bundle = test_support::write_sample_bundle(apps(), {});
  ask("quennet");
  // The dialog has to hold the focus before choose_path, or xdotool's keystrokes would land in
  // another window.
  const auto dialog = desktop().focus_window("Select Quennet");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(desktop().choose_path(*dialog, bundle)) << test_support::read_file(driver_output());
  auto reply = answer();
  ASSERT_TRUE(reply) << test_support::read_file(driver_output());
  // Dumping the path as JSON adds its quotes and escapes, so a path such as /a/Q.app compares as
  // "/a/Q.app" inside the envelope.
  EXPECT_EQ(*reply, R"({"ok":true,"value":)" + nlohmann::json(bundle.string()).dump() + "}");
  EXPECT_TRUE(desktop().window_gone("Select Quennet", 10s));
  auto state = nlohmann::json::parse(test_support::read_file(apps_json()));
  EXPECT_EQ(state["apps"], nlohmann::json::parse(R"([{"app_id":"quennet","install_path":)" +
                                                  nlohmann::json(bundle.string()).dump() +
                                                  R"(,"installed_version":null,"schema_version":1,"installer_kind":null,
                                                     "install_identity":null,"artifact_url":null,
                                                     "last_verified_at":null}])"));
  // The bundle was taken as one item: nothing inside it was opened or changed.
  EXPECT_TRUE(fs::exists(bundle / "Contents" / "Info.plist"));
}

TEST_F(Locate, PicksAProgramFileAndRecordsIt) {
  // A plain executable script stands for a program file, to show that a non-bundle path is
  // accepted too.
  const fs::path program = home_.path() / "bin" / "brassel-runner";
  test_support::write_file(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  ask("brassel");
  const auto dialog = desktop().focus_window("Select Brassel");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(desktop().choose_path(*dialog, program)) << test_support::read_file(driver_output());
  auto reply = answer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"ok":true,"value":)" + nlohmann::json(program.string()).dump() + "}");
  auto state = nlohmann::json::parse(test_support::read_file(apps_json()));
  ASSERT_EQ(state["apps"].size(), 1u);
  EXPECT_EQ(state["apps"][0]["app_id"], "brassel");
  EXPECT_EQ(state["apps"][0]["install_path"], program.string());
}

TEST_F(Locate, EscapeCancelsAndRecordsNothing) {
  ask("quennet");
  ASSERT_TRUE(desktop().focus_window("Select Quennet"));
  desktop().run({"key", "Escape"});
  auto reply = answer();
  ASSERT_TRUE(reply);
  // A cancelled picker still resolves ok, with a null value rather than an error.
  EXPECT_EQ(*reply, R"({"ok":true,"value":null})");
  EXPECT_TRUE(desktop().window_gone("Select Quennet", 10s));
  // The file must not exist at all: nothing in this test wrote it before, so any write on cancel
  // would create it.
  EXPECT_FALSE(fs::exists(apps_json()));
  const std::string out = test_support::read_file(driver_output());
  EXPECT_THAT(out, testing::HasSubstr("Install path picker cancelled app_id=quennet"));
  // The page keeps working after the dialog has gone.
  EXPECT_THAT(hub_->invoke("get_system_diagnostics"), testing::StartsWith(R"({"ok":true,)"));
}

TEST_F(Locate, AnIdOutsideTheCatalogueOpensNoDialog) {
  // The unknown id is rejected with an error envelope before any picker is shown.
  EXPECT_EQ(hub_->invoke("select_install_path", {{"appId", "nope"}}), R"({"ok":false,"error":"app not found: nope"})");
  auto windows = desktop().run({"search", "--onlyvisible", "--name", "Select"});
  // A failed search and an empty result both mean that no visible window has Select in its name.
  EXPECT_TRUE(!windows || windows->empty());
}

}  // namespace
