// Release resolution of a catalogue entry against a real loopback HTTPS server: the release
// the document names (older ones too), its parsed version and installer hint, and each
// failure with its exact text and one ERROR line.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <host/host.hpp>

#include "log_capture.hpp"
#include "loopback_servers.hpp"
#include "operations/release/release.hpp"

namespace {

using namespace tervalune_solmere_hub;
using framework::updater::CheckerBuilder;
using operations::error::InstallerKind;
using test_support::lines_containing;
using test_support::take_log_lines;

// The key is built from the build target, so the document names whichever platform runs the test.
std::string platform_key() {
  const auto target = host::build_target();
  return std::string(target.release_os) + "-" + std::string(target.arch);
}

// Builds a release document with one platform entry under platform_key; a document lacking that
// key fails the check, as a case further down shows.
std::string release_document(const std::string& version, const std::string& url) {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-31T08:05:09Z","platforms":{")" +
         platform_key() + R"(":{"url":")" + url + R"(","signature":"c2lnbmF0dXJl"}}})";
}

// The hub's own settings, as the compiled-in configuration gives them.
CheckerBuilder hub_checker() {
  // The hub's own endpoint, key and current version 0.5.2; the entry's URL and key are the ones
  // used, and its release is taken even when older than this version.
  framework::updater::Settings settings;
  settings.endpoints = {"https://hub.example/software/solmere-hub/updater/latest.json"};
  settings.pubkey = "hub-key";
  return CheckerBuilder(settings, *semver::parse("0.5.2"));
}

class ReleaseResolution : public testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_log_capture();
    // Each request is counted; any status other than 200 is sent with no body.
    server_.server().Get("/apps/quennet/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      res.set_content(document_, "application/json");
    });
    server_.start();
    // Drains lines logged during startup so each test sees only its own.
    take_log_lines();
  }

  manifest::AppEntry entry() const {
    manifest::AppEntry entry;
    entry.id = "quennet";
    entry.display_name = "Quennet";
    entry.description = "d";
    entry.updater_latest_json_url = server_.url("/apps/quennet/latest.json");
    entry.updater_pubkey = "app-key";
    return entry;
  }

  // A fresh checker is built for every call.
  auto resolve(const manifest::AppEntry& app) { return operations::release::resolve_catalog_release(hub_checker(), app); }

  test_support::TlsTestServer server_;
  std::string document_;
  int status_ = 200;
  int requests_ = 0;
};

TEST_F(ReleaseResolution, TakesTheReleaseTheDocumentNamesEvenWhenItIsOlderThanTheHub) {
  document_ = release_document("0.1.0", "https://dl.example/apps/Quennet.app.tar.gz");
  auto resolved = resolve(entry());
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(resolved->version, *semver::parse("0.1.0"));
  // The hint follows the URL's ending: .app.tar.gz gives MacApp here, while .dmg gives Unknown in
  // the next test.
  EXPECT_EQ(resolved->installer_hint, InstallerKind::MacApp);
  EXPECT_EQ(resolved->release.download_url, "https://dl.example/apps/Quennet.app.tar.gz");
  EXPECT_EQ(resolved->release.signature, "c2lnbmF0dXJl");
  // The entry's key, not the hub's, goes on to the download.
  EXPECT_EQ(resolved->release.pubkey, "app-key");
  // Exactly one request per resolution.
  EXPECT_EQ(requests_, 1);
  EXPECT_TRUE(lines_containing(take_log_lines(), "ERROR").empty());
}

TEST_F(ReleaseResolution, AVersionThatIsNotSemanticResolvesAsZeroWithOneWarning) {
  document_ = release_document("2024.1", "https://dl.example/apps/Quennet.dmg");
  auto resolved = resolve(entry());
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  // A version that does not parse falls back to the default Version while release.version keeps
  // the raw text.
  EXPECT_EQ(resolved->version, semver::Version{});
  EXPECT_EQ(resolved->release.version, "2024.1");
  EXPECT_EQ(resolved->installer_hint, InstallerKind::Unknown);
  EXPECT_EQ(lines_containing(lines_containing(take_log_lines(), "Failed to parse release version"), "WARN").size(), 1u);
}

