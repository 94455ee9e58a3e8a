// What an installed bundle looks like, wherever the hub's temporary folder lies and whatever
// the file system of the applications folder allows: links stay links (also one to nothing,
// also one to a folder), folder modes stay as the archive gives them, and a tree deeper than
// a path can name arrives whole. The installed tree must equal `bsdtar -xpof` of the same
// archive, for a fresh install and for an update, with the temporary folder on the
// applications folder's file system and on another (/dev/shm), and on a file system that
// refuses renameat2's flags (as NFS and many FUSE file systems do), where uninstall and the
// recovery of a cut-off swap must work too.
//
// Every install runs whole (vendor stand-in, install) in a forked child that starts its own
// threads, as the other install tests that fork do, as an ordinary user when the test runs as
// root (root may write into read-only folders, a user may not); the checks run here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "refusing_system.hpp"
#include "child_job.hpp"
#include "disk/system.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "operations/install/install.hpp"
#include "operations/uninstall/uninstall.hpp"
#include "page_view.hpp"
#include "sample_bundle.hpp"
#include "tool_archives.hpp"
#include "vendor_install_sources.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using test_support::names_in;

// ---- the bundles ----

// Makes a folder chain below `folder` whose full path is longer than a path may be: each step
// is opened relative to the one before.
void make_deep_chain(const fs::path& folder, int depth, std::size_t name_length) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    const std::string name = std::to_string(level) + std::string(name_length - std::to_string(level).size(), 'd');
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "leaf", 4), 4);
  ::close(file);
  ::close(fd);
}

struct BundleForm {
  const char* name;
  std::function<void(const fs::path& bundle)> shape;
};

const BundleForm kForms[] = {
    {"FrameworkLinks",
     [](const fs::path& bundle) {
       const fs::path framework = bundle / "Contents" / "Frameworks" / "Q.framework";
       test_support::write_file(framework / "Versions" / "A" / "Q", "library");
       fs::create_symlink("A", framework / "Versions" / "Current");
       fs::create_symlink("Versions/Current/Q", framework / "Q");
     }},
    {"LinkToNothing",
     [](const fs::path& bundle) { fs::create_symlink("missing-file", bundle / "Contents" / "Resources" / "dangling"); }},
    {"LinkToAFolder",
     [](const fs::path& bundle) {
       test_support::write_file(bundle / "Contents" / "Resources" / "Help" / "index", "help");
       fs::create_symlink("Help", bundle / "Contents" / "Resources" / "docs");
     }},
    {"ReadOnlyBundleFolder", [](const fs::path& bundle) { fs::permissions(bundle, fs::perms(0555)); }},
    {"ReadOnlyFolder",
     [](const fs::path& bundle) {
       const fs::path locked = bundle / "Contents" / "Resources" / "locked";
       test_support::write_file(locked / "data", "read only");
       fs::permissions(locked / "data", fs::perms(0444));
       fs::permissions(locked, fs::perms(0555));
     }},
    {"DeepTree", [](const fs::path& bundle) { make_deep_chain(bundle / "Contents" / "Resources", 20, 255); }},
};

// The archive of a sample bundle of `version` shaped by `form`, made by the system's bsdtar.
std::string archive_of(const fs::path& work, const BundleForm& form, const std::string& version) {
  const fs::path source = work / ("source-" + version);
  test_support::SampleBundle sample;
  sample.version = version;
  const fs::path bundle = test_support::write_sample_bundle(source, sample);
  fs::create_directories(bundle / "Contents" / "Resources");
  form.shape(bundle);
  const fs::path archive = work / ("Quennet-" + version + ".app.tar.gz");
  test_support::run_tool({"bsdtar", "-czf", archive.string(), "-C", source.string(), "Quennet.app"});
  return test_support::read_file(archive);
}

// ---- what a tree holds, read without ever naming a whole path ----

