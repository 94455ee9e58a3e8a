// Install requests that meet a broken file system: a read-only target folder, a full disk
// under the target, the temporary folder or the state folder, and a target on another file
// system. A failure is a clean error payload and leaves the previous bundle and apps.json as
// they were.
//
// Each case runs whole (vendor stand-in, runtime, install) in a child process with a mount
// table of its own, so that its mounts vanish with it and no thread of this process is
// copied half-way by fork. What the child saw comes back as JSON; the checks run here.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_job.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "operations/install/install.hpp"
#include "page_view.hpp"
#include "sample_bundle.hpp"
#include "state/journal.hpp"
#include "state/persistence.hpp"
#include "vendor_install_sources.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using namespace tervalune_solmere_hub;
using testing::HasSubstr;
using testing::StartsWith;

// ---- the child process ----

// Runs `job` in a child with a private mount table; `mounts` makes the child's mounts first.
// Nothing when this system does not let the test have a mount namespace or make the mounts.
std::optional<nlohmann::json> run_in_own_mount_table(const std::function<bool()>& mounts,
                                                     const std::function<nlohmann::json()>& job) {
  auto text = test_support::run_in_child([&] { return test_support::enter_own_mount_table() && mounts(); },
                                         [&] { return job().dump(); });
  if (!text && text.error().kind == test_support::ChildFailure::Kind::NotPrepared) return std::nullopt;
  if (!text) return nlohmann::json{{"child", text.error().message()}};
  return nlohmann::json::parse(*text, nullptr, false);
}

