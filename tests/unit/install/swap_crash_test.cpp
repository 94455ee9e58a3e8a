// An update killed (SIGKILL) while the new bundle is copied across file systems, then a
// restart: the start-up's journal recovery, a status call, and the same update asked again.
// Whatever point the kill hit, the target holds the whole old bundle or the whole new one, the
// record says the version that is there, nothing is left beside the bundle, and the update is
// answered "already current" only when the new bundle really is in place.
//
// The update runs in a forked child with its archive unpacked under /dev/shm (a tmpfs) and the
// bundle on the test's own disk; this process watches the bundle's folder and kills the child
// when the point is reached. The restart is a second child with its own vendor stand-in.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_job.hpp"
#include "disk/disk.hpp"
#include "disk/system.hpp"
#include "disk/tree_swap.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "operations/install/install.hpp"
#include "operations/status/status.hpp"
#include "page_view.hpp"
#include "refusing_system.hpp"
#include "sample_bundle.hpp"
#include "startup/recovery_services.hpp"
#include "state/journal.hpp"
#include "state/persistence.hpp"
#include "vendor_install_sources.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using namespace tervalune_solmere_hub;

constexpr int kNewFiles = 400;

// Files of the new release anywhere below `folder`, hidden folders included.
int new_files_below(const fs::path& folder) {
  int count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("new-part-")) ++count;
  }
  return count;
}

bool shows_new_version(const fs::path& plist) {
  return test_support::read_file(plist).find("<string>1.3.0</string>") != std::string::npos;
}

// The new release's Info.plist anywhere below `folder`, hidden folders included.
bool new_info_plist_below(const fs::path& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == "Info.plist" && shows_new_version(it->path())) return true;
  }
  return false;
}

bool target_shows_new_version(const fs::path& bundle) {
  return test_support::read_file(bundle / "Contents" / "Info.plist").find("<string>1.3.0</string>") != std::string::npos;
}

