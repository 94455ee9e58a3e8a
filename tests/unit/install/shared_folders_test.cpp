// Installs that meet something besides this process: another hub process installing the same
// application on the same data folder, bundles with read-only parts installed, updated and
// uninstalled as an ordinary user, and a data folder on NFS, whose locks need a descriptor
// open for writing.
//
// Every install runs whole (vendor stand-in, install) in a forked child that starts its own
// threads, so that no thread of this process is copied half-way by fork; what the child saw
// comes back as JSON and the checks run here.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_job.hpp"
#include "disk/system.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "operations/install/install.hpp"
#include "operations/uninstall/uninstall.hpp"
#include "page_view.hpp"
#include "refusing_system.hpp"
#include "sample_bundle.hpp"
#include "state/persistence.hpp"
#include "vendor_install_sources.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using namespace tervalune_solmere_hub;

// ---- one hub process's install, in a child ----

// Everything below one folder: data/ (the data folder), home/ (where fresh installs go),
// scratch/ (TMPDIR, where the installer unpacks), tmp/ (the request's temporary folder).
struct Place {
  fs::path root;
  fs::path data() const { return root / "data"; }
  fs::path home() const { return root / "home"; }
  fs::path scratch() const { return root / "scratch"; }
  fs::path temp_root() const { return root / "tmp"; }
  fs::path target_folder() const { return home() / "Applications" / "Tervalune"; }
  fs::path bundle() const { return target_folder() / "Quennet.app"; }
};

// Gives the bundle a folder of mode 555 holding a file of mode 444, and makes its resource
// folder 555 too, as an application built that way would be.
void make_parts_read_only(const fs::path& bundle) {
  const fs::path locked = bundle / "Contents" / "Resources" / "locked";
  test_support::write_file(locked / "data.txt", "read only");
  fs::permissions(locked / "data.txt", fs::perms(0444));
  fs::permissions(locked, fs::perms(0555));
  fs::permissions(bundle / "Contents" / "Resources", fs::perms(0555));
}

// A vendor stand-in of this process serving Quennet `version`.
struct OwnVendor {
  std::unique_ptr<vendor_standin::Vendor> vendor;
  std::string error;

  OwnVendor(const Place& at, const std::string& version, bool read_only_parts) {
    auto started = vendor_standin::Vendor::start();
    if (!started) {
      error = "vendor: " + started.error();
      return;
    }
    vendor = std::move(*started);
    const fs::path artifacts = at.root / ("artifacts-" + std::to_string(::getpid()));
    test_support::SampleBundle sample;
    sample.version = version;
    const fs::path built = test_support::write_sample_bundle(artifacts, sample);
    if (read_only_parts) make_parts_read_only(built);
    auto published = vendor->publish_app({.id = "quennet",
                                          .display_name = "Quennet",
                                          .bundle_name = "Quennet",
                                          .version = version,
                                          .artifact = vendor_standin::BundleFolder{built},
                                          .bundle_id = sample.bundle_id});
    if (!published) error = "publish: " + published.error();
    remove_own_copy(artifacts);
  }

  static void remove_own_copy(const fs::path& folder) {
    // The test's own copy: made writable again by the user that made it read-only.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); !ignored && it != fs::end(it); it.increment(ignored))
      if (it->is_directory()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder, ignored);
  }
};

operations::install::InstallSources sources_for(const Place& at, const vendor_standin::Vendor& vendor) {
  auto sources = test_support::install_sources_served_by(vendor);
  sources.data_dir = at.data();
  sources.roots = {at.root / "no-system-applications", at.home()};
  sources.temp_root = at.temp_root();
  return sources;
}

// Sets up this process as a hub on `at` would see it: TMPDIR is its scratch folder.
void enter(const Place& at) {
  test_support::ensure_log_capture();
  ::setenv("TMPDIR", at.scratch().c_str(), 1);
  fs::create_directories(at.scratch());
  fs::create_directories(at.temp_root());
}

