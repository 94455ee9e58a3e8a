// The shipped hub's start-up recovery on a journal that something has damaged, run for real: a
// hub started without a display runs its journal recovery and then ends for want of a window,
// so no WebDriver session is needed to see what the start-up alone does. What killed hubs left
// outside the journal (bundles their uninstalls moved aside, their installs' working folders)
// is cleared only once the window is up, so those tests start the hub under a private X
// server and wait for its line saying it has done so.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_job.hpp"
#include "disk/system.hpp"
#include "disk/tree_swap.hpp"
#include "files.hpp"
#include "hub_fixture.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "operations/execution/execution.hpp"
#include "operations/install/install.hpp"
#include "operations/status/status.hpp"
#include "operations/uninstall/uninstall.hpp"
#include "page_view.hpp"
#include "refusing_system.hpp"
#include "sample_bundle.hpp"
#include "state/persistence.hpp"
#include "vendor_install_sources.hpp"
#include "vendor_standin/vendor.hpp"
#include "xdotool.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kOperationId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The journal as the hub writes it while an update of Quennet is swapping bundles with these
// names, given as the contents of JSON strings (escapes and all); no asidePath without `aside`.
std::string journal_of_an_update_swapping(const std::string& target, const std::string& staging,
                                          const std::optional<std::string>& aside = std::nullopt) {
  return R"([
  {
    "operationId": ")" + std::string(kOperationId) + R"(",
    "appId": "quennet",
    "action": "update",
    "remoteVersion": "1.3.0",
    "installerKind": "macapp",
    "artifactUrl": "https://example.invalid/Quennet.app.tar.gz",
    "startedAt": "2026-01-02T03:04:05Z",
    "phase": "staged",
    "targetPath": ")" + target + R"(",
    "stagingPath": ")" + staging + (aside ? R"(",
    "asidePath": ")" + *aside : std::string()) + R"("
  }
])";
}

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

  fs::path temp() const { return home_.path() / "tmp"; }

  // The environment of a hub run: the private home (or `home` as given), the data folder
  // (data() unless given), temp() as the temporary folder, INFO lines and no colours.
  test_support::Process::Options hub_options(const std::optional<std::string>& home = std::nullopt,
                                             const std::optional<fs::path>& data_folder = std::nullopt) const {
    fs::create_directories(temp());
    test_support::Process::Options options;
    options.argv = {test_support::hub_executable()};
    options.env_set = {{"HOME", home.value_or(home_.path().string())},
                       {"TMPDIR", temp().string()},
                       {"XDG_DATA_HOME", data_folder.value_or(data()).string()},
                       {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                       {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                       {"TRVN_HUB_LOG", "info"},
                       {"NO_COLOR", "1"}};
    options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "TRVN_HUB_MANIFEST_URL"};
    options.stdout_path = home_.path() / "hub.stdout";
    options.stderr_path = home_.path() / "hub.stderr";
    return options;
  }

  // Starts the shipped hub without a display and waits for it to end; its status. HOME is the
  // private home, or `home` as given.
  std::optional<int> start_hub_without_display(const std::optional<std::string>& home = std::nullopt) {
    test_support::Process hub(hub_options(home));
    return hub.wait_for(60s);
  }

  // How a hub with a window is started: which executable, on which data folder, with what
  // more in its environment.
  struct WindowStart {
    std::string executable = test_support::hub_executable();
    std::optional<fs::path> data_folder;
    std::map<std::string, std::string> extra;
  };
  // The shipped hub on another data folder.
  static WindowStart on_data_folder(fs::path data_folder) {
    WindowStart start;
    start.data_folder = std::move(data_folder);
    return start;
  }
  // The seamed hub (seamed_hub.cpp) with `extra` naming the file system it stands in for.
  static WindowStart seamed_hub(std::map<std::string, std::string> extra) {
    WindowStart start;
    start.executable = SEAMED_HUB_EXECUTABLE;
    start.extra = std::move(extra);
    return start;
  }
  static constexpr const char* kCleared = "Cleared what interrupted operations left";

  // Starts a hub under this test's private X server (started by the first call), with the
  // start-up's DEBUG lines too; nothing when the server does not come up.
  std::unique_ptr<test_support::Process> start_hub_with_window(const WindowStart& start) {
    if (!xvfb_) {
      auto started = test_support::Xvfb::start();
      if (!started) {
        ADD_FAILURE() << started.error();
        return nullptr;
      }
      xvfb_ = std::move(*started);
    }
    auto options = hub_options(std::nullopt, start.data_folder);
    options.argv = {start.executable};
    options.env_unset = {"WAYLAND_DISPLAY", "TRVN_HUB_MANIFEST_URL"};
    options.env_set["DISPLAY"] = xvfb_->display();
    options.env_set["TRVN_HUB_LOG"] = "info,tervalune_solmere_hub::startup=debug";
    for (const auto& [key, value] : start.extra) options.env_set[key] = value;
    return std::make_unique<test_support::Process>(options);
  }

  // Starts a hub with a window, waits until it says it has cleared what interrupted operations
  // left, and ends it. Whether it got there.
  bool start_hub_until_cleared() { return start_hub_until_cleared(WindowStart()); }
  bool start_hub_until_cleared(const WindowStart& start) {
    auto hub = start_hub_with_window(start);
    if (!hub) return false;
    const bool cleared = test_support::eventually([&] { return hub_output().find(kCleared) != std::string::npos; }, 120s);
    hub->kill_group(SIGKILL);
    (void)hub->wait_for(30s);
    return cleared;
  }

  std::string hub_output() const { return test_support::read_file(home_.path() / "hub.stdout"); }

  // Quennet 1.0.0 recorded in apps.json of `data_folder` at its place in the applications
  // folder.
  void record_quennet_in(const fs::path& data_folder) const {
    tervalune_solmere_hub::state::schema::AppInstallEntry record;
    record.app_id = "quennet";
    record.install_path = (applications() / "Quennet.app").string();
    record.installed_version = "1.0.0";
    record.schema_version = 2;
    record.installer_kind = tervalune_solmere_hub::state::schema::InstallerKind::MacApp;
    ASSERT_TRUE(tervalune_solmere_hub::state::persistence::write_install_state_atomically(record, data_folder));
  }

  // The names in the temporary folder that an install's working folder has.
  std::vector<std::string> install_folders_in_temp() const {
    std::vector<std::string> found;
    for (const auto& name : test_support::names_in(temp()))
      if (name.starts_with("tervalune-hub-install-")) found.push_back(name);
    return found;
  }

  test_support::TempDir home_;
  std::unique_ptr<test_support::Xvfb> xvfb_;
};

