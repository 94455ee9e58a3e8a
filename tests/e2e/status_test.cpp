// The status and latest-release commands from the real window against the vendor stand-in:
// what an installed, a missing and an unknown application report, the repaired apps.json,
// and every release failure as the page receives it.
#include <filesystem>
#include <string>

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
using testing::HasSubstr;
using testing::StartsWith;

class StatusFromThePage : public test_support::VendorDriverTest {
 protected:
  // Publishes <name> <version> as application `id` with a real bundle artifact.
  vendor_standin::Published publish(const std::string& id, const std::string& name, const std::string& version) {
    // Uses the same bundle id and executable naming as install_copy, so a published app and its
    // installed copy share one identity.
    return test_support::publish_sample(*vendor_, artifacts_.path(), id,
                                        {.name = name, .bundle_id = "com.tervalune." + id, .executable = id}, version);
  }

  // An installed copy where detection looks for it: ~/Applications/Tervalune/<name>.app.
  fs::path install_copy(const std::string& id, const std::string& name, const std::string& version) {
    test_support::SampleBundle bundle;
    bundle.name = name;
    bundle.bundle_id = "com.tervalune." + id;
    bundle.version = version;
    bundle.executable = id;
    // The returned bundle path is used verbatim in the expected replies and records.
    return test_support::write_sample_bundle(home_.path() / "Applications" / "Tervalune", bundle);
  }

  fs::path apps_file() const { return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json"; }

  nlohmann::json apps_records() const {
    auto document = nlohmann::json::parse(test_support::read_file(apps_file()));
    // The parsed document is a non-const local, so a missing "apps" key yields null, and
    // null.empty() is true.
    return document["apps"];
  }

  std::unique_ptr<test_support::WebDriverSession> start_hub() {
    // Passes the vendor's environment to the hub process, with no extra arguments.
    return start(test_support::hub_executable(), {}, "info", vendor_->environment());
  }
};

// Builds a success envelope around an already compact JSON value, e.g. ok("null") gives
// {"ok":true,"value":null}.
std::string ok(const std::string& compact_value) { return R"({"ok":true,"value":)" + compact_value + "}"; }

TEST_F(StatusFromThePage, AnUntrackedCopyIsReportedRecordedAndOfferedItsUpdate) {
  const auto quennet = publish("quennet", "Quennet", "1.2.0");
  const fs::path copy = install_copy("quennet", "Quennet", "1.0.0");
  auto hub = start_hub();
  ASSERT_TRUE(hub->ok()) << hub->failure();

  // No record exists yet, but the copy on disk is found; installed 1.0.0 against published 1.2.0
  // gives pending_action "update".
  EXPECT_EQ(hub->invoke("get_app_status", {{"appId", "quennet"}}),
            ok(R"({"installed":true,"install_path":")" + copy.string() +
               R"(","installed_version":"1.0.0","installer_kind":"macapp","pending_action":"update"})"));
  // The status call itself wrote this record; artifact_url is null because the hub never
  // downloaded this copy.
  const auto records = apps_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["app_id"], "quennet");
  EXPECT_EQ(records[0]["install_path"], copy.string());
  EXPECT_EQ(records[0]["installed_version"], "1.0.0");
  EXPECT_EQ(records[0]["schema_version"], 2);
  EXPECT_TRUE(records[0]["artifact_url"].is_null());

  EXPECT_EQ(hub->invoke("fetch_app_channel_info", {{"appId", "quennet"}}),
            ok(R"({"version":"1.2.0","download_url":")" + vendor_->url(quennet.artifact_path) +
               R"(","installer_hint":"macapp"})"));
}

