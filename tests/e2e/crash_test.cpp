// A hub killed (SIGKILL) in the middle of an install from the window, at each journal phase:
// the state files it leaves parse and say how far it got, and the next start's journal
// recovery takes the decision that fits what is on disk, then empties the journal.
//
// The hub that is killed is a test build that stops after writing the named phase (see
// phase_pause_sources.cpp); the one started afterwards is the shipped build.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "hub_fixture.hpp"
#include "vendor_driver_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

struct PhaseCase {
  const char* phase;
  bool bundle_in_place;     // the new bundle is at its target when the hub dies
  bool record_written;      // apps.json already holds the install record
  const char* decision;     // what the next start decides for the journal entry
};

// A fresh install, so an entry whose bundle has not landed is an interrupted install and one
// whose bundle has landed (with the journalled installer kind) a finished one.
const PhaseCase kPhases[] = {
    {"downloadedAndVerified", false, false, "Interrupted"},
    {"staged", false, false, "Interrupted"},
    {"installerExited", true, false, "Finalized"},
    {"awaitingDetection", true, false, "Finalized"},
    {"persisting", true, true, "Finalized"},
};

// Another application's record, there before the install, with every key the store writes:
// no phase may lose or change it.
const nlohmann::json kEarlierRecord = {{"app_id", "ostrel"},
                                       {"install_path", "/nowhere/Ostrel.app"},
                                       {"installed_version", "3.1.0"},
                                       {"schema_version", 2},
                                       {"installer_kind", "macapp"},
                                       {"install_identity", nullptr},
                                       {"artifact_url", "https://example.invalid/Ostrel.app.tar.gz"},
                                       {"last_verified_at", "2026-01-02T03:04:05Z"}};

std::vector<std::string> recovery_decisions(const std::string& log) {
  static const std::regex decision(R"(journal recovery decision decision=(\S+))");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), decision); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

bool has_ended(int pid) {
  const std::string status = test_support::proc_file(pid, "stat");
  // Gone, or a zombie its parent (the driver) has not reaped yet.
  return status.empty() || status.find(") Z") != std::string::npos;
}

class CrashAtJournalPhase : public test_support::VendorDriverTest, public testing::WithParamInterface<PhaseCase> {
 protected:
  void SetUp() override {
    VendorDriverTest::SetUp();
    if (HasFatalFailure()) return;
    const auto published = publish("1.2.0");
    ASSERT_FALSE(HasFailure());
    artifact_url_ = vendor_->url(published.artifact_path);
    test_support::write_file(apps_file(), nlohmann::json{{"apps", {kEarlierRecord}}, {"app_order", nlohmann::json::array()}}.dump(2));
  }