// Whether `file` is there within `limit`, looked for every 10 ms.
bool appears_within(const fs::path& file, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

// Where the kill falls.
struct KillPoint {
  const char* name;
  std::function<bool(const fs::path& applications)> reached;
  // The few steps after the point may all be done before the kill lands; the update then
  // ends by itself, and what it left must hold all the same.
  bool may_finish_first;
};

const KillPoint kPoints[] = {
    {"FirstNewFileCopied", [](const fs::path& at) { return new_files_below(at) >= 1; }, false},
    {"HalfTheNewFilesCopied", [](const fs::path& at) { return new_files_below(at) >= kNewFiles / 2; }, false},
    {"NewInfoPlistCopied", new_info_plist_below, false},
    {"NewBundleAtTheTarget", [](const fs::path& at) { return target_shows_new_version(at / "Quennet.app"); }, true},
};

// Quennet 1.2.0 installed and recorded in a private home and data folder, and its release
// 1.3.0 ready to be served, with many more files than the old one.
class UpdateOfQuennet : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "no-system-applications");
    fs::create_directories(temp_root());

    test_support::SampleBundle sample;
    sample.version = "1.3.0";
    new_bundle_ = test_support::write_sample_bundle(root_.path() / "release", sample);
    for (int i = 0; i < kNewFiles; ++i)
      // Beside Info.plist, so that a copy in listing order reaches it part-way.
      test_support::write_file(new_bundle_ / "Contents" / ("new-part-" + std::to_string(i)),
                               std::to_string(i) + std::string(8192, 'n'));
    sample.version = "1.2.0";
    const fs::path old_bundle = test_support::write_sample_bundle(applications(), sample);
    test_support::write_file(old_bundle / "Contents" / "Resources" / "old-part", "old");
    old_tree_ = test_support::tree_snapshot(old_bundle);
    new_tree_ = test_support::tree_snapshot(new_bundle_);

    state::schema::AppInstallEntry record;
    record.app_id = "quennet";
    record.install_path = target().string();
    record.installed_version = "1.2.0";
    record.schema_version = 2;
    record.installer_kind = state::schema::InstallerKind::MacApp;
    ASSERT_TRUE(state::persistence::write_install_state_atomically(record, data_dir()));
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path data_dir() const { return root_.path() / "data"; }
  fs::path temp_root() const { return root_.path() / "tmp"; }
  fs::path applications() const { return home() / "Applications" / "Tervalune"; }
  fs::path target() const { return applications() / "Quennet.app"; }

  // What one child process needs to install: its own vendor serving 1.3.0, and sources that
  // look at this test's folders only.
  struct Installer {
    std::unique_ptr<vendor_standin::Vendor> vendor;
    operations::install::InstallSources sources;
  };

  std::optional<Installer> installer() const {
    auto vendor = vendor_standin::Vendor::start();
    if (!vendor) return std::nullopt;
    auto published = (*vendor)->publish_app({.id = "quennet",
                                             .display_name = "Quennet",
                                             .bundle_name = "Quennet",
                                             .version = "1.3.0",
                                             .artifact = vendor_standin::BundleFolder{new_bundle_},
                                             .bundle_id = "com.tervalune.quennet"});
    if (!published) return std::nullopt;
    Installer made{std::move(*vendor), {}};
    const vendor_standin::Vendor* serving = made.vendor.get();
    auto& sources = made.sources;
    sources = test_support::install_sources_served_by(*serving);
    sources.data_dir = data_dir();
    sources.roots = {home() / "no-system-applications", home()};
    sources.temp_root = temp_root();
    return made;
  }

  // For a child that stands in for the hub: this test's home and data folders and the vendor's
  // catalogue in its environment, as the hub would find them, and the installer serving them.
  std::optional<Installer> installer_in_the_hubs_environment() const {
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_dir().c_str(), 1);
    auto made = installer();
    if (made)
      for (const auto& [name, value] : made->vendor->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    return made;
  }

  // What the recovery at a hub's start leaves, run as the hub runs it in a child of its own
  // with this test's home and data folders and the vendor's catalogue: the recovery's
  // decisions, the bundle at the target, the names beside it and the journal's entries.
  nlohmann::json start_up_recovery() const;

  // The whole tree at the target: "old", "new" or "neither".
  std::string bundle_at_target() const {
    const auto tree = test_support::tree_snapshot(target());
    return tree == old_tree_ ? "old" : tree == new_tree_ ? "new" : "neither";
  }

  test_support::TempFolder root_;
  fs::path new_bundle_;
  std::map<std::string, std::string> old_tree_;
  std::map<std::string, std::string> new_tree_;
};

