// The status command over real folders: what it reports, how it repairs apps.json from what
// is on disk, and that a repair never overwrites a record written after status read it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "log_capture.hpp"
#include "operations/status/status.hpp"
#include "sample_bundle.hpp"
#include "state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using operations::error::InstallAction;
using operations::error::InstallerKind;
using operations::status::AppStatus;
using operations::status::StatusSources;
using state::schema::AppInstallEntry;
using test_support::lines_containing;
using test_support::take_log_lines;

// The bundle name the catalogue entry's macOS detection looks for; install_bundle writes bundles
// under this name.
constexpr const char* kBundleName = "Tervalune Quennet";

// The only app the fixture's find_app knows; its macOS detection names kBundleName, so bundles
// written by install_bundle are found by it.
manifest::AppEntry quennet() {
  manifest::AppEntry entry;
  entry.id = "quennet";
  entry.display_name = "Quennet";
  entry.description = "d";
  entry.detection.emplace();
  entry.detection->macos = kBundleName;
  return entry;
}

// The version text must parse as semver, since the parse result is dereferenced unchecked; the
// download URL is the same one entry_at records.
operations::release::ResolvedCatalogRelease release_of(const char* version, InstallerKind hint) {
  operations::release::ResolvedCatalogRelease resolved;
  resolved.release.version = version;
  resolved.release.download_url = "https://dl.example/Quennet.app.tar.gz";
  resolved.version = *semver::parse(version);
  resolved.installer_hint = hint;
  return resolved;
}

// Each test gets its own temporary root holding the data folder and both search roots, plus a
// resolver whose answer the test controls through release_.
class StatusTest : public testing::Test {
 protected:
  // Installing the capture is idempotent; taking the lines right after drops whatever earlier
  // tests logged, so the log counts below see only this test's lines.
  void SetUp() override {
    test_support::ensure_log_capture();
    take_log_lines();
    // Any id other than "quennet" gets app_not_found, which the unknown-id test expects to surface
    // as "unknown_app".
    sources_.find_app = [](std::string_view id) -> manifest::Result<manifest::AppEntry> {
      if (id == "quennet") return quennet();
      return std::unexpected(manifest::Error::app_not_found(std::string(id)));
    };
    sources_.data_dir = root_.path() / "data";
    // Bundles go under the first root, "Applications"; a copy anywhere else is only found through
    // a recorded path.
    sources_.roots = {root_.path() / "Applications", root_.path() / "home"};
    // Each resolution is counted, and a reset release_ makes it fail with ReleaseUnavailable, so
    // tests can check both how often and whether a release was resolved.
    sources_.resolve = [this](const manifest::AppEntry&) -> std::expected<operations::release::ResolvedCatalogRelease,
                                                                           operations::error::Error> {
      ++resolve_calls_;
      if (!release_) return std::unexpected(operations::error::Error{operations::error::ReleaseUnavailable{}});
      return *release_;
    };
    sources_.app_debug = "AppHandle";
  }

  // Removed between table cases so each case starts with no bundle on disk.
  fs::path bundle_folder() const { return root_.path() / "Applications" / "Tervalune"; }
  fs::path apps_file() const { return *state::persistence::config_dir(sources_.data_dir) / "apps.json"; }

  // A nullopt version writes a bundle that carries no version.
  fs::path install_bundle(std::optional<std::string> version) {
    test_support::SampleBundle bundle;
    bundle.name = kBundleName;
    bundle.version = std::move(version);
    return test_support::write_sample_bundle(bundle_folder(), bundle);
  }

  void record(const AppInstallEntry& entry) {
    ASSERT_TRUE(state::persistence::write_install_state_atomically(entry, sources_.data_dir));
  }

  // A read error fails the test, yet still yields nullopt, the same as "no record", so comparisons
  // against an entry also fail.
  std::optional<AppInstallEntry> recorded() {
    auto entry = state::persistence::load_install_entry("quennet", sources_.data_dir);
    EXPECT_TRUE(entry);
    return entry ? *entry : std::nullopt;
  }