// Writes into `folder` until its file system has no room left.
bool fill(const fs::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string chunk(64 * 1024, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// ---- one install against a prepared disk ----

// Where things are in one case. The scratch folder (TMPDIR, where the installer unpacks the
// archive) always stays on the test's own disk.
struct Layout {
  fs::path target_folder;  // holds Quennet.app
  fs::path data_dir;
  fs::path temp_root;
  fs::path scratch;
};

// Installed: Quennet 1.2.0 at the target with its record; published: 1.3.0, which carries a
// megabyte more than 1.2.0 so that copying it needs room. Then `fault` breaks the disk, the
// update runs, and the answer says what it gave and what it left.
nlohmann::json update_with_fault(const Layout& at, const std::function<bool()>& fault) {
  test_support::ensure_log_capture();
  ::setenv("TMPDIR", at.scratch.c_str(), 1);
  fs::create_directories(at.scratch);
  fs::create_directories(at.temp_root);
  auto vendor = vendor_standin::Vendor::start();
  if (!vendor) return {{"child", "vendor: " + vendor.error()}};
  test_support::TempFolder artifacts;
  test_support::SampleBundle sample;
  sample.name = "Quennet";
  sample.version = "1.3.0";
  const fs::path built = test_support::write_sample_bundle(artifacts.path(), sample);
  test_support::write_file(built / "Contents" / "Resources" / "payload.bin", std::string(1 << 20, 'p'));
  auto published = (*vendor)->publish_app({.id = "quennet",
                                           .display_name = "Quennet",
                                           .bundle_name = "Quennet",
                                           .version = "1.3.0",
                                           .artifact = vendor_standin::BundleFolder{built},
                                           .bundle_id = sample.bundle_id});
  if (!published) return {{"child", "publish: " + published.error()}};

  sample.version = "1.2.0";
  const fs::path bundle = test_support::write_sample_bundle(at.target_folder, sample);
  state::schema::AppInstallEntry record;
  record.app_id = "quennet";
  record.install_path = bundle.string();
  record.installed_version = "1.2.0";
  record.schema_version = 2;
  if (!state::persistence::write_install_state_atomically(record, at.data_dir)) return {{"child", "cannot write apps.json"}};
  const fs::path apps_file = at.data_dir / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json";
  const std::string apps_before = test_support::read_file(apps_file);
  if (apps_before.empty()) return {{"child", "apps.json was not written"}};
  const auto bundle_before = test_support::tree_snapshot(bundle);
  if (!fault()) return {{"child", "the fault could not be made"}};

  auto sources = test_support::install_sources_served_by(**vendor);
  sources.data_dir = at.data_dir;
  sources.roots = {at.scratch / "no-system-applications", at.scratch / "no-home"};
  sources.temp_root = at.temp_root;
  operations::coordinator::InstallCoordinator coordinator;
  auto page = std::make_shared<test_support::PageView>(false);
  auto outcome = operations::install::install_or_update(coordinator, sources, "quennet", framework::Channel(1, page));

  nlohmann::json seen;
  seen["pid"] = ::getpid();
  seen["ok"] = outcome.has_value();
  if (!outcome) {
    seen["code"] = outcome.error().code;
    seen["message"] = outcome.error().message;
  }
  const auto messages = page->delivered();
  seen["last_message"] = messages.empty() ? "" : messages.back();
  seen["bundle_unchanged"] = fs::exists(bundle) && test_support::tree_snapshot(bundle) == bundle_before;
  seen["plist"] = test_support::read_file(bundle / "Contents" / "Info.plist");
  seen["apps_unchanged"] = test_support::read_file(apps_file) == apps_before;
  auto recorded = state::persistence::load_install_entry("quennet", at.data_dir);
  seen["recorded_version"] = recorded && *recorded ? (*recorded)->installed_version.value_or("") : "";
  seen["target_folder"] = names_in(at.target_folder);
  seen["temp_root_empty"] = fs::is_empty(at.temp_root);
  // The installer's own folders there; the test's helpers keep theirs there too.
  nlohmann::json unpacked = nlohmann::json::array();
  for (const auto& name : names_in(at.scratch)) {
    if (name.starts_with("tervalune-hub-install-")) unpacked.push_back(name);
  }
  seen["scratch"] = unpacked;
  nlohmann::json phases = nlohmann::json::array();
  for (const auto& entry : state::journal::load_pending(at.data_dir)) phases.push_back(sjson::to_string(entry.phase));
  seen["journal"] = phases;
  return seen;
}

class InstallFaults : public testing::Test {
 protected:
  Layout on_own_disk() const {
    return {root_.path() / "Applications" / "Tervalune", root_.path() / "data", root_.path() / "tmp",
            root_.path() / "scratch"};
  }
  fs::path small_disk() const { return root_.path() / "small-disk"; }

  test_support::TempFolder root_;
};

// A failure that the installer meets, after the journal entry was written: a clean state
// error, the old bundle back as it was, apps.json as it was, nothing left beside the bundle.
void expect_clean_failure_after_staging(const nlohmann::json& seen, const std::string& failure) {
  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  EXPECT_FALSE(seen["ok"]);
  EXPECT_EQ(seen["code"], "state");
  EXPECT_EQ(seen["message"], "persistent state failed: " + failure);
  EXPECT_THAT(seen["last_message"].get<std::string>(), StartsWith(R"({"state":"failed","payload":{"stage":)"));
  EXPECT_TRUE(seen["bundle_unchanged"]) << seen["plist"];
  EXPECT_TRUE(seen["apps_unchanged"]);
  EXPECT_EQ(seen["recorded_version"], "1.2.0");
  EXPECT_EQ(seen["journal"], nlohmann::json::array({"staged"}));
  EXPECT_TRUE(seen["temp_root_empty"]);
  EXPECT_EQ(seen["scratch"], nlohmann::json::array());
}

TEST_F(InstallFaults, AReadOnlyTargetFolderFailsCleanly) {
  const Layout at = on_own_disk();
  auto seen = run_in_own_mount_table([] { return true; },
                                     [&] { return update_with_fault(at, [&] { return test_support::bind_read_only(at.target_folder); }); });
  if (!seen) GTEST_SKIP() << "this system does not let the test make a mount table of its own";
  // The bundle is unpacked beside its target, so the staging folder is the first thing the
  // read-only folder refuses; the text names it.
  ASSERT_TRUE(seen->contains("pid")) << seen->dump();
  const fs::path staging = at.target_folder / (".Quennet.app.staging-" + std::to_string((*seen)["pid"].get<int>()) + "-0");
  expect_clean_failure_after_staging(*seen, "failed to create temp dir: cannot make folder " + staging.string() +
                                                ": Read-only file system");
  EXPECT_EQ((*seen)["target_folder"], nlohmann::json::array({"Quennet.app"}));
}

TEST_F(InstallFaults, AFullDiskUnderTheTargetFailsCleanlyAndPutsTheOldBundleBack) {
  Layout at = on_own_disk();
  at.target_folder = small_disk() / "Tervalune";
  auto seen = run_in_own_mount_table([&] { return test_support::mount_small_tmpfs(small_disk()); },
                                     [&] { return update_with_fault(at, [&] { return fill(small_disk()); }); });
  if (!seen) GTEST_SKIP() << "this system does not let the test mount a file system of its own";
  expect_clean_failure_after_staging(
      *seen, "failed to extract app archive: entry 'Quennet.app/Contents/Info.plist': No space left on device");
  // No partial copy and no hidden previous copy stays beside the bundle.
  EXPECT_EQ((*seen)["target_folder"], nlohmann::json::array({"Quennet.app"}));
}

TEST_F(InstallFaults, AFullDiskUnderTheStagingOrStateFolderFailsBeforeTheInstaller) {
  struct Case {
    const char* what;
    fs::path Layout::*on_small_disk;
    const char* message;
  };
  for (const Case& c : {Case{"temporary folder", &Layout::temp_root,
                             "persistent state failed: failed to stage artifact: No space left on device"},
                        Case{"state folder", &Layout::data_dir, "persistent state failed: journal record failed: "}}) {
    SCOPED_TRACE(c.what);
    Layout at = on_own_disk();
    at.*c.on_small_disk = small_disk() / "here";
    auto seen = run_in_own_mount_table([&] { return test_support::mount_small_tmpfs(small_disk()); },
                                       [&] { return update_with_fault(at, [&] { return fill(small_disk()); }); });
    if (!seen) GTEST_SKIP() << "this system does not let the test mount a file system of its own";
    ASSERT_FALSE(seen->contains("child")) << seen->dump();
    EXPECT_FALSE((*seen)["ok"]);
    EXPECT_EQ((*seen)["code"], "state");
    EXPECT_THAT((*seen)["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_TRUE((*seen)["bundle_unchanged"]) << (*seen)["plist"];
    EXPECT_TRUE((*seen)["apps_unchanged"]);
    EXPECT_EQ((*seen)["recorded_version"], "1.2.0");
    EXPECT_EQ((*seen)["journal"], nlohmann::json::array());
    EXPECT_TRUE((*seen)["temp_root_empty"]);
    EXPECT_EQ((*seen)["target_folder"], nlohmann::json::array({"Quennet.app"}));
  }
}

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The archive is unpacked on the test's disk; a bundle on another file system cannot be
// renamed into place, so it is copied there.
TEST_F(InstallFaults, ATargetOnAnotherFileSystemIsReplacedByCopying) {
  if (device_of("/dev/shm") == 0 || device_of("/dev/shm") == device_of(root_.path()))
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as the temporary folder";
  char pattern[] = "/dev/shm/install-faults-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path shm(pattern);
  Layout at = on_own_disk();
  at.target_folder = shm / "Tervalune";
  auto seen = run_in_own_mount_table([] { return true; }, [&] { return update_with_fault(at, [] { return true; }); });
  std::error_code ignored;
  fs::remove_all(shm, ignored);
  if (!seen) GTEST_SKIP() << "this system does not let the test make a mount table of its own";
  ASSERT_FALSE(seen->contains("child")) << seen->dump();
  EXPECT_TRUE((*seen)["ok"]) << seen->dump();
  EXPECT_THAT((*seen)["plist"].get<std::string>(), HasSubstr("<string>1.3.0</string>"));
  EXPECT_EQ((*seen)["recorded_version"], "1.3.0");
  EXPECT_EQ((*seen)["target_folder"], nlohmann::json::array({"Quennet.app"}));
  EXPECT_EQ((*seen)["journal"], nlohmann::json::array());
  EXPECT_EQ((*seen)["scratch"], nlohmann::json::array());
}

}  // namespace
