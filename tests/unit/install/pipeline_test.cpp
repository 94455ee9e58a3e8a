// Install requests against the vendor stand-in, with real artifacts, signatures, bundles and
// state files in temporary folders: the message sequence of each road, what ends up on disk,
// in apps.json and in the journal, and how each failure is reported.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "log_capture.hpp"
#include "operations/install/install.hpp"
#include "page_view.hpp"
#include "sample_bundle.hpp"
#include "state/journal.hpp"
#include "state/persistence.hpp"
#include "vendor_install_sources.hpp"
#include "vendor_samples.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using operations::install::InstallResult;
using operations::install::InstallSources;
using testing::ElementsAre;
using testing::StartsWith;

// The messages with every `downloading` piece after the first folded into one "downloading…".
std::vector<std::string> states_of(const std::vector<std::string>& messages) {
  // Builds the sequence the tests compare: the first `downloading` message of a run is kept whole
  // and followed by the marker "downloading…", and the rest of that run is dropped. For example,
  // resolvingRelease, three download pieces, then downloadVerified become "resolvingRelease", the
  // first piece's text, "downloading…", "downloadVerified".
  std::vector<std::string> states;
  bool in_download = false;
  for (const auto& message : messages) {
    auto parsed = nlohmann::json::parse(message);
    std::string state = parsed["state"];
    if (state == "downloading") {
      // Only the first piece of each unbroken run gets through. A later non-downloading message
      // resets the flag, so a second run would be kept again.
      if (in_download) continue;
      in_download = true;
      states.push_back(message);
      states.push_back("downloading…");
      continue;
    }
    in_download = false;
    // Messages with a payload are kept as full JSON text so their payload is compared too. A
    // `failed` message and messages with no payload shrink to their state name.
    if (parsed.contains("payload") && state != "failed") state = message;
    states.push_back(state);
  }
  return states;
}

class InstallPipeline : public testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_log_capture();
    auto vendor = vendor_standin::Vendor::start();
    ASSERT_TRUE(vendor) << vendor.error();
    vendor_ = std::move(*vendor);
    sources_ = test_support::install_sources_served_by(*vendor_);
    sources_.data_dir = root_.path() / "data";
    // No /Applications here: fresh installs go below the home folder.
    sources_.roots = {root_.path() / "no-system-applications", root_.path() / "home"};
    // No real uninstall happens here. The id is recorded so tests can check that no uninstall was
    // asked for.
    sources_.uninstall = [this](const std::string& app_id) -> std::expected<void, std::string> {
      uninstalled_.push_back(app_id);
      return {};
    };
    sources_.temp_root = root_.path() / "tmp";
    // The folder is made here because tests later check it with fs::is_empty, which needs it to
    // exist.
    fs::create_directories(sources_.temp_root);
  }

  // A real bundle of `version` (its Info.plist may say another), published as Quennet's release.
  vendor_standin::Published publish(const std::string& version, std::optional<std::string> plist_version = {}) {
    // `plist_version`, when set, lets the bundle's Info.plist name a version other than the
    // release's. The mismatch test relies on this.
    return test_support::publish_sample(*vendor_, artifacts_.path(), "quennet",
                                        {.name = "Quennet"}, version, plist_version);
  }

  // Where a fresh install lands under the roots set in SetUp. install_copy writes there too, so an
  // earlier copy is found as the one to update.
  fs::path installed_bundle() const { return root_.path() / "home" / "Applications" / "Tervalune" / "Quennet.app"; }

  // Writes a bundle at the target with no apps.json record. It overwrites whatever copy an earlier
  // round left, so looped cases can change the installed version.
  fs::path install_copy(const std::string& version) {
    test_support::SampleBundle bundle;
    bundle.name = "Quennet";
    bundle.version = version;
    return test_support::write_sample_bundle(installed_bundle().parent_path(), bundle);
  }

  std::expected<InstallResult, operations::error::InstallErrorPayload> install(const std::string& app_id = "quennet") {
    // The channel wraps the current page_, so replacing page_ before a call gives that call an
    // empty message list.
    framework::Channel channel(1, page_);
    return operations::install::install_or_update(coordinator_, sources_, app_id, std::move(channel));
  }

  std::optional<state::schema::AppInstallEntry> record() {
    // A failed load fails the test. Both a failed load and a missing entry come back as nullopt.
    auto entry = state::persistence::load_install_entry("quennet", sources_.data_dir);
    EXPECT_TRUE(entry);
    return entry ? *entry : std::nullopt;
  }

  // Returns the whole Info.plist text, not a parsed version, so checks look for substrings such as
  // "<string>1.2.0</string>".
  std::string plist_version() { return test_support::read_file(installed_bundle() / "Contents" / "Info.plist"); }

  test_support::TempFolder root_;
  test_support::TempFolder artifacts_;
  std::unique_ptr<vendor_standin::Vendor> vendor_;
  InstallSources sources_;
  operations::coordinator::InstallCoordinator coordinator_;
  // Built with false. The test that builds a PageView with true sees the request end with
  // `progress_emit`.
  std::shared_ptr<test_support::PageView> page_ = std::make_shared<test_support::PageView>(false);
  std::vector<std::string> uninstalled_;
};