  // On error the message is shown and a default AppStatus comes back, so later checks fail instead
  // of touching an empty result.
  AppStatus status() {
    auto status = operations::status::get_app_status(sources_, "quennet");
    EXPECT_TRUE(status) << (status ? "" : status.error().to_string());
    return status ? *status : AppStatus{};
  }

  test_support::TempFolder root_;
  StatusSources sources_;
  // Defaults to a 1.0.0 macapp release, so a bundle at 1.0.0 reads as already current.
  std::optional<operations::release::ResolvedCatalogRelease> release_ = release_of("1.0.0", InstallerKind::MacApp);
  int resolve_calls_ = 0;
};

// Builds a record fuller than the one status writes when repairing: artifact_url and
// last_verified_at are set here but left empty by status, so an equality check tells whose record
// survived.
AppInstallEntry entry_at(const fs::path& path, std::optional<std::string> version, InstallerKind kind) {
  AppInstallEntry entry;
  entry.app_id = "quennet";
  entry.install_path = path.string();
  entry.installed_version = std::move(version);
  entry.schema_version = 2;
  entry.installer_kind = kind;
  entry.artifact_url = "https://dl.example/Quennet.app.tar.gz";
  entry.last_verified_at = "2026-01-01T00:00:00Z";
  return entry;
}

// The id is rejected before the resolver runs or apps.json is created, and exactly one ERROR line
// is logged.
TEST_F(StatusTest, UnknownIdIsRejectedBeforeAnythingIsReadOrFetched) {
  auto status = operations::status::get_app_status(sources_, "nope");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "unknown_app");
  EXPECT_EQ(status.error().message, "unknown catalogue app: nope");
  EXPECT_EQ(resolve_calls_, 0);
  EXPECT_FALSE(fs::exists(apps_file()));
  EXPECT_EQ(lines_containing(take_log_lines(), "ERROR").size(), 1u);
}

// A bundle with no record is written into apps.json from what detection saw alone: no artifact URL
// or verification time, but with an install identity; the bundle's 1.0.0 matches the default
// release, hence alreadyCurrent.
TEST_F(StatusTest, AnUntrackedBundleIsRecordedAndReported) {
  const fs::path bundle = install_bundle("1.0.0");
  const AppStatus reply = status();
  EXPECT_EQ(operations::status::to_compact_json(reply),
            R"({"installed":true,"install_path":")" + bundle.string() +
                R"(","installed_version":"1.0.0","installer_kind":"macapp","pending_action":"alreadyCurrent"})");
  auto written = recorded();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->install_path, bundle.string());
  EXPECT_EQ(written->installed_version, "1.0.0");
  EXPECT_EQ(written->schema_version, 2u);
  EXPECT_EQ(written->installer_kind, InstallerKind::MacApp);
  EXPECT_EQ(written->artifact_url, std::nullopt);
  EXPECT_EQ(written->last_verified_at, std::nullopt);
  ASSERT_TRUE(written->install_identity);
}

TEST_F(StatusTest, PendingActionFollowsTheReleaseAndWhatIsOnDisk) {
  struct Case {
    std::optional<std::string> installed;  // nothing: no bundle
    const char* release;
    InstallerKind hint;
    InstallAction expected;
  };
  // Build metadata is enough to count as newer: 1.0.0 against 1.0.0+build.7 expects Update, and an
  // installed version above the release expects DowngradeRequired.
  const std::vector<Case> cases = {
      {std::nullopt, "1.0.0", InstallerKind::MacApp, InstallAction::Install},
      {"1.0.0", "1.0.0", InstallerKind::MacApp, InstallAction::AlreadyCurrent},
      {"1.0.0", "1.0.0", InstallerKind::Unknown, InstallAction::MigrateInstaller},
      {"1.0.0", "1.2.0", InstallerKind::MacApp, InstallAction::Update},
      {"2.0.0", "1.2.0", InstallerKind::MacApp, InstallAction::DowngradeRequired},
      {"1.0.0", "1.0.0+build.7", InstallerKind::MacApp, InstallAction::Update},
  };
  for (const auto& c : cases) {
    // Only the bundle is cleared; apps.json keeps whatever earlier cases left in it.
    fs::remove_all(bundle_folder());
    if (c.installed) install_bundle(*c.installed);
    release_ = release_of(c.release, c.hint);
    const AppStatus reply = status();
    EXPECT_EQ(reply.pending_action, c.expected) << c.installed.value_or("none") << " vs " << c.release;
  }
}

