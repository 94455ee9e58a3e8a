// Uninstall through the page in the real window: by install identity and by recorded path,
// with the apps.json and downloads folders that result, and a record the hub refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The reply envelope of a rejection as the page sees it, member order included.
std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + json(error).dump() + "}"; }

class Uninstall : public test_support::DriverTest {
 protected:
  fs::path apps_json() const { return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json"; }
  fs::path downloads(const std::string& app_id) const {
    return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "downloads" / app_id;
  }
  fs::path apps() const { return home_.path() / "Applications" / "Tervalune"; }
  fs::path bundle(const std::string& name) {
    test_support::SampleBundle sample;
    sample.name = name;
    return test_support::write_sample_bundle(apps(), sample);
  }
};

TEST_F(Uninstall, ByIdentityAndByRecordedPath) {
  auto hub = start(test_support::hub_executable());
  ASSERT_TRUE(hub->ok()) << hub->failure();
  ASSERT_TRUE(page_statuses_loaded(*hub));
  const fs::path quennet = bundle("Quennet");
  const fs::path lumaro = bundle("Lumaro");
  const fs::path brassel = bundle("Brassel");
  const json brassel_record = {{"app_id", "brassel"}, {"install_path", brassel.string()}, {"installed_version", "3.0.0"}};
  const json records = json::array({
      {{"app_id", "quennet"},
       {"install_path", "/elsewhere/Ignored.app"},
       {"installed_version", "1.0.0"},
       {"installer_kind", "macapp"},
       {"install_identity", {{"type", "macApp"}, {"bundle_id", "com.tervalune.quennet"}, {"path", quennet.string()}}}},
      {{"app_id", "lumaro"}, {"install_path", lumaro.string() + "/"}},
      brassel_record,
  });
  test_support::write_file(apps_json(), json{{"apps", records}, {"app_order", {"lumaro"}}}.dump(2));
  test_support::write_file(downloads("quennet") / "artifact.tar.gz", "bytes");
  test_support::write_file(downloads("lumaro") / "artifact.tar.gz", "bytes");
  test_support::write_file(downloads("brassel") / "artifact.tar.gz", "bytes");


  EXPECT_EQ(hub->invoke("uninstall_app", {{"appId", "quennet"}}), R"({"ok":true,"value":null})");
  EXPECT_FALSE(fs::exists(quennet));
  EXPECT_FALSE(fs::exists(downloads("quennet")));

  EXPECT_EQ(hub->invoke("uninstall_app", {{"appId", "lumaro"}}), R"({"ok":true,"value":null})");
  EXPECT_FALSE(fs::exists(lumaro));
  EXPECT_FALSE(fs::exists(downloads("lumaro")));

  // Only the untouched record is left, as it was, and the custom order stays.
  auto state = json::parse(test_support::read_file(apps_json()));
  ASSERT_EQ(state["apps"].size(), 1u) << state.dump(2);
  EXPECT_EQ(state["apps"][0]["app_id"], "brassel");
  EXPECT_EQ(state["apps"][0]["install_path"], brassel.string());
  EXPECT_EQ(state["apps"][0]["installed_version"], "3.0.0");
  EXPECT_EQ(state["app_order"], json::array({"lumaro"}));
  EXPECT_TRUE(fs::exists(brassel / "Contents" / "Info.plist"));
  EXPECT_TRUE(fs::exists(downloads("brassel")));
  // Nothing else was left in the applications folder (no bundle moved aside and kept).
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(apps())) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, testing::ElementsAre("Brassel.app"));

  EXPECT_EQ(hub->invoke("uninstall_app", {{"appId", "quennet"}}),
            R"({"ok":false,"error":"no uninstall handler found for app 'quennet' on this platform; install_path=None"})");
}

TEST_F(Uninstall, RefusesRecordsThatNameSomethingElse) {
  auto hub = start(test_support::hub_executable());
  ASSERT_TRUE(hub->ok()) << hub->failure();
  ASSERT_TRUE(page_statuses_loaded(*hub));
  // A NUL byte would cut the path at the applications folder; a link named like a bundle
  // must never lead the identity road to the folder it points to.
  const fs::path precious = home_.path() / "precious";
  test_support::write_file(precious / "document.txt", "keep");
  fs::create_directories(apps());
  fs::create_directory_symlink(precious, apps() / "Brassel.app");
  const json records = json::array({
      {{"app_id", "quennet"}, {"install_path", apps().string() + std::string("\0/Quennet.app", 13)}},
      {{"app_id", "brassel"},
       {"install_path", ""},
       {"install_identity", {{"type", "macApp"}, {"path", (apps() / "Brassel.app").string()}}}},
  });
  test_support::write_file(apps_json(), json{{"apps", records}}.dump(2));

  const std::string nul_text = "install path contains a NUL byte: \"" + apps().string() + "\\0/Quennet.app\"";
  EXPECT_EQ(hub->invoke("uninstall_app", {{"appId", "quennet"}}), rejected(nul_text));
  const std::string link_text = "failed to remove bundle at " + (apps() / "Brassel.app").string() +
                                ": it is a symbolic link, not an application bundle folder";
  EXPECT_EQ(hub->invoke("uninstall_app", {{"appId", "brassel"}}), rejected(link_text));
  EXPECT_EQ(test_support::read_file(precious / "document.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(apps() / "Brassel.app"));
  EXPECT_EQ(json::parse(test_support::read_file(apps_json()))["apps"].size(), 2u);
}

}  // namespace