// Swap paths with a NUL byte right after the applications folder: as the system reads them
// they name the applications folder itself. The start-up judges the entry without its swap
// and leaves the folder and everything in it as it was.
TEST_F(HubStartOnAJournal, SwapPathsCutShortByANulByteRemoveNothing) {
  const std::string folder = applications().string();
  test_support::write_file(journal_file(), journal_of_an_update_swapping(folder + R"(\u0000/Quennet.app)",
                                                                         folder + R"(\u0000/.Quennet.app.staging-7-0)"));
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

// An update cut off after the old bundle went aside, on a file system without the one-step
// exchange, by a hub whose HOME held "." or "//": its journal names the folders with them, as
// fs::path joins them. The start puts the old bundle back and clears the staged one.
TEST_F(HubStartOnAJournal, AnUpdateCutOffUnderAHomeWithDotsGetsItsOldBundleBack) {
  const std::string aside = ".Quennet.app.previous-4242-0";
  const std::string staging = ".Quennet.app.staging-4242-0";
  for (const std::string suffix : {"/.", "//", "/./", "/.//"}) {
    SCOPED_TRACE("HOME=<home>" + suffix);
    const std::string home = home_.path().string() + suffix;
    const fs::path folder = fs::path(home) / "Applications" / "Tervalune";
    fs::rename(applications() / "Quennet.app", applications() / aside);
    test_support::SampleBundle newer;
    newer.version = "1.3.0";
    test_support::write_sample_bundle(applications() / staging, newer);
    const auto old_tree = test_support::tree_snapshot(applications() / aside);
    test_support::write_file(journal_file(),
                             journal_of_an_update_swapping((folder / "Quennet.app").string(), (folder / staging).string(),
                                                           (folder / aside).string()));

    ASSERT_TRUE(start_hub_without_display(home).has_value()) << "the hub did not end without a display";

    EXPECT_EQ(test_support::tree_snapshot(applications() / "Quennet.app"), old_tree);
    EXPECT_EQ(test_support::names_in(applications()), (std::vector<std::string>{"Brassel.app", "Quennet.app", "notes.txt"}));
    EXPECT_THAT(hub_output(), HasSubstr("Put the previous app bundle back after an interrupted install"));
    EXPECT_EQ(test_support::read_file(journal_file()), "[]");
  }
}

// The same journal under a HOME that reaches the applications folder's parent through ".."
// after a link: as the system walks the names they lead elsewhere, so the folders beside the
// bundle that the names would lead to if ".." only cancelled a name are left as they are.
TEST_F(HubStartOnAJournal, ADotDotInTheNamesNeverCountsAsTheSamePlace) {
  fs::create_directories(home_.path() / "elsewhere" / "deeper");
  fs::create_directory_symlink(home_.path() / "elsewhere" / "deeper", home_.path() / "link");
  const fs::path folder = home_.path() / "link" / ".." / "Applications" / "Tervalune";
  fs::rename(applications() / "Quennet.app", applications() / ".Quennet.app.previous-4242-0");
  test_support::write_sample_bundle(applications() / ".Quennet.app.staging-4242-0", {});
  test_support::write_file(journal_file(), journal_of_an_update_swapping((folder / "Quennet.app").string(),
                                                                         (folder / ".Quennet.app.staging-4242-0").string(),
                                                                         (folder / ".Quennet.app.previous-4242-0").string()));
  const auto before = test_support::tree_snapshot(home_.path() / "Applications");

  ASSERT_TRUE(start_hub_without_display((home_.path() / "link" / "..").string()).has_value());

  EXPECT_EQ(test_support::tree_snapshot(home_.path() / "Applications"), before);
  EXPECT_THAT(hub_output(), testing::ContainsRegex(" WARN .*damaged bundle swap.*reason=the staging or aside path is "
                                                   "not a hidden sibling of the target"));
}

// ---- entries judged one by one ----

constexpr const char* kSecondOperationId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The journal with a second entry after its own, of an install of Brassel, ending in `more`
// (JSON members written as a hand would, invalid values and all).
std::string with_a_second_entry(const std::string& journal, const std::string& more) {
  const std::string first = journal.substr(0, journal.rfind('}') + 1);
  return first + R"(,
  {
    "operationId": ")" + std::string(kSecondOperationId) + R"(",
    "appId": "brassel",
    "action": "install",
    "remoteVersion": "2.0.0",
    "installerKind": "macapp",
    "artifactUrl": "https://example.invalid/Brassel.app.tar.gz",
    "startedAt": "2026-01-02T03:04:05Z",
    "phase": "installerExited")" + more + "\n  }\n]";
}

