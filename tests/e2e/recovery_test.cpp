// The shipped hub's start-up recovery on a journal that something has damaged, run for real: a
// hub started without a display runs its journal recovery and then ends for want of a window,
// so no WebDriver session is needed to see what the start-up alone does.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kOperationId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A private home whose applications folder holds two bundles, and a data folder whose journal
// the test writes.
class HubStartOnAJournal : public testing::Test {
 protected:
  void SetUp() override {
    test_support::write_sample_bundle(applications(), {});
    test_support::SampleBundle brassel;
    brassel.name = "Brassel";
    brassel.bundle_id = "com.tervalune.brassel";
    brassel.executable = "brassel";
    test_support::write_sample_bundle(applications(), brassel);
    test_support::write_file(applications() / "notes.txt", "the user's own file");
  }

  fs::path applications() const { return home_.path() / "Applications" / "Tervalune"; }
  fs::path data() const { return home_.path() / "data"; }
  fs::path journal_file() const { return data() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "operations.json"; }

  // Starts the shipped hub without a display, with INFO lines and no colours, and waits for it
  // to end; its status.
  std::optional<int> start_hub_without_display() {
    test_support::Process::Options options;
    options.argv = {test_support::hub_executable()};
    options.env_set = {{"HOME", home_.path().string()},
                       {"XDG_DATA_HOME", data().string()},
                       {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                       {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                       {"TRVN_HUB_LOG", "info"},
                       {"NO_COLOR", "1"}};
    options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "TRVN_HUB_MANIFEST_URL"};
    options.stdout_path = home_.path() / "hub.stdout";
    options.stderr_path = home_.path() / "hub.stderr";
    test_support::Process hub(options);
    return hub.wait_for(60s);
  }
  std::string hub_output() const { return test_support::read_file(home_.path() / "hub.stdout"); }

  test_support::TempDir home_;
};

// Swap paths with a NUL byte right after the applications folder: as the system reads them
// they name the applications folder itself. The start-up judges the entry without its swap
// and leaves the folder and everything in it as it was.
TEST_F(HubStartOnAJournal, SwapPathsCutShortByANulByteRemoveNothing) {
  const std::string folder = applications().string();
  test_support::write_file(journal_file(), R"([
  {
    "operationId": ")" + std::string(kOperationId) + R"(",
    "appId": "quennet",
    "action": "update",
    "remoteVersion": "1.3.0",
    "installerKind": "macapp",
    "artifactUrl": "https://example.invalid/Quennet.app.tar.gz",
    "startedAt": "2026-01-02T03:04:05Z",
    "phase": "staged",
    "targetPath": ")" + folder + R"(\u0000/Quennet.app",
    "stagingPath": ")" + folder + R"(\u0000/.Quennet.app.staging-7-0"
  }
])");
  const auto before = test_support::tree_snapshot(home_.path() / "Applications");
  ASSERT_EQ(before.count("Tervalune/Quennet.app/Contents/Info.plist"), 1u);

  const auto status = start_hub_without_display();
  ASSERT_TRUE(status.has_value()) << "the hub did not end without a display";
  EXPECT_EQ(*status, 1);

  EXPECT_EQ(test_support::tree_snapshot(home_.path() / "Applications"), before);
  const std::string out = hub_output();
  EXPECT_THAT(out, testing::ContainsRegex(" WARN .*damaged bundle swap.* operation_id=" + std::string(kOperationId) +
                                          ".*reason=a swap path holds a NUL byte"));
  EXPECT_THAT(out, HasSubstr("journal recovery decision decision=Finalized(" + std::string(kOperationId) + ")"));
  EXPECT_EQ(test_support::read_file(journal_file()), "[]");
}

}  // namespace