// The same update killed at a point of its swap, with its archive unpacked under /dev/shm,
// another file system than the bundle's.
class SwapCrash : public UpdateOfQuennet, public testing::WithParamInterface<KillPoint> {
 protected:
  void SetUp() override {
    std::string pattern = "/dev/shm/hub-swap-crash-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "/dev/shm is not writable here";
    scratch_ = pattern;
    struct stat here {}, there {};
    ASSERT_EQ(::stat(root_.path().c_str(), &here), 0);
    ASSERT_EQ(::stat(scratch_.c_str(), &there), 0);
    if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the test folder's file system here";
    UpdateOfQuennet::SetUp();
  }
  void TearDown() override {
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  // The update in a child; killed as soon as `point` is reached. True when the kill hit it
  // before it ended by itself.
  testing::AssertionResult update_until(const KillPoint& point) {
    const pid_t child = ::fork();
    if (child < 0) return testing::AssertionFailure() << "fork failed";
    if (child == 0) {
      ::setenv("TMPDIR", scratch_.c_str(), 1);
      auto made = installer();
      if (!made) ::_exit(2);
      operations::coordinator::InstallCoordinator coordinator;
      auto page = std::make_shared<test_support::PageView>(false);
      auto outcome = operations::install::install_or_update(coordinator, made->sources, "quennet",
                                                            framework::Channel(1, page));
      ::_exit(outcome ? 0 : 3);
    }
    bool killed = false;
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(child, &status, killed ? 0 : WNOHANG);
      if (ended == child) {
        if (killed || (point.may_finish_first && WIFEXITED(status) && WEXITSTATUS(status) == 0))
          return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the update ended by itself before the point (status " << status << ")";
      }
      if (!killed && point.reached(applications())) {
        ::kill(child, SIGKILL);
        killed = true;
        continue;
      }
      const timespec pause{0, 200'000};
      ::nanosleep(&pause, nullptr);
    }
  }

  fs::path scratch_;
};

// Runs `job` in a child; its answer, or what went wrong under "child".
nlohmann::json in_child(const std::function<std::optional<nlohmann::json>()>& job) {
  auto text = test_support::run_in_child([] { return true; }, [&] {
    return job().value_or(nlohmann::json{{"child", "the vendor stand-in could not be set up"}}).dump();
  });
  if (!text) return {{"child", text.error().message()}};
  return nlohmann::json::parse(*text, nullptr, false);
}

TEST_P(SwapCrash, TheRestartFindsAWholeBundleAndAnswersTheUpdateTruthfully) {
  ASSERT_TRUE(update_until(GetParam()));

  // The restart: start-up recovery as the hub runs it, a status call (which records what is
  // installed), then the same update again.
  const auto seen = in_child([&]() -> std::optional<nlohmann::json> {
    test_support::ensure_log_capture();
    ::setenv("TMPDIR", scratch_.c_str(), 1);
    auto made = installer_in_the_hubs_environment();
    if (!made) return std::nullopt;

    nlohmann::json seen;
    auto decisions = state::journal::recover_on_startup(startup::recovery_services(data_dir()), data_dir());
    seen["recovered"] = decisions.has_value();
    seen["bundle"] = bundle_at_target();
    seen["beside"] = names_in(applications());
    seen["journal_entries"] = state::journal::load_pending(data_dir()).size();

    operations::status::StatusSources status_sources;
    status_sources.find_app = made->sources.find_app;
    status_sources.data_dir = data_dir();
    status_sources.roots = made->sources.roots;
    status_sources.resolve = made->sources.resolve;
    (void)operations::status::get_app_status(status_sources, "quennet");
    auto recorded = state::persistence::load_install_entry("quennet", data_dir());
    seen["recorded"] = recorded && *recorded ? (*recorded)->installed_version.value_or("") : "";

    operations::coordinator::InstallCoordinator coordinator;
    auto page = std::make_shared<test_support::PageView>(false);
    auto again = operations::install::install_or_update(coordinator, made->sources, "quennet", framework::Channel(1, page));
    seen["answer"] = again ? sjson::to_string(again->action) : "failed: " + again.error().message;
    seen["bundle_after"] = bundle_at_target();
    seen["beside_after"] = names_in(applications());
    return seen;
  });

  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  EXPECT_TRUE(seen["recovered"]);
  EXPECT_NE(seen["bundle"], "neither") << seen.dump();
  EXPECT_EQ(seen["beside"], nlohmann::json::array({"Quennet.app"})) << seen.dump();
  EXPECT_EQ(seen["journal_entries"], 0) << "the killed update's entry is judged and gone: " << seen.dump();
  const bool new_in_place = seen["bundle"] == "new";
  EXPECT_EQ(seen["recorded"], new_in_place ? "1.3.0" : "1.2.0") << seen.dump();
  EXPECT_EQ(seen["answer"], new_in_place ? "alreadyCurrent" : "update") << seen.dump();
  EXPECT_EQ(seen["bundle_after"], "new") << seen.dump();
  EXPECT_EQ(seen["beside_after"], nlohmann::json::array({"Quennet.app"})) << seen.dump();
}

INSTANTIATE_TEST_SUITE_P(EachPoint, SwapCrash, testing::ValuesIn(kPoints),
                         [](const testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

nlohmann::json UpdateOfQuennet::start_up_recovery() const {
  return in_child([&]() -> std::optional<nlohmann::json> {
    auto made = installer_in_the_hubs_environment();
    if (!made) return std::nullopt;

    nlohmann::json seen;
    auto decisions = state::journal::recover_on_startup(startup::recovery_services(data_dir()), data_dir());
    if (!decisions) return nlohmann::json{{"child", "recovery failed: " + decisions.error().to_string()}};
    seen["decisions"] = nlohmann::json::array();
    for (const auto& decision : *decisions) seen["decisions"].push_back(state::journal::debug_string(decision));
    seen["bundle"] = bundle_at_target();
    seen["beside"] = names_in(applications());
    seen["journal"] = nlohmann::json::array();
    for (const auto& entry : state::journal::load_pending(data_dir())) seen["journal"].push_back(entry.operation_id.to_string());
    return seen;
  });
}

// Two hubs on one data folder. The first is in the middle of an update, its new bundle whole
// in the staging folder and the application's busy mark held, when the second starts: the
// second's recovery leaves the first's journal entry and staging folder as they are. The
// first is then killed; the next start settles its swap (the whole old bundle at the target,
// nothing beside it) and judges the entry.
TEST_F(UpdateOfQuennet, AHubStartingDuringAnotherHubsUpdateLeavesItsEntryForTheStartAfterACrash) {
  const fs::path paused = root_.path() / "paused-with-the-bundle-staged";
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    auto made = installer();
    if (!made) ::_exit(2);
    made->sources.on_swap_step = [&](disk::tree_swap::Step step) {
      if (step != disk::tree_swap::Step::Staged) return;
      test_support::write_file(paused, "staged");
      for (;;) ::pause();
    };
    operations::coordinator::InstallCoordinator coordinator;
    auto page = std::make_shared<test_support::PageView>(false);
    auto outcome = operations::install::install_or_update(coordinator, made->sources, "quennet", framework::Channel(1, page));
    ::_exit(outcome ? 0 : 3);
  }
  // Never outlives the test, whatever fails first.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } first_hub{first};
  ASSERT_TRUE(appears_within(paused, std::chrono::seconds(120))) << "the first hub never got its new bundle staged";
  const auto entries = state::journal::load_pending(data_dir());
  ASSERT_EQ(entries.size(), 1u);
  const std::string operation_id = entries[0].operation_id.to_string();
  ASSERT_TRUE(entries[0].staging_path.has_value());
  const std::string staging = fs::path(*entries[0].staging_path).filename().string();

  const auto second = start_up_recovery();
  ASSERT_FALSE(second.contains("child")) << second.dump();
  EXPECT_EQ(second["decisions"], nlohmann::json::array()) << second.dump();
  EXPECT_EQ(second["journal"], nlohmann::json::array({operation_id})) << second.dump();
  EXPECT_EQ(second["beside"], nlohmann::json::array({staging, "Quennet.app"})) << second.dump();
  EXPECT_EQ(second["bundle"], "old") << second.dump();
  EXPECT_TRUE(new_info_plist_below(applications() / staging)) << "the staged bundle was touched";

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  first_hub.pid = -1;

  const auto next = start_up_recovery();
  ASSERT_FALSE(next.contains("child")) << next.dump();
  EXPECT_EQ(next["decisions"], nlohmann::json::array({"Finalized(" + operation_id + ")"})) << next.dump();
  EXPECT_EQ(next["journal"], nlohmann::json::array()) << next.dump();
  EXPECT_EQ(next["beside"], nlohmann::json::array({"Quennet.app"})) << next.dump();
  EXPECT_EQ(next["bundle"], "old") << next.dump();
}

// The same with the busy mark held in this process (a lock of its own open file: the same
// exclusion another process meets), and the journal that each recovery leaves checked rather
// than written again before the next: the entry stays while the mark is held, and the start
// after that settles it as a crash's.
TEST(SwapRecovery, AnEntryWhoseApplicationIsMarkedBusyStaysUntilTheMarkGoes) {
  test_support::TempFolder root;
  const state::persistence::DataDir data = root.path() / "data";
  const fs::path target = root.path() / "Applications" / "Quennet.app";
  test_support::write_file(target / "Contents" / "old-part", "old");
  auto paths = disk::tree_swap::plan_swap(target, /*replacing=*/true);
  ASSERT_TRUE(paths.has_value());

  state::schema::PendingInstallOperation entry;
  entry.operation_id = state::schema::Uuid::from_random_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  entry.app_id = "quennet";
  entry.remote_version = "1.3.0";
  entry.installer_kind = state::schema::InstallerKind::MacApp;
  entry.started_at = "2026-12-17T00:00:00Z";
  entry.phase = state::schema::PendingInstallPhase::Staged;
  entry.target_path = target.string();
  entry.staging_path = paths->staging.string();
  entry.aside_path = paths->aside->string();
  test_support::write_file(paths->staging / "Contents" / "new-part", "half of the new bundle");
  ASSERT_TRUE(state::journal::record(entry, data).has_value());

  const auto state_folder = state::persistence::config_dir(data);
  ASSERT_TRUE(state_folder.has_value());
  {
    auto installing = disk::ProcessLock::take(operations::coordinator::busy_mark_file(*state_folder, entry.app_id),
                                              /*wait=*/false, /*create_folder=*/true);
    ASSERT_TRUE(installing.has_value());
    auto decisions = state::journal::recover_on_startup(startup::recovery_services(data), data);
    ASSERT_TRUE(decisions.has_value());
    EXPECT_TRUE(decisions->empty());
    EXPECT_EQ(state::journal::load_pending(data), std::vector{entry});
    EXPECT_EQ(test_support::read_file(paths->staging / "Contents" / "new-part"), "half of the new bundle");
    EXPECT_EQ(test_support::read_file(target / "Contents" / "old-part"), "old");
  }
  auto decisions = state::journal::recover_on_startup(startup::recovery_services(data), data);
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ(decisions->size(), 1u);
  EXPECT_TRUE(state::journal::load_pending(data).empty());
  EXPECT_FALSE(fs::exists(paths->staging));
  EXPECT_EQ(test_support::read_file(target / "Contents" / "old-part"), "old");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"Quennet.app"});
}