// An update of Quennet cut off with the old bundle aside and the new one staged, and a second
// entry whose bundleMode is no mode at all: the key is unknown, with a WARN that names the
// entry, and the cut-off update is settled as it would be without it.
TEST_F(HubStartOnAJournal, AnInvalidBundleModeInAnotherEntryCostsOnlyThatKey) {
  const std::string aside = ".Quennet.app.previous-4242-0";
  const std::string staging = ".Quennet.app.staging-4242-0";
  const auto old_tree = test_support::tree_snapshot(applications() / "Quennet.app");
  for (const std::string value : {"", "-1", "\"493\"", "1e9", "0.5", "4294967296"}) {
    SCOPED_TRACE(value.empty() ? std::string("without the key") : "bundleMode " + value);
    // Each case from the same start, whatever the one before left.
    for (const auto& name : {aside, staging, std::string("Quennet.app")}) fs::remove_all(applications() / name);
    test_support::write_sample_bundle(applications(), {});
    fs::rename(applications() / "Quennet.app", applications() / aside);
    test_support::SampleBundle newer;
    newer.version = "1.3.0";
    test_support::write_sample_bundle(applications() / staging, newer);
    const std::string journal = journal_of_an_update_swapping(
        (applications() / "Quennet.app").string(), (applications() / staging).string(), (applications() / aside).string());
    test_support::write_file(journal_file(),
                             with_a_second_entry(journal, value.empty() ? "" : ",\n    \"bundleMode\": " + value));

    ASSERT_TRUE(start_hub_without_display().has_value()) << "the hub did not end without a display";

    const std::string out = hub_output();
    EXPECT_EQ(test_support::tree_snapshot(applications() / "Quennet.app"), old_tree) << out;
    EXPECT_EQ(test_support::names_in(applications()), (std::vector<std::string>{"Brassel.app", "Quennet.app", "notes.txt"}));
    EXPECT_THAT(out, HasSubstr("Put the previous app bundle back after an interrupted install"));
    const auto warned = testing::ContainsRegex(" WARN .*invalid value.* operation_id=" + std::string(kSecondOperationId) +
                                               " app_id=\"brassel\" key=bundleMode");
    if (value.empty()) {
      EXPECT_THAT(out, testing::Not(HasSubstr("invalid value")));
    } else {
      EXPECT_THAT(out, warned);
    }
    EXPECT_THAT(out, HasSubstr("journal recovery decision decision=Finalized(" + std::string(kSecondOperationId) + ")"));
    EXPECT_EQ(test_support::read_file(journal_file()), "[]");
  }
}