// Each entry below the folder by relative path: its type, permission bits, and a file's
// contents or a link's target. Folders are opened relative to their parent, so a tree deeper
// than a path can name is read whole.
void snapshot_folder(int folder, const std::string& prefix, nlohmann::json& out) {
  const int listing_fd = ::dup(folder);
  DIR* listing = ::fdopendir(listing_fd);
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    const std::string path = prefix + name;
    nlohmann::json item{{"mode", st.st_mode & 07777}};
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
      ASSERT_GE(length, 0);
      target.resize(static_cast<std::size_t>(length));
      item["link"] = target;
      item.erase("mode");  // a link's own mode means nothing on Linux
    } else if (S_ISDIR(st.st_mode)) {
      item["type"] = "folder";
      // Opening needs search permission; root has it whatever the mode.
      const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(child, 0) << path;
      snapshot_folder(child, path + "/", out);
      ::close(child);
    } else {
      const int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(file, 0) << path;
      std::string contents;
      char buffer[4096];
      for (ssize_t got; (got = ::read(file, buffer, sizeof buffer)) > 0;) contents.append(buffer, static_cast<std::size_t>(got));
      ::close(file);
      item["file"] = contents;
    }
    out[path] = item;
  }
}

nlohmann::json snapshot(const fs::path& root) {
  nlohmann::json out = nlohmann::json::object();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {{"missing", root.string()}};
  struct stat st {};
  ::fstat(fd, &st);
  out["."] = {{"mode", st.st_mode & 07777}, {"type", "folder"}};
  snapshot_folder(fd, "", out);
  ::close(fd);
  return out;
}

// What `bsdtar -xpof` makes of the archive: the reference every install must equal. The hub
// restores no owner, and bsdtar as root cannot set one on a path longer than a path may be
// (-o: the files are the user's, as the hub's are).
nlohmann::json reference_tree(const fs::path& work, const std::string& archive, const std::string& version) {
  const fs::path file = work / ("reference-" + version + ".tar.gz");
  const fs::path folder = work / ("reference-" + version);
  test_support::write_file(file, archive);
  fs::create_directories(folder);
  test_support::run_tool({"bsdtar", "-xpof", file.string(), "-C", folder.string()});
  return snapshot(folder / "Quennet.app");
}

// ---- one hub process's install, in a child ----

// Everything below one folder but the temporary folders, which may lie elsewhere: data/ (the
// data folder), home/ (where fresh installs go) and vendor-tmp/ (the vendor stand-in's own).
struct Place {
  fs::path root;
  fs::path temp;  // TMPDIR and the request's temporary folder
  fs::path vendor_temp() const { return root / "vendor-tmp"; }
  fs::path data() const { return root / "data"; }
  fs::path home() const { return root / "home"; }
  fs::path target_folder() const { return home() / "Applications" / "Tervalune"; }
  fs::path bundle() const { return target_folder() / "Quennet.app"; }
};

nlohmann::json install_from_own_vendor(const Place& at, const std::string& version, const std::string& archive) {
  fs::create_directories(at.vendor_temp());
  ::setenv("TMPDIR", at.vendor_temp().c_str(), 1);
  auto started = vendor_standin::Vendor::start();
  if (!started) return {{"child", "vendor: " + started.error()}};
  auto vendor = std::move(*started);
  // The stand-in's authority has its folder, which lives as long as the process.
  ::setenv("TMPDIR", at.temp.c_str(), 1);
  auto published = vendor->publish_app({.id = "quennet",
                                        .display_name = "Quennet",
                                        .bundle_name = "Quennet",
                                        .version = version,
                                        .artifact = vendor_standin::RawBytes{archive},
                                        .bundle_id = "com.tervalune.quennet"});
  if (!published) return {{"child", "publish: " + published.error()}};
  auto sources = test_support::install_sources_served_by(*vendor);
  sources.data_dir = at.data();
  sources.roots = {at.root / "no-system-applications", at.home()};
  sources.temp_root = at.temp;
  operations::coordinator::InstallCoordinator coordinator;
  auto page = std::make_shared<test_support::PageView>(false);
  auto outcome = operations::install::install_or_update(coordinator, sources, "quennet", framework::Channel(1, page));
  nlohmann::json seen;
  seen["ok"] = outcome.has_value();
  seen["message"] = outcome ? "" : outcome.error().message;
  return seen;
}