TEST_F(ReleaseResolution, NoReleaseIsReleaseUnavailable) {
  // An empty 204 reply means no release, reported under its own code rather than
  // release_resolution.
  status_ = 204;
  auto resolved = resolve(entry());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code(), "release_unavailable");
  EXPECT_EQ(resolved.error().to_string(), "release is unavailable");
}

struct EntryCase {
  const char* name;
  std::optional<std::string> url;  // "SERVER" stands for the loopback document
  std::optional<std::string> key;
  std::string expected_prefix;
};

// Checks run in order: a missing URL is reported before the key, a malformed URL even without a
// key, then the missing key, then endpoints other than https; none reaches the server.
TEST_F(ReleaseResolution, EntryProblemsAreReportedInOrderWithTheirTexts) {
  const std::vector<EntryCase> cases = {
      {"neither", std::nullopt, std::nullopt, "failed to resolve release: no updater URL configured"},
      {"bad url, no key", "not a url", std::nullopt, "failed to resolve release: invalid updater URL: "},
      {"no key", "SERVER", std::nullopt, "failed to resolve release: no updater pubkey configured"},
      {"plain http", "http://127.0.0.1:9/latest.json", "k", "failed to resolve release: invalid endpoint: "},
      {"file", "file:///etc/passwd", "k", "failed to resolve release: invalid endpoint: "},
  };
  for (const auto& c : cases) {
    auto app = entry();
    // SERVER swaps in the loopback URL; every other value, absent included, is used as given.
    app.updater_latest_json_url = c.url == "SERVER" ? entry().updater_latest_json_url : c.url;
    app.updater_pubkey = c.key;
    take_log_lines();
    auto resolved = resolve(app);
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error().code(), "release_resolution") << c.name;
    EXPECT_TRUE(resolved.error().to_string().starts_with(c.expected_prefix))
        << c.name << ": " << resolved.error().to_string();
    const auto lines = take_log_lines();
    // Each failure logs exactly one ERROR, and every captured line names resolve_catalog_release.
    EXPECT_EQ(lines_containing(lines, "ERROR").size(), 1u) << c.name;
    EXPECT_EQ(lines_containing(lines, "resolve_catalog_release").size(), lines.size()) << c.name;
  }
  EXPECT_EQ(requests_, 0);
}

// Failures from the fetched document, HTTP errors, text that is not JSON, no entry for this
// platform or a file download URL, all carry the updater check's text and are marked retryable.
TEST_F(ReleaseResolution, FailedChecksCarryTheFacilitysText) {
  const std::vector<std::pair<int, std::string>> cases = {
      {404, ""},
      {500, ""},
      {200, "not json"},
      {200, R"({"version":"1.0.0","platforms":{"other-os":{"url":"https://dl.example/a","signature":"s"}}})"},
      {200, R"({"version":"1.0.0","platforms":{")" + platform_key() + R"(":{"url":"file:///tmp/a","signature":"s"}}})"},
  };
  for (const auto& [status, document] : cases) {
    status_ = status;
    document_ = document;
    take_log_lines();
    auto resolved = resolve(entry());
    ASSERT_FALSE(resolved) << status << " " << document;
    EXPECT_EQ(resolved.error().code(), "release_resolution");
    EXPECT_TRUE(resolved.error().to_string().starts_with("failed to resolve release: updater check failed: "))
        << resolved.error().to_string();
    EXPECT_TRUE(resolved.error().retryable());
    EXPECT_EQ(lines_containing(take_log_lines(), "ERROR").size(), 1u);
  }
}

// Only a missing key is refused; an empty one passes through to the release unchanged.
TEST_F(ReleaseResolution, AnEmptyKeyGoesOnToTheFacility) {
  document_ = release_document("1.0.0", "https://dl.example/Quennet.app.tar.gz");
  auto app = entry();
  app.updater_pubkey = "";
  auto resolved = resolve(app);
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(resolved->release.pubkey, "");
}

}  // namespace
