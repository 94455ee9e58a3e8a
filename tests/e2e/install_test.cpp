// Installing from the real window against the vendor stand-in: a fresh install and an update
// land on disk and in apps.json, and a second request for an application whose install is
// still running is refused at once.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "files.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"
#include "vendor_driver_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

class InstallFromThePage : public test_support::VendorDriverTest {
 protected:
  fs::path bundle() const { return home_.path() / "Applications" / "Tervalune" / "Quennet.app"; }
  fs::path apps_file() const { return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json"; }

  // The page's channel receiver ignores a channel it did not make, so these messages are
  // dropped; their order and contents are covered where the pipeline is tested on its own.
  static nlohmann::json install_args() { return {{"appId", "quennet"}, {"progressChannel", "__CHANNEL__:900"}}; }
};

TEST_F(InstallFromThePage, InstallsThenUpdatesAndRecordsEachRelease) {
  const auto first = publish("1.2.0");
  auto hub = start(test_support::hub_executable(), {}, "info", vendor_->environment());
  ASSERT_TRUE(hub->ok()) << hub->failure();

  EXPECT_EQ(hub->invoke("install_or_update", install_args()),
            R"({"ok":true,"value":{"app_id":"quennet","version":"1.2.0","action":"install","outcome":"completed",)"
            R"("installer_kind":"macapp","artifact_url":")" + vendor_->url(first.artifact_path) + R"(","installed":true}})");
  EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents" / "MacOS" / "quennet"));
  auto records = nlohmann::json::parse(test_support::read_file(apps_file()))["apps"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["install_path"], bundle().string());
  EXPECT_EQ(records[0]["installed_version"], "1.2.0");
  EXPECT_THAT(hub->invoke("get_app_status", {{"appId", "quennet"}}), HasSubstr(R"("pending_action":"alreadyCurrent")"));

  publish("1.3.0");
  EXPECT_THAT(hub->invoke("install_or_update", install_args()), HasSubstr(R"("version":"1.3.0","action":"update")"));
  EXPECT_THAT(test_support::read_file(bundle() / "Contents" / "Info.plist"), HasSubstr("<string>1.3.0</string>"));
  records = nlohmann::json::parse(test_support::read_file(apps_file()))["apps"];
  EXPECT_EQ(records[0]["installed_version"], "1.3.0");
}

TEST_F(InstallFromThePage, ASecondRequestWhileOneRunsIsBusy) {
  const auto published = publish("1.2.0");
  // The first request waits for its artifact until the test lets it go.
  vendor_standin::Response held{.body = published.artifact};
  held.held = true;
  vendor_->set_response(published.artifact_path, held);
  auto hub = start(test_support::hub_executable(), {}, "info", vendor_->environment());
  ASSERT_TRUE(hub->ok()) << hub->failure();

  auto second = hub->execute_async(R"(
    const post = (args) => window.webkit.messageHandlers.invoke.postMessage({cmd: 'install_or_update', args});
    post(arguments[0]);
    const poll = () => post(arguments[0]).then(r => {
      const reply = JSON.parse(r);
      if (reply.ok === false && reply.error.code === 'operation_already_in_progress') done(r);
      else setTimeout(poll, 50);
    });
    setTimeout(poll, 50);)",
                                   nlohmann::json::array({install_args()}));
  ASSERT_TRUE(vendor_->wait_for_requests(published.artifact_path, 1, 30s));
  ASSERT_TRUE(second.contains("value") && second["value"].is_string()) << second.dump();
  EXPECT_THAT(second["value"].get<std::string>(), HasSubstr(R"("message":"operation already in progress")"));
  vendor_->release(published.artifact_path);
  // The first request goes on to the end once its artifact arrives.
  for (int i = 0; i < 200 && !fs::exists(apps_file()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(bundle()));
}

}  // namespace
