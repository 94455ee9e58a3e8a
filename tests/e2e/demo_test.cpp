// The demo a newcomer runs: vendor-standin as its own process, and the real hub window
// pointed at it through the environment the program hands out. A sample application is
// installed, started (its program notes the start in the user's data folder and opens a
// window), updated to the release published on SIGUSR1, and started again.
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "files.hpp"
#include "hub_fixture.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using testing::HasSubstr;

std::map<std::string, std::string> parse_environment(const std::string& text) {
  std::map<std::string, std::string> environment;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (const auto equals = line.find('='); equals != std::string::npos)
      environment[line.substr(0, equals)] = line.substr(equals + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return environment;
}

class Demo : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    standin_ = std::make_unique<test_support::Process>(test_support::Process::Options{
        .argv = {VENDOR_STANDIN, "--env-file", env_file().string()},
        .env_set = {},
        .env_unset = {},
        .stdout_path = standin_output(),
        .stderr_path = standin_dir_.path() / "stderr"});
    ASSERT_TRUE(eventually([&] { return fs::exists(env_file()); }, 30s))
        << "vendor-standin wrote no environment: " << test_support::read_file(standin_dir_.path() / "stderr");
    environment_ = parse_environment(test_support::read_file(env_file()));
  }

  fs::path env_file() const { return standin_dir_.path() / "env"; }
  fs::path standin_output() const { return standin_dir_.path() / "stdout"; }
  fs::path launch_log() const { return data_dir() / "Tervalune Demo" / "launches.log"; }
  std::string launches() const { return fs::exists(launch_log()) ? test_support::read_file(launch_log()) : ""; }
  bool standin_said(const std::string& line) const {
    return test_support::read_file(standin_output()).find(line + "\n") != std::string::npos;
  }
  // The windows of this test's X server, as xwininfo lists them.
  std::string windows() const {
    return test_support::capture({"xwininfo", "-root", "-tree"}, {{"DISPLAY", xvfb_->display()}}).value_or("");
  }

  static nlohmann::json install_args(const std::string& app) {
    return {{"appId", app}, {"progressChannel", "__CHANNEL__:900"}};
  }

  test_support::TempDir standin_dir_;
  std::unique_ptr<test_support::Process> standin_;
  std::map<std::string, std::string> environment_;
};

TEST_F(Demo, TheStandInHandsOutTheHubsEnvironmentAndItsCatalogueNamesTheThreeApplications) {
  ASSERT_EQ(environment_.size(), 2u) << test_support::read_file(env_file());
  EXPECT_THAT(environment_["TRVN_HUB_MANIFEST_URL"], testing::MatchesRegex("https://localhost:[0-9]+/catalogue\\.json"));
  EXPECT_TRUE(fs::is_regular_file(environment_["SSL_CERT_FILE"]));
  for (const std::string app : {"quennet", "brassel", "lumaro"}) EXPECT_TRUE(standin_said("published " + app + " 1.0.0")) << app;

  auto hub = start(test_support::hub_executable(), {}, "info", environment_);
  ASSERT_TRUE(hub->ok()) << hub->failure();
  const auto apps = nlohmann::json::parse(hub->invoke("get_apps"));
  ASSERT_TRUE(apps["ok"].get<bool>()) << apps.dump();
  std::string names;
  for (const auto& app : apps["value"]) names += app["id"].get<std::string>() + "=" + app["display_name"].get<std::string>() + " ";
  EXPECT_EQ(names, "quennet=Quennet brassel=Brassel lumaro=Lumaro ");
  // The catalogue is the stand-in's: its release documents are on loopback.
  EXPECT_THAT(hub->invoke("fetch_app_channel_info", {{"appId", "lumaro"}}),
              HasSubstr(R"("version":"1.0.0","download_url":"https://localhost:)"));
}

TEST_F(Demo, InstallsLaunchesUpdatesAndLaunchesTheUpdate) {
  auto hub = start(test_support::hub_executable(), {}, "info", environment_);
  ASSERT_TRUE(hub->ok()) << hub->failure();

  EXPECT_THAT(hub->invoke("install_or_update", install_args("quennet")),
              HasSubstr(R"("app_id":"quennet","version":"1.0.0","action":"install","outcome":"completed")"));
  const fs::path bundle = home_.path() / "Applications" / "Tervalune" / "Quennet.app";
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "MacOS" / "quennet"));

  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "quennet"}}), R"({"ok":true,"value":null})");
  ASSERT_TRUE(eventually([&] { return launches().find("Quennet 1.0.0 started") != std::string::npos; }, 20s))
      << launches() << test_support::read_file(driver_output());
  // Its window: xmessage, named by its class.
  EXPECT_TRUE(eventually([&] { return windows().find("\"Xmessage\"") != std::string::npos; }, 10s)) << windows();

  ASSERT_EQ(::kill(standin_->pid(), SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return standin_said("published lumaro 1.1.0"); }, 30s))
      << test_support::read_file(standin_output());
  EXPECT_THAT(hub->invoke("get_app_status", {{"appId", "quennet"}}), HasSubstr(R"("pending_action":"update")"));
  EXPECT_THAT(hub->invoke("install_or_update", install_args("quennet")),
              HasSubstr(R"("version":"1.1.0","action":"update","outcome":"completed")"));
  EXPECT_THAT(test_support::read_file(bundle / "Contents" / "Info.plist"), HasSubstr("<string>1.1.0</string>"));

  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "quennet"}}), R"({"ok":true,"value":null})");
  EXPECT_TRUE(eventually([&] { return launches().find("Quennet 1.1.0 started") != std::string::npos; }, 20s))
      << launches();
}

TEST_F(Demo, TheStandInStopsOnInterruptAndRemovesItsAuthority) {
  const fs::path authority = environment_["SSL_CERT_FILE"];
  ASSERT_TRUE(fs::exists(authority));
  ASSERT_EQ(::kill(standin_->pid(), SIGINT), 0);
  EXPECT_EQ(standin_->wait_for(10s), 0);
  EXPECT_FALSE(fs::exists(authority.parent_path()));
}

}  // namespace