// ---- modes and settling that fails ----

// The mode bits of what is at `path` (not followed when it is a link).
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// A file system without renameat2's flags (so that an update moves the old bundle aside and
// only then makes the new one movable, recording its mode) whose rename of the new bundle from
// its staging folder to the target fails with EIO; every other call is the real one. Keeps the
// journal as it was when that rename failed.
class FinalRenameFails : public test_support::RenameFlagsRefused {
 public:
  explicit FinalRenameFails(fs::path journal) : journal_(std::move(journal)) {}
  int rename(const fs::path& from, const fs::path& to) override {
    if (to.filename() == "Quennet.app" && from.parent_path().filename().string().starts_with(".Quennet.app.staging-")) {
      journal_at_failure = test_support::read_file(journal_);
      return EIO;
    }
    return System::rename(from, to);
  }
  std::string journal_at_failure;

 private:
  fs::path journal_;
};

// The update's last rename fails after the new bundle's mode was recorded: the old bundle is
// back, the journal entry no longer names the swap or the mode, and the next start leaves the
// old bundle's mode as it is.
TEST_F(UpdateOfQuennet, AFinalRenameThatFailsLeavesTheOldBundleItsOwnModeAtTheNextStart) {
  // Only a bundle its owner may not write needs its mode changed for the move, and recorded.
  fs::permissions(new_bundle_, fs::perms(0555));
  const unsigned old_mode = mode_of(target());
  ASSERT_EQ(old_mode, 0755u);

  const fs::path journal_file = data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "operations.json";
  const auto seen = in_child([&]() -> std::optional<nlohmann::json> {
    test_support::ensure_log_capture();
    FinalRenameFails failing(journal_file);
    disk::ScopedSystem seam(failing);
    auto made = installer();
    if (!made) return std::nullopt;
    operations::coordinator::InstallCoordinator coordinator;
    auto page = std::make_shared<test_support::PageView>(false);
    auto outcome = operations::install::install_or_update(coordinator, made->sources, "quennet", framework::Channel(1, page));
    nlohmann::json seen;
    seen["answer"] = outcome ? "installed" : outcome.error().message;
    seen["journal_at_failure"] = failing.journal_at_failure;
    seen["journal"] = test_support::read_file(journal_file);
    return seen;
  });
  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  EXPECT_EQ(seen["answer"], "persistent state failed: " + disk::system_text(EIO));
  EXPECT_NE(seen["journal_at_failure"].get<std::string>().find("\"bundleMode\": 365"), std::string::npos)
      << "the mode was not recorded before the rename: " << seen.dump();
  const std::string journal = seen["journal"];
  EXPECT_NE(journal.find("\"phase\": \"staged\""), std::string::npos) << journal;
  for (const char* key : {"targetPath", "stagingPath", "asidePath", "bundleMode"})
    EXPECT_EQ(journal.find(key), std::string::npos) << key << " stays in the journal once the old bundle is back:\n" << journal;
  EXPECT_EQ(bundle_at_target(), "old");
  EXPECT_EQ(mode_of(target()), old_mode);
  EXPECT_EQ(names_in(applications()), std::vector<std::string>{"Quennet.app"});

  const auto next = start_up_recovery();
  ASSERT_FALSE(next.contains("child")) << next.dump();
  EXPECT_EQ(next["bundle"], "old") << next.dump();
  EXPECT_EQ(mode_of(target()), old_mode) << "the old bundle took the new one's mode";
}