struct InstallRequest {
  std::string version = "1.0.0";
  bool read_only_parts = false;
  // When set, the download tells this pipe that it has begun and then never ends, so that
  // this process stays in the middle of its install until it is killed.
  int announce_download = -1;
};

// Installs Quennet from a vendor of this process; what the request answered and sent.
nlohmann::json install_quennet(const Place& at, const InstallRequest& request) {
  enter(at);
  OwnVendor own(at, request.version, request.read_only_parts);
  if (!own.error.empty()) return {{"child", own.error}};
  auto sources = sources_for(at, *own.vendor);
  if (request.announce_download >= 0) {
    sources.download = [fd = request.announce_download](const auto&, const auto&)
        -> std::expected<std::vector<std::uint8_t>, operations::error::Error> {
      const char byte = 'd';
      (void)!::write(fd, &byte, 1);
      for (;;) ::pause();
    };
  }
  operations::coordinator::InstallCoordinator coordinator;
  auto page = std::make_shared<test_support::PageView>(false);
  auto outcome = operations::install::install_or_update(coordinator, sources, "quennet", framework::Channel(1, page));
  nlohmann::json seen;
  seen["ok"] = outcome.has_value();
  seen["code"] = outcome ? "" : outcome.error().code;
  seen["message"] = outcome ? "" : outcome.error().message;
  seen["messages"] = page->delivered();
  return seen;
}

std::string uninstall_quennet(const Place& at) {
  enter(at);
  operations::coordinator::InstallCoordinator coordinator;
  auto removed = operations::uninstall::uninstall_app_exclusively(coordinator, "quennet", at.data());
  return removed ? "removed" : removed.error();
}

nlohmann::json in_child(const std::function<bool()>& prepare, const std::function<nlohmann::json()>& job) {
  auto text = test_support::run_in_child(prepare, [&] { return job().dump(); });
  if (!text) return {{"child", text.error().message()}};
  return nlohmann::json::parse(*text, nullptr, false);
}

bool as_this_user() { return true; }

// ---- another hub process installing the same application ----

TEST(AnotherHubProcess, InstallingAnApplicationMakesThisProcessAnswerBusyAtOnceAndSendNothing) {
  test_support::TempFolder root;
  const Place at{root.path()};

  std::array<int, 2> downloading{};
  ASSERT_EQ(::pipe(downloading.data()), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(downloading[0]);
    (void)install_quennet(at, {.announce_download = downloading[1]});
    ::_exit(1);  // never reached: its download never ends
  }
  ::close(downloading[1]);
  char byte = 0;
  const bool other_is_downloading = ::read(downloading[0], &byte, 1) == 1;
  ::close(downloading[0]);
  ASSERT_TRUE(other_is_downloading) << "the other hub process never began its download";

  const auto busy = in_child(as_this_user, [&] { return install_quennet(at, {}); });
  ASSERT_FALSE(busy.contains("child")) << busy.dump();
  EXPECT_FALSE(busy["ok"]);
  EXPECT_EQ(busy["code"], "operation_already_in_progress");
  EXPECT_EQ(busy["message"], "operation already in progress");
  EXPECT_EQ(busy["messages"], nlohmann::json::array()) << "a busy answer sends nothing on the channel";
  const auto uninstall = in_child(as_this_user, [&] { return nlohmann::json(uninstall_quennet(at)); });
  EXPECT_EQ(uninstall, "operation already in progress");

  // Killed, the other process marks nothing busy any more: its lock file stays, its lock
  // went with it.
  ASSERT_EQ(::kill(other, SIGKILL), 0);
  int status = 0;
  while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_FALSE(names_in(at.data() / "Tervalune" / "Tervalune Solmere Hub" / "config").empty());
  const auto after = in_child(as_this_user, [&] { return install_quennet(at, {}); });
  ASSERT_FALSE(after.contains("child")) << after.dump();
  EXPECT_TRUE(after["ok"]) << after.dump();
  EXPECT_TRUE(fs::is_directory(at.bundle()));
}

// ---- bundles with read-only parts, as an ordinary user ----