TEST_F(StatusFromThePage, AStaleRecordIsRemovedAndTheReplyStillShowsIt) {
  publish("brassel", "Brassel", "2.0.0");
  // Nothing is written here, so the record below points at a bundle that does not exist.
  const fs::path gone = home_.path() / "Applications" / "Tervalune" / "Brassel.app";
  test_support::write_file(apps_file(), R"({"apps":[{"app_id":"brassel","install_path":")" + gone.string() +
                                            R"(","installed_version":"1.9.0","schema_version":2,"installer_kind":"macapp"}],"app_order":["brassel"]})");
  auto hub = start_hub();
  ASSERT_TRUE(hub->ok()) << hub->failure();

  // The first reply still carries the stale path and version, with installed false and an install
  // pending.
  EXPECT_EQ(hub->invoke("get_app_status", {{"appId", "brassel"}}),
            ok(R"({"installed":false,"install_path":")" + gone.string() +
               R"(","installed_version":"1.9.0","installer_kind":"macapp","pending_action":"install"})"));
  EXPECT_TRUE(apps_records().empty());
  // The order the user chose survives the repair.
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(apps_file()))["app_order"], nlohmann::json({"brassel"}));
  // With the record gone, a second call reports null path and version and no installer_kind.
  EXPECT_EQ(hub->invoke("get_app_status", {{"appId", "brassel"}}),
            ok(R"({"installed":false,"install_path":null,"installed_version":null,"pending_action":"install"})"));
}

TEST_F(StatusFromThePage, FailuresReachThePageAsErrorPayloads) {
  const auto lumaro = publish("lumaro", "Lumaro", "3.0.0");
  auto hub = start_hub();
  ASSERT_TRUE(hub->ok()) << hub->failure();

  // An unknown id gives the same non-retryable resolve-stage payload from both commands.
  const std::string unknown =
      R"({"ok":false,"error":{"code":"unknown_app","diagnosticsPath":null,"message":"unknown catalogue app: nope","retryable":false,"stage":"resolve"}})";
  EXPECT_EQ(hub->invoke("get_app_status", {{"appId", "nope"}}), unknown);
  EXPECT_EQ(hub->invoke("fetch_app_channel_info", {{"appId", "nope"}}), unknown);
  // A misnamed argument key is rejected before any lookup.
  EXPECT_THAT(hub->invoke("get_app_status", {{"appIdx", "lumaro"}}), HasSubstr("missing required key appId"));

  // A 204 reply becomes a non-retryable release_unavailable, unlike the retryable failures below.
  vendor_->set_response(lumaro.release_path, {.status = 204});
  EXPECT_EQ(hub->invoke("fetch_app_channel_info", {{"appId", "lumaro"}}),
            R"({"ok":false,"error":{"code":"release_unavailable","diagnosticsPath":null,"message":"release is unavailable","retryable":false,"stage":"resolve"}})");

  // Five broken releases: 404, 500, unparseable JSON, no entry for this platform, and a file URL
  // for this platform.
  const std::vector<vendor_standin::Response> broken = {
      {.status = 404},
      {.status = 500},
      {.status = 200, .body = "not json", .content_type = "application/json"},
      {.status = 200, .body = R"({"version":"3.0.0","platforms":{"other-os":{"url":"https://x/a","signature":"s"}}})"},
      {.status = 200,
       .body = R"({"version":"3.0.0","platforms":{")" + vendor_standin::Vendor::platform_key() +
               R"(":{"url":"file:///etc/passwd","signature":"s"}}})"},
  };
  for (const auto& response : broken) {
    // Each response replaces the previous one on the same release path.
    vendor_->set_response(lumaro.release_path, response);
    const auto reply = nlohmann::json::parse(hub->invoke("fetch_app_channel_info", {{"appId", "lumaro"}}));
    // The body is printed so a failure shows which case broke; it is empty for the status-only
    // cases.
    EXPECT_EQ(reply["error"]["code"], "release_resolution") << response.body;
    EXPECT_THAT(reply["error"]["message"].get<std::string>(),
                StartsWith("failed to resolve release: updater check failed: "));
    EXPECT_EQ(reply["error"]["retryable"], true);
    // Status goes on without a pending action.
    EXPECT_EQ(hub->invoke("get_app_status", {{"appId", "lumaro"}}),
              ok(R"({"installed":false,"install_path":null,"installed_version":null})"));
  }
}

}  // namespace