// Installs Quennet `version` from the archive; what the request answered and what it left.
nlohmann::json install_quennet(const Place& at, const std::string& version, const std::string& archive) {
  test_support::ensure_log_capture();
  auto seen = install_from_own_vendor(at, version, archive);
  seen["tree"] = snapshot(at.bundle());
  seen["beside"] = names_in(at.target_folder());
  seen["temp"] = names_in(at.temp);
  return seen;
}

// Gives the folder to the unprivileged user; false when this process is not root (nothing to
// give) or that user cannot reach the folder.
bool give_to_unprivileged(const fs::path& folder) {
  if (::geteuid() != 0) return false;
  if (::chown(folder.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId) != 0) return false;
  auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, [&] {
    return std::string(::access(folder.c_str(), W_OK | X_OK) == 0 ? "yes" : "no");
  });
  return answer && *answer == "yes";
}

// The job in a child: as the unprivileged user when `as_user`, else as this process is.
nlohmann::json in_child(const std::function<nlohmann::json()>& job, bool as_user = false) {
  auto text = test_support::run_in_child(as_user ? test_support::drop_to_unprivileged : [] { return true; },
                                         [&] { return job().dump(); });
  if (!text) return {{"child", text.error().message()}};
  return nlohmann::json::parse(*text, nullptr, false);
}

// A fresh install and an update as one hub would run them.
nlohmann::json install_then_update(const Place& at, const std::string& first, const std::string& second, bool as_user) {
  return in_child(
      [&] {
        nlohmann::json steps;
        steps["install"] = install_quennet(at, "1.0.0", first);
        steps["update"] = install_quennet(at, "1.1.0", second);
        return steps;
      },
      as_user);
}

void expect_installed_as(const nlohmann::json& seen, const nlohmann::json& reference) {
  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  EXPECT_TRUE(seen["ok"]) << seen["message"];
  EXPECT_EQ(seen["tree"], reference) << "installed:\n" << seen["tree"].dump(1) << "\nbsdtar:\n" << reference.dump(1);
  EXPECT_EQ(seen["beside"], nlohmann::json::array({"Quennet.app"})) << "something is left beside the bundle";
  EXPECT_EQ(seen["temp"], nlohmann::json::array()) << "something is left in the temporary folder";
}

// Two releases of a bundle form, as archives made below `root`/work.
struct Releases {
  fs::path work;
  std::string first;   // 1.0.0
  std::string second;  // 1.1.0
};

Releases releases_of(const fs::path& root, const BundleForm& form) {
  Releases releases{root / "work", {}, {}};
  fs::create_directories(releases.work);
  releases.first = archive_of(releases.work, form, "1.0.0");
  releases.second = archive_of(releases.work, form, "1.1.0");
  return releases;
}

// The "install" and "update" steps a child saw each gave what bsdtar unpacks of its release.
void expect_installed_then_updated(const nlohmann::json& seen, const Releases& releases) {
  {
    SCOPED_TRACE("fresh install");
    expect_installed_as(seen["install"], reference_tree(releases.work, releases.first, "1.0.0"));
  }
  {
    SCOPED_TRACE("update");
    expect_installed_as(seen["update"], reference_tree(releases.work, releases.second, "1.1.0"));
  }
}

// A temporary folder on another file system than the test's own; none when there is none.
std::optional<fs::path> other_file_system_folder(const fs::path& here) {
  std::string pattern = "/dev/shm/hub-bundle-forms-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  struct stat mine {}, there {};
  if (::stat(here.c_str(), &mine) != 0 || ::stat(pattern.c_str(), &there) != 0 || mine.st_dev == there.st_dev) {
    fs::remove_all(pattern);
    return std::nullopt;
  }
  return fs::path(pattern);
}

// ---- the forms, with the temporary folder here and elsewhere ----

struct FormCase {
  const BundleForm* form;
  bool temp_elsewhere;
};

class BundleForms : public testing::TestWithParam<FormCase> {
 protected:
  void TearDown() override {
    std::error_code ignored;
    if (elsewhere_) fs::remove_all(*elsewhere_, ignored);
  }
  test_support::TempFolder root_;
  std::optional<fs::path> elsewhere_;
};