// Gives the folder to the unprivileged user (nothing to do when this process is not root).
void give_to_unprivileged(const fs::path& folder) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(folder.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
}

bool unprivileged_can_reach(const fs::path& folder) {
  auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, [&] {
    return std::string(::access(folder.c_str(), W_OK | X_OK) == 0 ? "yes" : "no");
  });
  return answer && *answer == "yes";
}

// What an install, update or uninstall left in the places an install works in.
nlohmann::json leftovers(const Place& at) {
  nlohmann::json left;
  nlohmann::json scratch = nlohmann::json::array();
  for (const auto& name : names_in(at.scratch()))
    if (name.starts_with("tervalune-hub-install-")) scratch.push_back(name);
  left["scratch"] = scratch;
  left["temp_root"] = names_in(at.temp_root());
  left["target_folder"] = names_in(at.target_folder());
  return left;
}

TEST(ReadOnlyBundleParts, InstallUpdateAndUninstallLeaveNothingBehind) {
  test_support::TempFolder root;
  const Place at{root.path()};
  give_to_unprivileged(at.root);
  if (!unprivileged_can_reach(at.root)) GTEST_SKIP() << "the temporary folder is out of reach of an unprivileged user";

  const auto seen = in_child(test_support::drop_to_unprivileged, [&] {
    nlohmann::json steps;
    auto installed = install_quennet(at, {.version = "1.0.0", .read_only_parts = true});
    steps["install"] = {{"answer", installed}, {"left", leftovers(at)}};
    auto updated = install_quennet(at, {.version = "1.1.0", .read_only_parts = true});
    steps["update"] = {{"answer", updated}, {"left", leftovers(at)}};
    steps["uninstall"] = {{"answer", uninstall_quennet(at)}, {"left", leftovers(at)}};
    return steps;
  });
  ASSERT_FALSE(seen.contains("child")) << seen.dump();

  struct Step {
    const char* name;
    nlohmann::json target_folder;
  };
  for (const Step& step : {Step{"install", {"Quennet.app"}}, Step{"update", {"Quennet.app"}},
                           Step{"uninstall", nlohmann::json::array()}}) {
    SCOPED_TRACE(step.name);
    const auto& result = seen[step.name];
    if (result["answer"].is_object()) {
      EXPECT_TRUE(result["answer"]["ok"]) << result["answer"].dump();
    } else {
      EXPECT_EQ(result["answer"], "removed");
    }
    EXPECT_EQ(result["left"]["scratch"], nlohmann::json::array()) << "the unpack folder is left in TMPDIR";
    EXPECT_EQ(result["left"]["temp_root"], nlohmann::json::array());
    EXPECT_EQ(result["left"]["target_folder"], step.target_folder) << "something is left beside the bundle";
  }
}

// ---- a data folder on NFS ----

TEST(DataFolderOnNfs, InstallUpdateAndUninstallTakeTheirLocksWithoutAWarning) {
  test_support::TempFolder root;
  const Place at{root.path()};
  const auto seen = in_child(as_this_user, [&] {
    test_support::NfsLocks nfs;
    disk::ScopedSystem seam(nfs);
    enter(at);
    (void)test_support::take_log_lines();
    nlohmann::json steps;
    steps["install"] = install_quennet(at, {.version = "1.0.0"});
    steps["update"] = install_quennet(at, {.version = "1.1.0"});
    steps["uninstall"] = uninstall_quennet(at);
    steps["left"] = leftovers(at);
    steps["warnings"] = test_support::lines_containing(test_support::take_log_lines(), "WARN");
    return steps;
  });
  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  EXPECT_TRUE(seen["install"]["ok"]) << seen["install"].dump();
  EXPECT_TRUE(seen["update"]["ok"]) << seen["update"].dump();
  EXPECT_EQ(seen["uninstall"], "removed");
  EXPECT_EQ(seen["left"]["target_folder"], nlohmann::json::array());
  EXPECT_EQ(seen["warnings"], nlohmann::json::array());
}

}  // namespace