TEST_F(InstallPipeline, AFreshInstallReportsEveryStepAndRecordsTheBundle) {
  const auto published = publish("1.2.0");
  auto result = install();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(operations::install::to_compact_json(*result),
            R"({"app_id":"quennet","version":"1.2.0","action":"install","outcome":"completed","installer_kind":"macapp",)"
            R"("artifact_url":")" + vendor_->url(published.artifact_path) + R"(","installed":true})");
  EXPECT_THAT(states_of(page_->delivered()),
              ElementsAre("resolvingRelease", "reconcilingLocalState", R"({"state":"planning","payload":{"action":"install"}})",
                          R"({"state":"downloading","payload":{"downloaded":0,"total":null}})", "downloading…",
                          "downloadVerified", "inspectingArtifact", "waitingForInstallerSlot", "waitingForElevation",
                          "installing", "installerExited", "verifyingInstallation",
                          R"({"state":"completed","payload":{"action":"install","outcome":"completed"}})"));
  // The last download message counts every byte of the artifact.
  const auto messages = page_->delivered();
  // Eight messages follow the last download piece (downloadVerified through completed), so the
  // piece sits at size() - 9.
  auto last_piece = nlohmann::json::parse(messages[messages.size() - 9]);
  EXPECT_EQ(last_piece["payload"]["downloaded"], published.artifact.size());

  EXPECT_TRUE(fs::is_regular_file(installed_bundle() / "Contents" / "MacOS" / "quennet"));
  auto written = record();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->install_path, installed_bundle().string());
  EXPECT_EQ(written->installed_version, "1.2.0");
  EXPECT_EQ(written->artifact_url, vendor_->url(published.artifact_path));
  // Only its presence is checked, since the time itself differs from run to run.
  EXPECT_TRUE(written->last_verified_at);
  EXPECT_TRUE(state::journal::load_pending(sources_.data_dir).empty());
  // A successful install leaves nothing in temp_root.
  EXPECT_TRUE(fs::is_empty(sources_.temp_root));
}

TEST_F(InstallPipeline, AnUpdateReplacesTheBundle) {
  install_copy("1.0.0");
  publish("1.2.0");
  auto result = install();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->action, operations::error::InstallAction::Update);
  EXPECT_THAT(plist_version(), testing::HasSubstr("<string>1.2.0</string>"));
  EXPECT_EQ(record()->installed_version, "1.2.0");
}

TEST_F(InstallPipeline, ADowngradeOrACurrentCopyEndsBeforeTheDownload) {
  const auto published = publish("1.2.0");
  struct Case {
    const char* installed;
    const char* action;
    const char* outcome;
  };
  // 2.0.0 installed against a published 1.2.0 plans downgradeRequired yet completes; an equal
  // 1.2.0 plans alreadyCurrent. Both stop after planning, and the bundle keeps its installed
  // version.
  for (const Case& c : {Case{"2.0.0", "downgradeRequired", "completed"}, Case{"1.2.0", "alreadyCurrent", "alreadyCurrent"}}) {
    install_copy(c.installed);
    // A fresh page per round, so delivered() holds only this round's four messages.
    page_ = std::make_shared<test_support::PageView>(false);
    auto result = install();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_THAT(page_->delivered(),
                ElementsAre(R"({"state":"resolvingRelease"})", R"({"state":"reconcilingLocalState"})",
                            std::string(R"({"state":"planning","payload":{"action":")") + c.action + R"("}})",
                            std::string(R"({"state":"completed","payload":{"action":")") + c.action +
                                R"(","outcome":")" + c.outcome + R"("}})"));
    EXPECT_TRUE(result->installed);
    EXPECT_THAT(plist_version(), testing::HasSubstr(c.installed));
  }
  // Neither round fetched the artifact.
  EXPECT_EQ(vendor_->request_count(published.artifact_path), 0u);
}

TEST_F(InstallPipeline, ASecondRequestForTheSameApplicationIsBusyAndSendsNothing) {
  publish("1.2.0");
  // `held` keeps the application's slot for the rest of the test, so the request finds it taken.
  // It is refused before any message is sent.
  auto held = coordinator_.try_acquire("quennet");
  ASSERT_TRUE(held);
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "operation_already_in_progress");
  EXPECT_TRUE(page_->delivered().empty());
}