// The real settling with the catalogue and detection left out (every entry is judged
// Interrupted): what the start-up does for a journal whose entries this test writes.
state::journal::RecoveryServices settling_only(const state::persistence::DataDir& data) {
  auto services = startup::recovery_services(data);
  services.find_app = [](std::string_view) -> std::optional<manifest::AppEntry> { return std::nullopt; };
  services.detect_installed = [](const manifest::AppEntry&) -> std::optional<state::journal::ObservedCopy> {
    return std::nullopt;
  };
  return services;
}

// An entry of Quennet's update, named for the swap of `target` that `paths` planned, written as
// it would stand in the journal with `more` JSON members after its own.
std::string quennet_entry(const disk::tree_swap::SwapPaths& paths, const std::string& more) {
  return R"([{"operationId": "0f8fad5b-d9cb-469f-a165-70867728950e", "appId": "quennet", "action": "update",
      "remoteVersion": "1.3.0", "installerKind": "macapp", "artifactUrl": "https://example.invalid/Q.tar.gz",
      "startedAt": "2026-01-02T03:04:05Z", "phase": "staged", "targetPath": ")" +
         paths.target.string() + R"(", "stagingPath": ")" + paths.staging.string() + R"(", "asidePath": ")" +
         paths.aside->string() + "\"" + more + "}]";
}