// A journal that cannot be read at all is kept beside itself, with a WARN, before the start
// rewrites it.
TEST_F(HubStartOnAJournal, AJournalThatCannotBeReadIsKeptBesideIt) {
  const std::string damaged = journal_of_an_update_swapping((applications() / "Quennet.app").string(),
                                                            (applications() / ".Quennet.app.staging-7-0").string()) +
                              "]";
  test_support::write_file(journal_file(), damaged);

  ASSERT_TRUE(start_hub_without_display().has_value()) << "the hub did not end without a display";

  const fs::path kept = journal_file().parent_path() / "operations.json.damaged";
  EXPECT_EQ(test_support::read_file(kept), damaged);
  EXPECT_EQ(test_support::read_file(journal_file()), "[]");
  EXPECT_THAT(hub_output(), testing::ContainsRegex(" WARN .*Kept a journal that cannot be read.* path=" + kept.string()));
}

// ---- a hub killed part-way, then started ----

// Writes this process's id to `marker` (under another name first, so that it is never read
// half written) and waits to be killed.
[[noreturn]] void stop_here(const fs::path& marker) {
  const fs::path partial = marker.string() + ".partial";
  test_support::write_file(partial, std::to_string(::getpid()));
  ::rename(partial.c_str(), marker.c_str());
  for (;;) ::pause();
}

// The path an open descriptor was opened with.
std::string path_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// Where the hub that stands in for the real one stops.
enum class Stop {
  AtTheMoveForRemoval,   // uninstall: the bundle was just moved to its hidden removal name
  DuringTheRemoval,      // uninstall: part of the bundle under that name is removed
  AfterStaging,          // install: the artifact is in the temporary folder, the journal says staged
  WhileUnpacking,        // install: part of the archive is unpacked into the staging folder
  WithTheBundleSwapped,  // install: the new bundle is at the target, its mode not given back yet
};

// The file layer's calls with a stop where the hub removes a bundle or unpacks one.
class StopInTheFileLayer : public test_support::RenameFlagsRefused {
 public:
  StopInTheFileLayer(Stop stop, fs::path marker, bool flags_refused)
      : stop_(stop), marker_(std::move(marker)), flags_refused_(flags_refused) {}

  int rename_with_flags(const fs::path& from, const fs::path& to, unsigned int flags) override {
    if (flags_refused_) return test_support::RenameFlagsRefused::rename_with_flags(from, to, flags);
    const int failure = disk::System::rename_with_flags(from, to, flags);
    if (failure == 0 && stop_ == Stop::AtTheMoveForRemoval && to.filename().native().find(".removing-") != std::string::npos)
      stop_here(marker_);
    return failure;
  }
  int unlink_at(int folder, const char* name, int flags) override {
    const int failure = disk::System::unlink_at(folder, name, flags);
    if (stop_ == Stop::DuringTheRemoval && path_of(folder).find("/.Quennet.app.removing-") != std::string::npos &&
        ++counted_ == kEntriesFirst)
      stop_here(marker_);
    return failure;
  }
  std::expected<std::size_t, int> write(int fd, std::span<const char> bytes, const off_t* offset) override {
    auto wrote = disk::System::write(fd, bytes, offset);
    if (stop_ == Stop::WhileUnpacking && path_of(fd).find("/.Quennet.app.staging-") != std::string::npos &&
        ++counted_ == kEntriesFirst)
      stop_here(marker_);
    return wrote;
  }