TEST_F(InstallPipeline, FailuresAreSentAsFailedAndReturnedAsPayloads) {
  auto unknown = install("nope");
  ASSERT_FALSE(unknown);
  // An unknown id stops at the resolve stage after a single message, with retryable false.
  EXPECT_EQ(unknown.error().message, "unknown catalogue app: nope");
  EXPECT_THAT(page_->delivered(),
              ElementsAre(R"({"state":"resolvingRelease"})",
                          R"({"state":"failed","payload":{"stage":"resolve","code":"unknown_app","message":"unknown catalogue app: nope","retryable":false}})"));
}

TEST_F(InstallPipeline, AnIdInNoCatalogueLeavesNoBusyMarkBehind) {
  // Taken before the install so the mark's path can be checked afterwards. A failed resolve must
  // leave no mark file for the id.
  const fs::path state_folder = *state::persistence::config_dir(sources_.data_dir);
  auto unknown = install("not-in-any-catalogue");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_app");
  EXPECT_FALSE(fs::exists(operations::coordinator::busy_mark_file(state_folder, "not-in-any-catalogue")));
}

TEST_F(InstallPipeline, ABusyMarkThatCannotBeTakenRefusesTheInstallBeforeAnyMessage) {
  publish("1.2.0");
  const fs::path mark = operations::coordinator::busy_mark_file(*state::persistence::config_dir(sources_.data_dir), "quennet");
  fs::create_directories(mark);  // a folder in the mark file's place: no lock can be taken on it
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "state");
  // The message names the mark's path and ends with the system's error text for a folder.
  EXPECT_EQ(result.error().message,
            "persistent state failed: cannot mark the application busy for other hub processes: " + mark.string() +
                ": Is a directory");
  EXPECT_TRUE(page_->delivered().empty());
  EXPECT_FALSE(fs::exists(installed_bundle()));
}

TEST_F(InstallPipeline, ATamperedArtifactIsRefusedAndThePreviousCopyStays) {
  install_copy("1.0.0");
  const auto published = publish("1.2.0");
  std::string tampered = published.artifact;
  // Flips the lowest bit of the middle byte. The signature check refuses the artifact before any
  // journal entry is written.
  tampered[tampered.size() / 2] ^= 0x01;
  vendor_->set_response(published.artifact_path, {.body = tampered});
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "invalid_updater_signature");
  EXPECT_THAT(plist_version(), testing::HasSubstr("1.0.0"));
  EXPECT_TRUE(state::journal::load_pending(sources_.data_dir).empty());
}

TEST_F(InstallPipeline, ADetectedVersionOtherThanTheReleaseFailsAndKeepsTheJournalEntry) {
  // Release 1.2.0 whose bundle reports 1.1.0: the installed copy is detected as 1.1.0. No record
  // is written, the journal stays at AwaitingDetection, and the temporary folder is still emptied.
  publish("1.2.0", "1.1.0");
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "state");
  EXPECT_EQ(result.error().message, "persistent state failed: version mismatch: expected 1.2.0, detected 1.1.0");
  EXPECT_EQ(record(), std::nullopt);
  const auto pending = state::journal::load_pending(sources_.data_dir);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].phase, state::schema::PendingInstallPhase::AwaitingDetection);
  EXPECT_TRUE(fs::is_empty(sources_.temp_root));
}

TEST_F(InstallPipeline, APageThatHasGoneEndsTheRequestBeforeAnythingIsWritten) {
  publish("1.2.0");
  page_ = std::make_shared<test_support::PageView>(true);
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "progress_emit");
  EXPECT_TRUE(state::journal::load_pending(sources_.data_dir).empty());
  EXPECT_FALSE(fs::exists(installed_bundle()));
}

TEST_F(InstallPipeline, ARecordedPathThatIsNoBundleIsNeverReplaced) {
  publish("1.2.0");
  const fs::path documents = root_.path() / "home" / "Documents";
  test_support::write_file(documents / "thesis.txt", "keep me");
  // Three recorded paths: an existing folder that is no bundle, a relative path, and one holding a
  // NUL byte. The length 7 keeps the "\0" inside the string. Each must be refused while resolving,
  // before anything at the path is touched.
  for (const std::string& recorded : {documents.string(), std::string("relative/Quennet.app"),
                                      documents.string() + std::string("\0/x.app", 7)}) {
    state::schema::AppInstallEntry entry;
    entry.app_id = "quennet";
    entry.install_path = recorded;
    // Each round writes its own record over the last one, so each path is tried alone.
    ASSERT_TRUE(state::persistence::write_install_state_atomically(entry, sources_.data_dir));
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "state");
    EXPECT_THAT(result.error().message, StartsWith("persistent state failed: failed to resolve install path: "));
    EXPECT_EQ(test_support::read_file(documents / "thesis.txt"), "keep me");
  }
}

}  // namespace