// A journal entry that names a swap with nothing staged or aside, and a mode that no hub gives
// or that belongs to no folder there: the bundle at the target was never touched, and its mode
// stays as it is, whatever the entry says.
TEST(SwapRecovery, ADamagedEntryNeverChangesTheModeOfAnUntouchedBundle) {
  test_support::TempFolder root;
  const state::persistence::DataDir data = root.path() / "data";
  const fs::path journal_file = root.path() / "data" / "Tervalune" / "Tervalune Solmere Hub" / "config" / "operations.json";
  const fs::path target = test_support::write_sample_bundle(root.path() / "Applications", {});
  ASSERT_EQ(mode_of(target), 0755u);
  auto paths = disk::tree_swap::plan_swap(target, /*replacing=*/true);
  ASSERT_TRUE(paths.has_value());
  struct stat other {};
  ASSERT_EQ(::lstat(root.path().c_str(), &other), 0);
  const std::vector<std::pair<const char*, std::string>> folders = {
      {"no folder", ""},
      {"another folder", ", \"bundleDevice\": " + std::to_string(other.st_dev) + ", \"bundleInode\": " + std::to_string(other.st_ino)},
  };
  for (const char* mode : {"0", "383" /* 0577 */, "2413" /* 04555 */, "1389" /* 02555 */, "877" /* 01555 */, "1000000000"}) {
    for (const auto& [which, folder] : folders) {
      SCOPED_TRACE(std::string("bundleMode ") + mode + ", " + which);
      fs::permissions(target, fs::perms(0755));
      test_support::write_file(journal_file, quennet_entry(*paths, std::string(", \"bundleMode\": ") + mode + folder));
      ASSERT_TRUE(state::journal::recover_on_startup(settling_only(data), data).has_value());
      EXPECT_EQ(mode_of(target), 0755u);
      EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"Quennet.app"});
      EXPECT_EQ(test_support::read_file(journal_file), "[]");
    }
  }
}