// A failed release lookup does not fail status: the install facts are still reported and
// pending_action is left out of the JSON entirely.
TEST_F(StatusTest, AnUnresolvedReleaseLeavesThePendingActionOut) {
  install_bundle("1.0.0");
  release_.reset();
  const AppStatus reply = status();
  EXPECT_TRUE(reply.installed);
  EXPECT_EQ(reply.pending_action, std::nullopt);
  EXPECT_EQ(operations::status::to_compact_json(reply).find("pending_action"), std::string::npos);
}

// The first reply still shows the recorded path and version with installed false, while the record
// is deleted; the second call, with no record, reports nulls and drops installer_kind.
TEST_F(StatusTest, AStaleRecordWhosePathIsGoneIsRemovedButStillAnswersThisCall) {
  record(entry_at(root_.path() / "gone" / "Quennet.app", "1.2.0", InstallerKind::MacApp));
  const AppStatus first = status();
  EXPECT_EQ(operations::status::to_compact_json(first),
            R"({"installed":false,"install_path":")" + (root_.path() / "gone" / "Quennet.app").string() +
                R"(","installed_version":"1.2.0","installer_kind":"macapp","pending_action":"install"})");
  EXPECT_EQ(recorded(), std::nullopt);
  const AppStatus second = status();
  EXPECT_EQ(operations::status::to_compact_json(second),
            R"({"installed":false,"install_path":null,"installed_version":null,"pending_action":"install"})");
}

// A recorded path that exists but holds no detectable bundle is not treated as a removal: the
// record stays exactly as written and one log line says why.
TEST_F(StatusTest, AStaleRecordWhosePathStillExistsIsKept) {
  const fs::path folder = root_.path() / "SomeFolder";
  fs::create_directories(folder);
  const auto entry = entry_at(folder, "1.2.0", InstallerKind::MacApp);
  record(entry);
  const AppStatus reply = status();
  EXPECT_FALSE(reply.installed);
  EXPECT_EQ(recorded(), entry);
  EXPECT_EQ(lines_containing(take_log_lines(), "Keeping cache entry — recorded install path still exists").size(), 1u);
}

// The reply prefers the recorded 1.2.0, but the repair replaces the whole record with what was
// detected, so the next call reports no version.
TEST_F(StatusTest, ABundleWithoutVersionReplacesTheRecordButThisReplyKeepsTheRecordedVersion) {
  const fs::path bundle = install_bundle(std::nullopt);
  record(entry_at(bundle, "1.2.0", InstallerKind::MacApp));
  EXPECT_EQ(status().installed_version, "1.2.0");
  auto written = recorded();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->installed_version, std::nullopt);
  EXPECT_EQ(written->artifact_url, std::nullopt);  // the whole record is replaced
  EXPECT_EQ(status().installed_version, std::nullopt);
}

// The bundle's name differs from kBundleName and it sits outside both roots, so only the recorded
// path can find it; the blanks around that path must be trimmed for the probe to succeed.
TEST_F(StatusTest, ARecordedPathIsProbedWhenNoBundleIsFound) {
  // A copy the user located outside the application folders.
  test_support::SampleBundle elsewhere;
  elsewhere.name = "MyQuennet";
  elsewhere.version = "1.0.0";
  const fs::path bundle = test_support::write_sample_bundle(root_.path() / "elsewhere", elsewhere);
  const auto entry = entry_at(bundle, "1.0.0", InstallerKind::MacApp);
  AppInstallEntry located = entry;
  located.install_path = "  " + bundle.string() + "\n";  // blanks around a recorded path are trimmed
  record(located);
  const AppStatus reply = status();
  EXPECT_TRUE(reply.installed);
  EXPECT_EQ(reply.install_path, bundle.string());
  EXPECT_EQ(lines_containing(take_log_lines(), "Confirmed installation from the recorded install path").size(), 1u);
}