  fs::path config() const { return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config"; }
  fs::path apps_file() const { return config() / "apps.json"; }
  fs::path journal_file() const { return config() / "operations.json"; }
  fs::path bundle() const { return home_.path() / "Applications" / "Tervalune" / "Quennet.app"; }
  fs::path marker() const { return home_.path() / "paused-at-phase"; }

  // Starts the pausing hub, asks it from the page to install Quennet and waits until it has
  // written `phase` and stopped; its process id, or nothing when it never got there.
  std::optional<int> install_until_paused_at(const std::string& phase) {
    auto env = vendor_->environment();
    env["TRVN_TEST_PAUSE_AT_PHASE"] = phase;
    env["TRVN_TEST_PAUSE_MARKER"] = marker().string();
    hub_ = start(PAUSING_HUB_EXECUTABLE, {}, "info", env);
    if (!hub_->ok()) {
      ADD_FAILURE() << hub_->failure();
      return std::nullopt;
    }
    // The page's own start-up status calls come first, so none of them sees the install half
    // done.
    if (!page_statuses_loaded(*hub_)) {
      ADD_FAILURE() << "the page never showed every status";
      return std::nullopt;
    }
    // The request never answers: its hub is stopped, then killed.
    hub_->execute_async(R"(
      window.webkit.messageHandlers.invoke.postMessage(
          {cmd: 'install_or_update', args: {appId: 'quennet', progressChannel: '__CHANNEL__:900'}});
      done(true);)");
    if (!eventually([&] { return fs::exists(marker()); }, 120s)) {
      ADD_FAILURE() << "the hub never paused at " << phase << "\n" << test_support::read_file(driver_output());
      return std::nullopt;
    }
    return std::stoi(test_support::read_file(marker()));
  }

  std::string artifact_url_;
  std::unique_ptr<test_support::WebDriverSession> hub_;
};

TEST_P(CrashAtJournalPhase, StateFilesHoldAndTheNextStartRecoversRightly) {
  const PhaseCase& c = GetParam();
  const std::string apps_before = test_support::read_file(apps_file());
  const auto pid = install_until_paused_at(c.phase);
  ASSERT_TRUE(pid);
  ASSERT_EQ(hub_->browser_pid(), *pid) << "the marker names another process than the hub";
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return has_ended(*pid); }, 30s));

  // What the killed hub left: one journal entry at the phase it reached ...
  const auto journal = nlohmann::json::parse(test_support::read_file(journal_file()));
  ASSERT_TRUE(journal.is_array() && journal.size() == 1u) << journal.dump();
  const auto& entry = journal[0];
  EXPECT_EQ(entry["phase"], c.phase);
  EXPECT_EQ(entry["appId"], "quennet");
  EXPECT_EQ(entry["action"], "install");
  EXPECT_EQ(entry["remoteVersion"], "1.2.0");
  EXPECT_EQ(entry["installerKind"], "macapp");
  EXPECT_EQ(entry["artifactUrl"], artifact_url_);
  const std::string operation_id = entry["operationId"];

  // ... the bundle only from the phase after it was put in place ...
  EXPECT_EQ(fs::is_regular_file(bundle() / "Contents" / "MacOS" / "quennet"), c.bundle_in_place);

  // ... and apps.json whole: untouched before the record is written, with both records after.
  const std::string apps_after_kill = test_support::read_file(apps_file());
  const auto records = nlohmann::json::parse(apps_after_kill)["apps"];
  if (c.record_written) {
    ASSERT_EQ(records.size(), 2u) << apps_after_kill;
    EXPECT_EQ(records[0], kEarlierRecord);
    EXPECT_EQ(records[1]["app_id"], "quennet");
    EXPECT_EQ(records[1]["installed_version"], "1.2.0");
    EXPECT_EQ(records[1]["install_path"], bundle().string());
  } else {
    EXPECT_EQ(apps_after_kill, apps_before);
  }
  hub_.reset();

  // The shipped hub starts, decides on the entry and rewrites the journal without it.
  hub_ = start(test_support::hub_executable(), {}, "info", vendor_->environment());
  ASSERT_TRUE(hub_->ok()) << hub_->failure();
  EXPECT_THAT(recovery_decisions(test_support::read_file(driver_output())),
              testing::ElementsAre(std::string(c.decision) + "(" + operation_id + ")"));
  EXPECT_EQ(test_support::read_file(journal_file()), "[]");
  EXPECT_EQ(fs::is_regular_file(bundle() / "Contents" / "MacOS" / "quennet"), c.bundle_in_place);
  // Recovery never writes apps.json; the page's status calls then record a bundle that is in
  // place but was not recorded yet, and leave every other record as it was.
  ASSERT_TRUE(page_statuses_loaded(*hub_));
  const std::string apps_after_restart = test_support::read_file(apps_file());
  if (!c.bundle_in_place || c.record_written) {
    EXPECT_EQ(apps_after_restart, apps_after_kill);
  } else {
    const auto repaired = nlohmann::json::parse(apps_after_restart)["apps"];
    ASSERT_EQ(repaired.size(), 2u) << apps_after_restart;
    EXPECT_EQ(repaired[0], kEarlierRecord);
    EXPECT_EQ(repaired[1]["install_path"], bundle().string());
    EXPECT_EQ(repaired[1]["installed_version"], "1.2.0");
  }
}

INSTANTIATE_TEST_SUITE_P(EachPhase, CrashAtJournalPhase, testing::ValuesIn(kPhases),
                         [](const testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.phase); });

}  // namespace