namespace {

// A copy installed as a bundle, and a release of the same version whose artifact is an
// installer of another kind: the migration strategy decides.
class InstallerMigration : public InstallPipeline {
 protected:
  // The installed 1.2.0 bundle and a 1.2.0 release whose artifact is a Windows installer, so the
  // planner meets a change of installer kind at an equal version.
  void SetUp() override {
    InstallPipeline::SetUp();
    install_copy("1.2.0");
    test_support::publish_release(*vendor_, test_support::windows_installer_release("quennet", "Quennet", "1.2.0"));
  }

  // Wraps the current lookup. With a strategy set, emplace replaces any installation section found
  // with one that holds only this strategy. So when calls stack in a loop, the last strategy given
  // wins.
  void use_strategy(std::optional<manifest::MigrationStrategy> strategy) {
    auto plain = sources_.find_app;
    sources_.find_app = [plain, strategy](std::string_view id) {
      auto found = plain(id);
      if (found && strategy) {
        // A nullopt strategy leaves the catalogue entry as the lookup returned it.
        found->installation.emplace().macos.emplace().migration_strategy = strategy;
      }
      return found;
    };
  }
};

TEST_F(InstallerMigration, NeverCostsTheWorkingCopyForAnInstallerThisEditionCannotRun) {
  struct Case {
    std::optional<manifest::MigrationStrategy> strategy;
    std::string code;
  };
  for (const Case& c : {Case{std::nullopt, "migration_unsupported"},
                        Case{manifest::MigrationStrategy::UninstallThenInstall, "unsupported_installer"},
                        Case{manifest::MigrationStrategy::InPlace, "unsupported_installer"}}) {
    use_strategy(c.strategy);
    page_ = std::make_shared<test_support::PageView>(false);
    auto result = install();
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error().code, c.code);
    // The third message is the planning one. Every case plans a migration before failing.
    EXPECT_THAT(page_->delivered()[2], testing::HasSubstr(R"("action":"migrateInstaller")"));
    // No case may uninstall the working copy, whatever the strategy.
    EXPECT_TRUE(uninstalled_.empty()) << c.code;
    EXPECT_THAT(plist_version(), testing::HasSubstr("1.2.0"));
  }
}

TEST_F(InstallerMigration, DeferredUntilTheNextVersionIsCurrentForNow) {
  // Deferring keeps the bundle, reports the request as already current, and keeps the installer
  // kind MacApp.
  use_strategy(manifest::MigrationStrategy::DeferUntilUpdate);
  auto result = install();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->action, operations::error::InstallAction::AlreadyCurrent);
  EXPECT_EQ(result->outcome, operations::error::InstallOutcome::AlreadyCurrent);
  EXPECT_EQ(result->installer_kind, operations::error::InstallerKind::MacApp);
  EXPECT_EQ(page_->delivered().back(),
            R"({"state":"completed","payload":{"action":"alreadyCurrent","outcome":"alreadyCurrent"}})");
}

// What a crash at each phase leaves behind depends on the journal being on disk, at that
// phase, before the request goes on; the phases are told in the order they are written.
TEST_F(InstallPipeline, EachJournalPhaseIsOnDiskWhenItIsTold) {
  publish("1.2.0");
  std::vector<std::string> told;
  std::vector<std::string> on_disk;
  std::vector<bool> bundle_there;
  // Runs as each phase is recorded. It reads the journal back from disk at that moment and notes
  // whether the bundle exists yet.
  sources_.on_phase_recorded = [&](state::schema::PendingInstallPhase phase) {
    told.emplace_back(sjson::to_string(phase));
    const auto pending = state::journal::load_pending(sources_.data_dir);
    // Anything other than exactly one pending entry is recorded as a count, so it can never match
    // a phase name.
    on_disk.push_back(pending.size() == 1 ? std::string(sjson::to_string(pending[0].phase)) : "entries: " + std::to_string(pending.size()));
    bundle_there.push_back(fs::exists(installed_bundle()));
  };
  auto result = install();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_THAT(told, ElementsAre("downloadedAndVerified", "staged", "installerExited", "awaitingDetection", "persisting"));
  EXPECT_EQ(on_disk, told);
  // The bundle first appears at installerExited, after staged and before detection.
  EXPECT_THAT(bundle_there, ElementsAre(false, false, true, true, true));
  EXPECT_TRUE(state::journal::load_pending(sources_.data_dir).empty());
}

}  // namespace
