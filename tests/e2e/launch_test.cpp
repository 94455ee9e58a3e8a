// Launch through the page in the real window: a bundle's program starts detached from the
// hub, with nothing of the hub's descriptors or output, and leaves no zombie behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"

using namespace std::chrono_literals;
using test_support::eventually;

namespace {

namespace fs = std::filesystem;

// state, parent, process group and session from /proc/<pid>/stat.
struct Stat {
  char state = '?';
  int parent = 0, group = 0, session = 0;
};
std::optional<Stat> stat_of(int pid) {
  const std::string text = test_support::proc_file(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  Stat stat;
  rest >> stat.state >> stat.parent >> stat.group >> stat.session;
  return stat;
}

std::vector<std::string> descriptors_of(int pid) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    targets.push_back(entry.path().filename().string() + " " + fs::read_symlink(entry.path(), error).string());
  return targets;
}

class Launch : public test_support::DriverTest {
 protected:
  void write_apps_json(const nlohmann::json& apps) {
    test_support::write_file(data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json",
                             nlohmann::json{{"apps", apps}, {"app_order", nlohmann::json::array()}}.dump(2));
  }
  fs::path apps() const { return home_.path() / "Applications" / "Tervalune"; }
};

TEST_F(Launch, StartsTheBundleDetachedAndLeavesNoZombie) {
  auto hub = start(test_support::hub_executable());
  ASSERT_TRUE(hub->ok()) << hub->failure();
  ASSERT_TRUE(page_statuses_loaded(*hub));
  test_support::SampleBundle sample;
  // Records its process id, writes to both output streams, and ends once the test has looked
  // at it and lets it go, or its folder is gone with a test that stopped early (detached, it
  // is not ended with the test's processes).
  sample.script = "dir=$(cd \"$(dirname \"$0\")/../../..\" && pwd)\necho $$ > \"$dir/pid.tmp\"\n"
                  "mv \"$dir/pid.tmp\" \"$dir/pid\"\necho NOISE-FROM-QUENNET\necho NOISE-FROM-QUENNET >&2\n"
                  "while [ -d \"$dir\" ] && [ ! -e \"$dir/release\" ]; do sleep 0.05; done\n";
  const fs::path bundle = test_support::write_sample_bundle(apps(), sample);
  write_apps_json(nlohmann::json::array({{{"app_id", "quennet"}, {"install_path", bundle.string()}}}));

  const auto hub_pid = hub->browser_pid();
  ASSERT_TRUE(hub_pid);

  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "quennet"}}), R"({"ok":true,"value":null})");
  ASSERT_TRUE(eventually([&] { return fs::exists(apps() / "pid"); }, 20s)) << test_support::read_file(driver_output());
  const int pid = std::stoi(test_support::read_file(apps() / "pid"));

  auto stat = stat_of(pid);
  ASSERT_TRUE(stat) << "the program ended before it was let go";
  EXPECT_NE(stat->parent, *hub_pid) << "the program is the hub's own child";
  EXPECT_EQ(stat->session, pid) << "the program is not in a session of its own";
  for (const auto& descriptor : descriptors_of(pid)) {
    const int number = std::stoi(descriptor.substr(0, descriptor.find(' ')));
    // The shell keeps its script open above the standard three; nothing of the hub's.
    if (number <= 2) {
      EXPECT_EQ(descriptor.substr(descriptor.find(' ') + 1), "/dev/null") << descriptor;
    } else {
      EXPECT_THAT(descriptor, testing::HasSubstr(bundle.string())) << descriptor;
    }
  }

  // After it has ended nothing of it is left among the hub's children.
  test_support::write_file(apps() / "release", "");
  EXPECT_TRUE(eventually([&] { auto s = stat_of(pid); return !s || s->state == 'Z'; }, 20s));
  for (int child : test_support::children_of(*hub_pid)) {
    EXPECT_NE(child, pid);
    auto s = stat_of(child);
    if (s) {
      EXPECT_NE(s->state, 'Z') << "zombie child " << child << " of the hub";
    }
  }
  EXPECT_THAT(test_support::read_file(driver_output()), testing::Not(testing::HasSubstr("NOISE-FROM-QUENNET")));
  EXPECT_THAT(test_support::read_file(driver_output()), testing::HasSubstr("Launch command issued successfully path=" + bundle.string()));
}

TEST_F(Launch, ReportsWhatCannotBeLaunched) {
  auto hub = start(test_support::hub_executable());
  ASSERT_TRUE(hub->ok()) << hub->failure();
  ASSERT_TRUE(page_statuses_loaded(*hub));
  test_support::SampleBundle broken;
  broken.name = "Brassel";
  const fs::path bundle = apps() / "Brassel.app";
  test_support::write_file(bundle / "Contents" / "Info.plist", test_support::sample_info_plist(broken));
  write_apps_json(nlohmann::json::array({{{"app_id", "brassel"}, {"install_path", bundle.string()}},
                                         {{"app_id", "lumaro"}, {"install_path", "   "}}}));
  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "quennet"}}), R"({"ok":false,"error":"no install entry found for app"})");
  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "lumaro"}}), R"({"ok":false,"error":"install path is empty"})");
  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "brassel"}}),
            R"x({"ok":false,"error":"No such file or directory (os error 2)"})x");
  EXPECT_EQ(hub->invoke("launch_app"),
            R"({"ok":false,"error":"invalid args `appId` for command `launch_app`: command launch_app missing required key appId"})");
}

}  // namespace