// Removals below the staging folder fail with EIO while `failing` is set; everything else is
// the real call.
class StagingRemovalFails : public disk::System {
 public:
  int unlink_at(int folder, const char* name, int flags) override {
    std::error_code error;
    const auto where = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), error) / name;
    if (failing && where.string().find("/.Quennet.app.staging-") != std::string::npos) return EIO;
    return System::unlink_at(folder, name, flags);
  }
  bool failing = true;
};

// A start whose settling cannot remove the staging folder keeps the entry, so that the start
// after it, with the obstacle gone, settles the swap and drops the entry.
TEST(SwapRecovery, AnEntryWhoseSettlingFailedIsKeptUntilAStartSettlesIt) {
  test_support::ensure_log_capture();
  test_support::TempFolder root;
  const state::persistence::DataDir data = root.path() / "data";
  const fs::path journal_file = root.path() / "data" / "Tervalune" / "Tervalune Solmere Hub" / "config" / "operations.json";
  const fs::path target = test_support::write_sample_bundle(root.path() / "Applications", {});
  auto paths = disk::tree_swap::plan_swap(target, /*replacing=*/true);
  ASSERT_TRUE(paths.has_value());
  test_support::write_file(paths->staging / "Quennet.app" / "Contents" / "new-part", "half of the new bundle");
  const std::string journal = quennet_entry(*paths, "");
  test_support::write_file(journal_file, journal);

  StagingRemovalFails removals;
  {
    disk::ScopedSystem seam(removals);
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start + 1) + ", the staging folder cannot be removed");
      (void)test_support::take_log_lines();
      ASSERT_TRUE(state::journal::recover_on_startup(settling_only(data), data).has_value());
      EXPECT_TRUE(fs::exists(paths->staging));
      const auto entries = state::journal::load_pending(data);
      ASSERT_EQ(entries.size(), 1u) << "the entry whose swap is not settled went";
      EXPECT_EQ(entries[0].staging_path, paths->staging.string());
      EXPECT_EQ(test_support::lines_containing(test_support::take_log_lines(), "Failed to clear up after an interrupted").size(),
                1u);
    }
  }
  ASSERT_TRUE(state::journal::recover_on_startup(settling_only(data), data).has_value());
  EXPECT_FALSE(fs::exists(paths->staging));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"Quennet.app"});
  EXPECT_EQ(test_support::read_file(journal_file), "[]");
}


}  // namespace