  // Entries removed, or writes unpacked, before the stop: part of a bundle of kParts files.
  static constexpr int kEntriesFirst = 20;

 private:
  Stop stop_;
  fs::path marker_;
  bool flags_refused_;
  int counted_ = 0;
};

// Files each bundle gets besides its own, so that a stop part-way leaves part of it.
constexpr int kParts = 200;

void add_parts(const fs::path& bundle, const std::string& text) {
  for (int i = 0; i < kParts; ++i)
    test_support::write_file(bundle / "Contents" / "Resources" / ("part-" + std::to_string(i)), text + std::to_string(i));
}

struct KillCase {
  const char* name;
  Stop stop;
  bool flags_refused;    // the file system refuses renameat2's flags, as NFS does
  bool replacing;        // Quennet 1.0.0 is installed and recorded before
  bool read_only_root;   // the new release's bundle folder is 0555 in its archive
};

// A hub (a forked child of this test, standing in for it with the real operations and the
// file layer's calls) killed with SIGKILL at a point of an uninstall or install of Quennet,
// then the shipped hub started: once its window is up it finishes what the killed one left.
class HubKilledPartWay : public HubStartOnAJournal, public testing::WithParamInterface<KillCase> {
 protected:
  void SetUp() override {
    HubStartOnAJournal::SetUp();
    add_parts(target(), "old");
    fs::create_directories(temp());
  }

  fs::path target() const { return applications() / "Quennet.app"; }
  fs::path marker() const { return home_.path() / "stopped"; }

  // The vendor stand-in serving Quennet 1.3.0 and install sources that use this test's folders
  // (no system applications folder: a new bundle goes to the home's).
  struct Vendor {
    std::unique_ptr<vendor_standin::Vendor> server;
    tervalune_solmere_hub::operations::install::InstallSources sources;
  };
  std::optional<Vendor> vendor_serving_quennet(bool read_only_root) const {
    test_support::SampleBundle newer;
    newer.version = "1.3.0";
    const fs::path release = test_support::write_sample_bundle(home_.path() / "release", newer);
    add_parts(release, "new");
    if (read_only_root) fs::permissions(release, fs::perms(0555));
    auto server = vendor_standin::Vendor::start();
    if (!server) return std::nullopt;
    auto published = (*server)->publish_app({.id = "quennet",
                                             .display_name = "Quennet",
                                             .bundle_name = "Quennet",
                                             .version = "1.3.0",
                                             .artifact = vendor_standin::BundleFolder{release},
                                             .bundle_id = "com.tervalune.quennet"});
    if (!published) return std::nullopt;
    Vendor made{std::move(*server), {}};
    made.sources = test_support::install_sources_served_by(*made.server);
    made.sources.data_dir = data();
    made.sources.roots = {home_.path() / "no-system-applications", home_.path()};
    made.sources.temp_root = temp();
    return made;
  }