TEST_P(BundleForms, InstallAndUpdateGiveWhatBsdtarUnpacks) {
  const FormCase& c = GetParam();
  Place at{root_.path() / "hub", root_.path() / "tmp"};
  if (c.temp_elsewhere) {
    elsewhere_ = other_file_system_folder(root_.path());
    if (!elsewhere_) GTEST_SKIP() << "/dev/shm is missing or on the test folder's file system here";
    at.temp = *elsewhere_;
  }
  fs::create_directories(at.temp);
  // As root, the installs run as an ordinary user where that user can reach the folders.
  fs::create_directories(at.root);
  const bool as_user = give_to_unprivileged(root_.path()) && give_to_unprivileged(at.root) && give_to_unprivileged(at.temp);
  const Releases releases = releases_of(root_.path(), *c.form);

  const auto seen = install_then_update(at, releases.first, releases.second, as_user);
  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  expect_installed_then_updated(seen, releases);
}

std::vector<FormCase> form_cases() {
  std::vector<FormCase> cases;
  for (const BundleForm& form : kForms) {
    cases.push_back({&form, false});
    cases.push_back({&form, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachForm, BundleForms, testing::ValuesIn(form_cases()),
                         [](const testing::TestParamInfo<FormCase>& info) {
                           return std::string(info.param.form->name) + (info.param.temp_elsewhere ? "TempElsewhere" : "TempHere");
                         });

// ---- a file system without renameat2's flags ----

TEST(WithoutRenameFlags, InstallUpdateAndUninstallLeaveTheTreesTheFlagsLeave) {
  test_support::TempFolder root;
  const Place at{root.path() / "hub", root.path() / "tmp"};
  fs::create_directories(at.temp);
  const Releases releases = releases_of(root.path(), kForms[0]);

  const auto seen = in_child([&] {
    test_support::RenameFlagsRefused refusing;
    disk::ScopedSystem seam(refusing);
    nlohmann::json steps;
    steps["install"] = install_quennet(at, "1.0.0", releases.first);
    steps["update"] = install_quennet(at, "1.1.0", releases.second);
    operations::coordinator::InstallCoordinator coordinator;
    auto removed = operations::uninstall::uninstall_app_exclusively(coordinator, "quennet", at.data());
    steps["uninstall"] = removed ? "removed" : removed.error();
    steps["after_uninstall"] = names_in(at.target_folder());
    return steps;
  });
  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  expect_installed_then_updated(seen, releases);
  EXPECT_EQ(seen["uninstall"], "removed");
  EXPECT_EQ(seen["after_uninstall"], nlohmann::json::array());
}

// ---- a journal that cannot take the names of the swap ----

// Refuses to put in place a journal that holds a swap's names: the write that records them
// before anything is made beside the target fails, every other write goes through.
class SwapNamesUnwritable : public disk::System {
 public:
  int rename(const fs::path& from, const fs::path& to) override {
    if (to.filename() == "operations.json" &&
        test_support::read_file(from).find("stagingPath") != std::string::npos)
      return EIO;
    return System::rename(from, to);
  }
};

TEST(SwapNamesNotRecorded, TheUpdateStopsBeforeAnythingIsMadeBesideTheBundle) {
  test_support::TempFolder root;
  const Place at{root.path() / "hub", root.path() / "tmp"};
  fs::create_directories(at.temp);
  const Releases releases = releases_of(root.path(), kForms[0]);

  const auto seen = in_child([&] {
    nlohmann::json steps;
    steps["install"] = install_quennet(at, "1.0.0", releases.first);
    SwapNamesUnwritable refusing;
    disk::ScopedSystem seam(refusing);
    steps["update"] = install_quennet(at, "1.1.0", releases.second);
    return steps;
  });
  ASSERT_FALSE(seen.contains("child")) << seen.dump();
  expect_installed_as(seen["install"], reference_tree(releases.work, releases.first, "1.0.0"));
  const auto& update = seen["update"];
  EXPECT_FALSE(update["ok"]);
  EXPECT_EQ(update["message"].get<std::string>().rfind("persistent state failed: journal record failed: ", 0), 0u)
      << update["message"];
  // Without the names no later start could find what the swap made: it made nothing.
  EXPECT_EQ(update["tree"], reference_tree(releases.work, releases.first, "1.0.0"));
  EXPECT_EQ(update["beside"], nlohmann::json::array({"Quennet.app"}));
}

}  // namespace
