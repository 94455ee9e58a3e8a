// The install request's own small steps: time stamps, the fresh install path, waiting for
// detection, and installer diagnostics in a failure.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "files.hpp"
#include "operations/install/steps.hpp"
#include "sample_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using namespace std::chrono_literals;
namespace install = operations::install;

// Each case pins one edge. Zero and a negative count both give the epoch: -5 comes out as
// 1970-01-01T00:00:00Z, not a time in 1969. 951782400 lands on the leap day of 2000, and
// 253402300799 on the last second of year 9999. The current time is checked only for its length,
// 20, the size of "YYYY-MM-DDTHH:MM:SSZ".
TEST(Iso8601, WritesUtcCalendarTime) {
  EXPECT_EQ(install::iso8601_from_unix_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(install::iso8601_from_unix_seconds(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(install::iso8601_from_unix_seconds(1741338300), "2025-03-07T09:05:00Z");
  EXPECT_EQ(install::iso8601_from_unix_seconds(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(install::iso8601_from_unix_seconds(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(install::iso8601_now().size(), 20u);
}

// The three calls depend on order: each one sees the folders and files the previous one left
// behind. The system folder's Tervalune folder is created by the call itself, while the home path
// is returned without being created.
TEST(FreshInstallPath, PrefersTheSystemFolderAndFallsBackToHome) {
  test_support::TempFolder root;
  const fs::path system = root.path() / "Applications";
  const fs::path home = root.path() / "home";
  const operations::detection::macos::SearchRoots roots{system, home};
  // No system folder: below home, not created.
  EXPECT_EQ(install::macos::resolve_fresh_install_path("Quennet", roots), home / "Applications/Tervalune/Quennet.app");
  EXPECT_FALSE(fs::exists(home / "Applications"));
  // A system folder: its Tervalune folder is made and used.
  fs::create_directories(system);
  EXPECT_EQ(install::macos::resolve_fresh_install_path("Quennet", roots), system / "Tervalune/Quennet.app");
  EXPECT_TRUE(fs::is_directory(system / "Tervalune"));
  // A file in the way of that folder: home again.
  fs::remove_all(system / "Tervalune");
  test_support::write_file(system / "Tervalune", "");
  EXPECT_EQ(install::macos::resolve_fresh_install_path("Quennet", roots), home / "Applications/Tervalune/Quennet.app");
  // Unknown home: /tmp.
  EXPECT_EQ(install::macos::resolve_fresh_install_path("Q", {system, std::nullopt}), "/tmp/Applications/Tervalune/Q.app");
}

// A name passes only when it names a single folder entry: empty, the dot names, any slash and an
// embedded NUL are refused, while spaces and leading or inner dots are allowed.
TEST(BundleName, MustStayOneFolderName) {
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(install::is_safe_bundle_name(bad)) << bad;
  // Given with its length of 3, because a plain C string would end at the NUL and test only "a".
  EXPECT_FALSE(install::is_safe_bundle_name(std::string_view("a\0b", 3)));
  for (const char* good : {"Quennet", "Quennet 2", "..Quennet", "Q.u"}) EXPECT_TRUE(install::is_safe_bundle_name(good));
}

// The detection timeout is set only when one is given, so passing nullopt leaves the installation
// section empty.
manifest::AppEntry quennet(std::optional<std::uint64_t> timeout_seconds) {
  manifest::AppEntry entry;
  entry.id = "quennet";
  entry.display_name = "Quennet";
  entry.detection.emplace().macos = "Quennet";
  if (timeout_seconds) entry.installation.emplace().macos.emplace().detection_timeout_seconds = timeout_seconds;
  return entry;
}

// The thread writes the bundle after 150 ms while verification polls every 20 ms within a 5 s
// limit, so several attempts miss before one finds it under the home root.
TEST(VerifyInstallation, FindsABundleThatAppearsWhileItWaits) {
  test_support::TempFolder root;
  const operations::detection::macos::SearchRoots roots{root.path() / "none", root.path()};
  std::thread late([&] {
    std::this_thread::sleep_for(150ms);
    test_support::write_sample_bundle(root.path() / "Applications" / "Tervalune", {.name = "Quennet"});
  });
  auto found = install::verify_installation(quennet(5), std::nullopt, roots, 20ms);
  late.join();
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->path, root.path() / "Applications/Tervalune/Quennet.app");
}

TEST(VerifyInstallation, ProbesTheTargetAndGivesUpAtTheLimit) {
  test_support::TempFolder root;
  const operations::detection::macos::SearchRoots roots{root.path() / "none", root.path()};
  // A zero limit still makes the first attempt.
  const fs::path elsewhere = test_support::write_sample_bundle(root.path() / "elsewhere", {.name = "Other"});
  // The target named by the second argument is probed directly, so a bundle named Other still
  // counts as found.
  auto probed = install::verify_installation(quennet(0), elsewhere, roots, 20ms);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->path, elsewhere);
  auto missing = install::verify_installation(quennet(0), root.path() / "missing.app", roots, 20ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "post_install_detection_failed");
}

TEST(InstallerDiagnostics, ExtendTheFailure) {
  auto payload = operations::error::InstallErrorPayload::from(
      operations::error::Error{operations::error::InstallerExitedWithCode{3}});
  // Copied before enriching, so that the expected text can be built from the original message.
  const std::string message = payload.message;
  operations::execution::InstallerExecutionResult result;
  result.log_path = "/var/log/x.log";
  result.stderr_tail = "boom";
  result.archive_listing = "a.msi (3 bytes)";
  install::enrich_error_payload_with_diagnostics(payload, result);
  EXPECT_EQ(payload.diagnostics_path, "/var/log/x.log");
  // Diagnostics are appended in a fixed order, stderr tail then archive listing, each after "; ".
  EXPECT_EQ(payload.message, message + "; stderr tail: boom; archive listing: a.msi (3 bytes)");
}

}  // namespace