  // The case's operation in a child that stops at the case's point; its process id once it
  // has stopped there, or nothing.
  std::optional<pid_t> run_until_stopped(const KillCase& c) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
      StopInTheFileLayer calls(c.stop, marker(), c.flags_refused);
      disk::ScopedSystem seam(calls);
      tervalune_solmere_hub::operations::coordinator::InstallCoordinator coordinator;
      if (c.stop == Stop::AtTheMoveForRemoval || c.stop == Stop::DuringTheRemoval) {
        (void)tervalune_solmere_hub::operations::uninstall::uninstall_app_exclusively(coordinator, "quennet", data());
        ::_exit(3);
      }
      auto vendor = vendor_serving_quennet(c.read_only_root);
      if (!vendor) ::_exit(2);
      vendor->sources.on_phase_recorded = [&](tervalune_solmere_hub::state::schema::PendingInstallPhase phase) {
        if (c.stop == Stop::AfterStaging && phase == tervalune_solmere_hub::state::schema::PendingInstallPhase::Staged)
          stop_here(marker());
      };
      vendor->sources.on_swap_step = [&](disk::tree_swap::Step step) {
        if (c.stop == Stop::WithTheBundleSwapped && step == disk::tree_swap::Step::Swapped) stop_here(marker());
      };
      auto page = std::make_shared<test_support::PageView>(false);
      (void)tervalune_solmere_hub::operations::install::install_or_update(coordinator, vendor->sources, "quennet",
                                                                          framework::Channel(1, page));
      ::_exit(3);
    }
    stopped_ = child;
    bool ended = false;
    test_support::eventually([&] { return fs::exists(marker()) || (ended = ::waitpid(child, nullptr, WNOHANG) == child); },
                             120s);
    if (ended) stopped_ = -1;
    if (!fs::exists(marker())) return std::nullopt;
    return child;
  }

  // What the hub's status command answers for Quennet, asked in a child with the vendor
  // stand-in's catalogue: "installed" or "not installed".
  std::string quennet_status() const {
    auto text = test_support::run_in_child([] { return true; }, [&]() -> std::string {
      auto vendor = vendor_serving_quennet(false);
      if (!vendor) return "the vendor stand-in could not be set up";
      tervalune_solmere_hub::operations::status::StatusSources sources;
      sources.find_app = vendor->sources.find_app;
      sources.data_dir = data();
      sources.roots = vendor->sources.roots;
      sources.resolve = vendor->sources.resolve;
      auto status = tervalune_solmere_hub::operations::status::get_app_status(sources, "quennet");
      if (!status) return "failed: " + status.error().message;
      return status->installed ? "installed" : "not installed";
    });
    return text ? *text : text.error().message();
  }

  void TearDown() override {
    if (stopped_ <= 0) return;
    ::kill(stopped_, SIGKILL);
    ::waitpid(stopped_, nullptr, 0);
  }

  // Kills the stopped child and waits for it to be gone.
  void kill_it() {
    ASSERT_EQ(::kill(stopped_, SIGKILL), 0);
    ASSERT_EQ(::waitpid(stopped_, nullptr, 0), stopped_);
    stopped_ = -1;
  }

  pid_t stopped_ = -1;
};

TEST_P(HubKilledPartWay, TheNextStartFinishesWhatItLeft) {
  const KillCase& c = GetParam();
  const bool uninstall = c.stop == Stop::AtTheMoveForRemoval || c.stop == Stop::DuringTheRemoval;
  if (c.replacing || uninstall) {
    record_quennet_in(data());
  } else {
    fs::remove_all(target());
  }
  const auto old_tree = test_support::tree_snapshot(target());
  ASSERT_TRUE(run_until_stopped(c)) << "the hub standing in never reached the point";

  // A hub started while the other is still at work there (its busy mark and working folder's
  // lock held) leaves that work alone.
  const auto beside_at_work = test_support::names_in(applications());
  const auto temp_at_work = install_folders_in_temp();
  ASSERT_TRUE(start_hub_until_cleared()) << hub_output();
  EXPECT_EQ(test_support::names_in(applications()), beside_at_work) << hub_output();
  EXPECT_EQ(install_folders_in_temp(), temp_at_work) << hub_output();

  // The page asks for the status by itself: with the bundle gone from its path, the call
  // drops its apps.json record; what the uninstall recorded of its own stays.
  if (uninstall) {
    EXPECT_EQ(quennet_status(), "not installed");
  }
  kill_it();
  if (c.stop == Stop::DuringTheRemoval) {
    ASSERT_EQ(install_folders_in_temp(), std::vector<std::string>{});
  }
  if (c.stop == Stop::AfterStaging || c.stop == Stop::WhileUnpacking) {
    ASSERT_EQ(install_folders_in_temp().size(), 1u) << "the kill left no working folder to clear";
  }

  ASSERT_TRUE(start_hub_until_cleared()) << hub_output();

  EXPECT_EQ(install_folders_in_temp(), std::vector<std::string>{}) << hub_output();
  if (uninstall) {
    EXPECT_EQ(test_support::names_in(applications()), (std::vector<std::string>{"Brassel.app", "notes.txt"})) << hub_output();
    EXPECT_EQ(quennet_status(), "not installed");
    return;
  }
  EXPECT_EQ(test_support::names_in(applications()), (std::vector<std::string>{"Brassel.app", "Quennet.app", "notes.txt"}))
      << hub_output();
  if (c.stop != Stop::WithTheBundleSwapped) {
    EXPECT_EQ(test_support::tree_snapshot(target()), old_tree) << "the whole old bundle stays at the target";
    return;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, c.read_only_root ? 0555u : 0755u) << hub_output();
  EXPECT_THAT(test_support::read_file(target() / "Contents" / "Info.plist"), HasSubstr("1.3.0"));
}

