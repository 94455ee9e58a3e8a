// The hub's own update from the real window, against the loopback vendor stand-in: the test
// build of the hub (its update endpoint and key from the environment) runs from a copy in a
// temporary folder; the vendor publishes the next build (the same hub with a higher package
// version) packed as a .tar.gz. The page checks, downloads and installs it and restarts; the
// same process then runs the new build, which answers with its version. A tampered artifact leaves
// the copy byte for byte as it was.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "files.hpp"
#include "process.hpp"
#include "vendor_standin/artifact.hpp"
#include "vendor_standin/vendor.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using vendor_standin::Vendor;

std::string resolved(const nlohmann::json& value) { return R"({"ok":true,"value":)" + value.dump() + "}"; }
std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }

class SelfUpdate : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    auto started = Vendor::start();
    ASSERT_TRUE(started) << started.error();
    vendor_ = std::move(*started);
    fs::copy_file(TEST_HUB, hub_);
    ::chmod(hub_.c_str(), 0750);
    original_ = read_file(hub_);
  }

  std::unique_ptr<test_support::WebDriverSession> start_hub() {
    auto env = vendor_->environment();
    env["TRVN_TEST_HUB_UPDATE_ENDPOINT"] = vendor_->url(Vendor::kHubReleasePath);
    env["TRVN_TEST_HUB_UPDATE_PUBKEY"] = vendor_->signing_key().public_key_base64();
    return start(hub_.string(), {}, "info", env);
  }

  // The next build, packed as the vendor publishes the hub for Linux.
  vendor_standin::Published publish_next_build(std::optional<std::string> notes = std::nullopt) {
    auto archive = vendor_standin::archive_file(TEST_HUB_NEXT, "tervalune-solmere-hub");
    EXPECT_TRUE(archive) << archive.error();
    auto published = vendor_->publish_hub({.version = "0.6.0",
                                           .artifact = vendor_standin::RawBytes{archive.value_or("")},
                                           .artifact_name = "tervalune-solmere-hub.tar.gz",
                                           .notes = std::move(notes)});
    EXPECT_TRUE(published) << published.error();
    return published.value_or(vendor_standin::Published{});
  }

  // Runs download_and_install_update with a progress channel and returns the page's reply.
  // The page's channel receiver is its own (and frozen), so the messages on a channel it did
  // not make are dropped there; their exact sequence is checked by the command's unit tests,
  // and here the hub's log shows the run's steps.
  std::string download_and_install(test_support::WebDriverSession& session) {
    return session.invoke("plugin:app-utilities|download_and_install_update", {{"progressChannel", "__CHANNEL__:77"}});
  }

  // The lines of the hub's log that hold `text`.
  std::vector<std::string> hub_log_lines(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream log(read_file(driver_output()));
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // The end of the hub's (and the driver's) output, for a failure's message.
  std::string driver_log_tail() const {
    const std::string log = read_file(driver_output());
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  std::unique_ptr<Vendor> vendor_;
  test_support::TempDir install_;
  fs::path hub_ = install_.path() / "tervalune-solmere-hub";
  std::string original_;
};

TEST_F(SelfUpdate, CheckForUpdateAnswersNullForTheRunningVersionAndDescribesANewerOne) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  ASSERT_TRUE(vendor_->publish_hub({.version = "0.5.2", .artifact = vendor_standin::RawBytes{"unused"}}));
  EXPECT_EQ(session->invoke("plugin:app-utilities|check_for_update"), resolved(nullptr));

  publish_next_build("The next build.");
  EXPECT_EQ(session->invoke("plugin:app-utilities|check_for_update"),
            R"({"ok":true,"value":{"version":"0.6.0","notes":"The next build.","pubDate":"2026-01-15 12:00:00.0 +00:00:00"}})");
  // Checking downloads nothing. (The page asks too: for the catalogue and, from its settings,
  // whether the hub has an update.)
  for (const auto& request : vendor_->requests()) EXPECT_FALSE(request.path.ends_with(".tar.gz")) << request.path;
  EXPECT_EQ(read_file(hub_), original_);
}

TEST_F(SelfUpdate, TheNextBuildIsInstalledOverTheRunningHubAndAnswersAfterTheRestart) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  EXPECT_EQ(session->invoke("plugin:app-utilities|get_app_version"), resolved("0.5.2"));
  // Found by its executable, which the installation is about to unlink.
  const auto pid = session->browser_pid();
  ASSERT_TRUE(pid);
  const auto published = publish_next_build();

  EXPECT_EQ(download_and_install(*session), resolved("success")) << driver_log_tail();
  for (const std::string step : {"Starting update process", "Update available: 0.6.0", "Update download finished",
                                 "Update downloaded and installed successfully"}) {
    EXPECT_THAT(hub_log_lines(step), testing::SizeIs(1)) << step;
  }
  EXPECT_EQ(vendor_->request_count(published.artifact_path), 1u);
  // The next build is in place, with the mode of the file it replaced; the hub still runs.
  EXPECT_TRUE(read_file(hub_) == read_file(TEST_HUB_NEXT)) << "the installed file is not the next build";
  EXPECT_EQ(fs::status(hub_).permissions(), fs::perms(0750));
  EXPECT_EQ(session->invoke("plugin:app-utilities|get_app_version"), resolved("0.5.2"));

  session->execute_async(R"(
    window.webkit.messageHandlers.invoke.postMessage({cmd: 'plugin:app-utilities|restart_app', args: {}});
    setTimeout(() => done('sent'), 100);)");
  // The same process now runs the file at the executable's path.
  ASSERT_TRUE(test_support::eventually([&] { return test_support::executable_of(*pid) == hub_; }, 30s))
      << read_file(driver_output());

  // The restarted run began; the same process runs the new build.
  EXPECT_TRUE(test_support::eventually([&] { return hub_log_lines("Starting Tervalune Solmere Hub").size() == 2; }, 30s))
      << driver_log_tail();
  session.reset();

  // The file now at the executable's path is the next build, and from the real window it
  // answers with its own version and knows of no newer release.
  auto next = start_hub();
  ASSERT_TRUE(next->ok()) << next->failure();
  EXPECT_EQ(next->invoke("plugin:app-utilities|get_app_version"), resolved("0.6.0"));
  EXPECT_EQ(next->invoke("plugin:app-utilities|check_for_update"), resolved(nullptr));
}

TEST_F(SelfUpdate, ATamperedArtifactIsRefusedAndTheHubIsLeftByteForByte) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  const auto published = publish_next_build();
  std::string tampered = published.artifact;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
  vendor_->set_response(published.artifact_path, {.body = tampered});

  EXPECT_EQ(download_and_install(*session), rejected("the signature does not verify: the bytes are not the ones signed"))
      << driver_log_tail();
  // The whole download arrived before the check refused it.
  EXPECT_THAT(hub_log_lines("Update download finished"), testing::SizeIs(1));
  EXPECT_THAT(hub_log_lines("installed successfully"), testing::IsEmpty());
  EXPECT_TRUE(read_file(hub_) == original_) << "the hub's file changed";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::ElementsAre("tervalune-solmere-hub"));
  EXPECT_EQ(session->invoke("plugin:app-utilities|get_app_version"), resolved("0.5.2"));
}

}  // namespace