// The file's "MZ" contents are detected as an NSIS installer while the record says MSI; status
// reports what it detected but leaves the record untouched.
TEST_F(StatusTest, AConflictIsReportedButNotRepaired) {
  // A recorded Windows installer of one kind, found on disk as another.
  const fs::path setup = root_.path() / "setup.exe";
  test_support::write_file(setup, "MZ");
  const auto entry = entry_at(setup, "1.0.0", InstallerKind::Msi);
  record(entry);
  const AppStatus reply = status();
  EXPECT_TRUE(reply.installed);
  EXPECT_EQ(reply.installer_kind, InstallerKind::Nsis);
  EXPECT_EQ(recorded(), entry);
  EXPECT_EQ(lines_containing(take_log_lines(), "Conflicting installations detected — cache not repaired").size(), 1u);
}

// Unparsable apps.json counts as no record; writing the repair then fails, which is logged once as
// WARN and leaves the damaged text in place.
TEST_F(StatusTest, ADamagedStateFileReadsAsNoRecordAndIsLeftAsItIs) {
  install_bundle("1.0.0");
  test_support::write_file(apps_file(), "{ not json");
  const AppStatus reply = status();
  EXPECT_TRUE(reply.installed);
  EXPECT_EQ(reply.installed_version, "1.0.0");
  EXPECT_EQ(test_support::read_file(apps_file()), "{ not json");
  EXPECT_EQ(lines_containing(lines_containing(take_log_lines(), "Failed to persist auto-detected installation"), "WARN").size(), 1u);
}

// Replays status's steps by hand, detection then reconciliation against no record, and slips a
// fuller record in before repair_cache runs; the repair must leave that newer record alone.
TEST_F(StatusTest, ARepairNeverOverwritesARecordWrittenAfterStatusReadIt) {
  const fs::path bundle = install_bundle("1.0.0");
  // What status read: no record, and the bundle on disk.
  auto observed = operations::detection::macos::detect(quennet(), sources_.roots);
  ASSERT_TRUE(observed);
  const auto reconciled = operations::reconcile::reconcile_app_installation(observed, std::nullopt);
  ASSERT_EQ(reconciled.outcome, operations::reconcile::ReconcileOutcome::Untracked);
  // Meanwhile an install records its own, fuller entry.
  const auto installed = entry_at(bundle, "1.0.0", InstallerKind::MacApp);
  record(installed);
  operations::status::repair_cache("quennet", reconciled, sources_.data_dir);
  EXPECT_EQ(recorded(), installed);

  // The same for a removal: the stale record status read was replaced by a new install.
  const auto stale = entry_at(root_.path() / "gone.app", "0.9.0", InstallerKind::MacApp);
  // A removal reconciled from a stale record that is no longer the one stored must not delete the
  // current record either.
  const auto removal = operations::reconcile::reconcile_app_installation(std::nullopt, stale);
  operations::status::repair_cache("quennet", removal, sources_.data_dir);
  EXPECT_EQ(recorded(), installed);
}

// Unset installer_kind and pending_action are omitted while unset texts appear as null, members
// keep a fixed order, and a quote inside a path is escaped with a backslash.
TEST(AppStatusJson, KeepsMemberOrderWithNullTextsAndLeftOutKinds) {
  AppStatus status;
  EXPECT_EQ(operations::status::to_compact_json(status),
            R"({"installed":false,"install_path":null,"installed_version":null})");
  status.installer_kind = InstallerKind::AppImage;
  status.pending_action = InstallAction::DowngradeRequired;
  status.install_path = "/Apps/Q\"uo.app";
  EXPECT_EQ(operations::status::to_compact_json(status),
            R"({"installed":false,"install_path":"/Apps/Q\"uo.app","installed_version":null,)"
            R"("installer_kind":"appimage","pending_action":"downgradeRequired"})");
}

}  // namespace