const KillCase kKills[] = {
    {"UninstallAtTheMove", Stop::AtTheMoveForRemoval, false, true, false},
    {"UninstallDuringTheRemoval", Stop::DuringTheRemoval, false, true, false},
    {"UpdateAfterStaging", Stop::AfterStaging, false, true, false},
    {"UpdateWhileUnpacking", Stop::WhileUnpacking, false, true, false},
    {"ReadOnlyRootUpdateSwapped", Stop::WithTheBundleSwapped, false, true, true},
    {"ReadOnlyRootUpdateSwappedWithoutFlags", Stop::WithTheBundleSwapped, true, true, true},
    {"ReadOnlyRootInstallSwapped", Stop::WithTheBundleSwapped, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(EachPoint, HubKilledPartWay, testing::ValuesIn(kKills),
                         [](const testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// ---- what uninstalls recorded, cleared once the window is up ----

// A bundle an uninstall moved aside as Quennet's removal and whose hub died before it was
// gone: recorded in the data folder, and Quennet still recorded in apps.json, so that a look
// beside every recorded bundle would find it too.
class HubStartWithRecordedRemovals : public HubStartOnAJournal {
 protected:
  void SetUp() override {
    HubStartOnAJournal::SetUp();
    add_parts(applications() / "Quennet.app", "old");
    fs::rename(applications() / "Quennet.app", leftover());
    record_quennet_in(data());
  }

  fs::path leftover(int counter = 0) const {
    return applications() / (".Quennet.app.removing-4242-" + std::to_string(counter));
  }
  void record_removal(const fs::path& path) const {
    ASSERT_TRUE(tervalune_solmere_hub::state::persistence::record_pending_removal(
        {"quennet", applications() / "Quennet.app", path}, data()));
  }
  std::size_t pending_removals() const {
    auto loaded = tervalune_solmere_hub::state::persistence::load_pending_removals(data());
    return loaded ? loaded->size() : 999;
  }
  fs::path held() const { return home_.path() / "held"; }

  // A working folder in temp() that an install left when its hub was killed: a child makes it
  // and ends without removing it.
  void leave_a_killed_hubs_working_folder() const {
    fs::create_directories(temp());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto folder = tervalune_solmere_hub::operations::execution::ScratchFolder::create_in(temp());
      ::_exit(folder ? 0 : 2);  // killed, as it were: the folder stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

// A leftover whose removal does not come back (a network file system whose server has gone):
// the window comes all the same, the application is busy while the removal waits, a working
// folder a killed hub left in the temporary folder goes meanwhile, and the leftover goes once
// it can.
TEST_F(HubStartWithRecordedRemovals, TheWindowComesWhileARecordedLeftoverCannotBeRemovedYet) {
  record_removal(leftover());
  leave_a_killed_hubs_working_folder();
  ASSERT_EQ(install_folders_in_temp().size(), 1u);
  fs::create_directories(held());
  auto hub = start_hub_with_window(seamed_hub({{"TRVN_TEST_HOLD_REMOVALS", held().string()}}));
  ASSERT_TRUE(hub);
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(held() / "held"); }, 120s))
      << "the removal of the leftover never began\n" << hub_output();

  const bool window = test_support::Xdotool(xvfb_->display()).find_window("Tervalune Solmere Hub", 60s).has_value();
  const bool swept = test_support::eventually([&] { return install_folders_in_temp().empty(); }, 60s);
  tervalune_solmere_hub::operations::coordinator::InstallCoordinator coordinator;
  const auto uninstall = tervalune_solmere_hub::operations::uninstall::uninstall_app_exclusively(coordinator, "quennet", data());
  test_support::write_file(held() / "release", "");

  EXPECT_TRUE(window) << "no window while the leftover's removal was held\n" << hub_output();
  EXPECT_TRUE(swept) << "the killed hub's working folder waited for the held removal\n" << hub_output();
  EXPECT_EQ(uninstall ? std::string("success") : uninstall.error(), "operation already in progress");
  EXPECT_TRUE(test_support::eventually([&] { return hub_output().find(kCleared) != std::string::npos; }, 120s))
      << hub_output();
  EXPECT_FALSE(fs::exists(leftover()));
  EXPECT_THAT(hub_output(), HasSubstr("Removed an app bundle left by an interrupted uninstall app_id=quennet path=" +
                                      leftover().string()));
  EXPECT_EQ(pending_removals(), 0u);
}

// Another hub, whose data folder records the same bundle but not its removal, leaves the
// leftover alone; the hub whose data folder recorded it removes it.
TEST_F(HubStartWithRecordedRemovals, OnlyTheDataFolderThatRecordedTheRemovalClearsIt) {
  record_removal(leftover());
  const fs::path other_data = home_.path() / "other-data";
  record_quennet_in(other_data);
  const auto before = test_support::tree_snapshot(leftover());

  ASSERT_TRUE(start_hub_until_cleared(on_data_folder(other_data))) << hub_output();
  EXPECT_EQ(test_support::tree_snapshot(leftover()), before) << hub_output();

  ASSERT_TRUE(start_hub_until_cleared()) << hub_output();
  EXPECT_FALSE(fs::exists(leftover())) << hub_output();
  EXPECT_EQ(pending_removals(), 0u);
}

// A link, a file and a FIFO carrying a recorded removal name stay as they are, each with a
// WARN; so does what the link leads to.
TEST_F(HubStartWithRecordedRemovals, ALinkAFileAndAFifoWithTheRecordedNameStay) {
  fs::rename(leftover(), home_.path() / "elsewhere");
  fs::create_directory_symlink(home_.path() / "elsewhere", leftover(0));
  test_support::write_file(leftover(1), "a file");
  ASSERT_EQ(::mkfifo(leftover(2).c_str(), 0600), 0);
  for (int i = 0; i < 3; ++i) record_removal(leftover(i));
  const auto elsewhere = test_support::tree_snapshot(home_.path() / "elsewhere");

  ASSERT_TRUE(start_hub_until_cleared()) << hub_output();

  EXPECT_TRUE(fs::is_symlink(leftover(0)));
  EXPECT_EQ(test_support::tree_snapshot(home_.path() / "elsewhere"), elsewhere);
  EXPECT_EQ(test_support::read_file(leftover(1)), "a file");
  EXPECT_TRUE(fs::is_fifo(leftover(2)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(hub_output(), HasSubstr(" WARN Left a path recorded by an interrupted uninstall in place app_id=quennet path=" +
                                        leftover(i).string() + " reason="));
  }
}

// Under NFS's lock rule a start removes the working folder a killed hub's install left and
// leaves the one an install under way holds.
TEST_F(HubStartWithRecordedRemovals, UnderNfsLockRulesAStartSweepsAnAbandonedWorkingFolderAndLeavesAHeldOne) {
  test_support::NfsLocks nfs;
  disk::ScopedSystem seam(nfs);
  fs::create_directories(temp());
  auto held_folder = tervalune_solmere_hub::operations::execution::ScratchFolder::create_in(temp());
  ASSERT_TRUE(held_folder) << held_folder.error();
  leave_a_killed_hubs_working_folder();
  ASSERT_EQ(install_folders_in_temp().size(), 2u);

  ASSERT_TRUE(start_hub_until_cleared(seamed_hub({{"TRVN_TEST_NFS_LOCKS", "1"}})))
      << hub_output();

  EXPECT_EQ(install_folders_in_temp(), std::vector<std::string>{held_folder->path().filename().string()}) << hub_output();
}

}  // namespace
