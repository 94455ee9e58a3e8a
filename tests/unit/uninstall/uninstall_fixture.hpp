// A private data folder and applications folder for uninstall tests, with helpers to write
// records and look at what is left.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "child_job.hpp"
#include "files.hpp"
#include "operations/uninstall/uninstall.hpp"
#include "sample_bundle.hpp"
#include "state/persistence.hpp"

namespace uninstall_test {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;
using tervalune_solmere_hub::state::schema::AppInstallEntry;
using tervalune_solmere_hub::state::schema::InstalledIdentity;

class UninstallFixture : public ::testing::Test {
 protected:
  void record(const std::string& install_path, std::optional<InstalledIdentity> identity = std::nullopt,
              const std::string& app_id = "quennet") {
    AppInstallEntry entry;
    entry.app_id = app_id;
    entry.install_path = install_path;
    entry.installed_version = "1.0.0";
    entry.install_identity = std::move(identity);
    ASSERT_TRUE(persistence::write_install_state_atomically(entry, data_dir()));
  }
  static InstalledIdentity mac_app(const fs::path& path) {
    return InstalledIdentity{InstalledIdentity::MacApp{"com.tervalune.quennet", path}};
  }
  bool has_record(const std::string& app_id = "quennet") {
    auto loaded = persistence::load_install_entry(app_id, data_dir());
    EXPECT_TRUE(loaded);
    return loaded && loaded->has_value();
  }
  // A downloads folder with a file in it.
  fs::path make_downloads(const std::string& app_id = "quennet") {
    const fs::path folder = downloads_root() / app_id;
    test_support::write_file(folder / "artifact.tar.gz", "bytes");
    return folder;
  }
  fs::path bundle(const std::string& name = "Quennet") {
    test_support::SampleBundle sample;
    sample.name = name;
    return test_support::write_sample_bundle(apps(), sample);
  }
  persistence::DataDir data_dir() const { return root_.path() / "data"; }
  fs::path downloads_root() const { return *data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "downloads"; }
  fs::path apps() const { return root_.path() / "Applications"; }
  fs::path outside() const { return root_.path() / "outside"; }

  test_support::TempFolder root_;
};

// Runs `job` in a child process as a user without privileges (nobody when this process is
// root, so that file permissions hold), and returns the text it produced.
inline std::string run_unprivileged(const std::function<std::string()>& job) {
  auto text = test_support::run_in_child(test_support::drop_to_unprivileged, job);
  return text ? *text : text.error().message();
}

// Runs `job` in a child process that has a mount table of its own in which `folder` is a
// read-only bind mount of itself; the mount goes away with the child. Nothing when this
// system does not let the test make such a mount (no privilege for a mount namespace).
inline std::optional<std::string> run_with_read_only_folder(const fs::path& folder, const std::function<std::string()>& job) {
  auto text = test_support::run_in_child(
      [&] { return test_support::enter_own_mount_table() && test_support::bind_read_only(folder); }, job);
  if (text) return *text;
  if (text.error().kind == test_support::ChildFailure::Kind::NotPrepared) return std::nullopt;
  return text.error().message();
}

// True when the unprivileged user can reach `path` (every folder above it searchable), so
// that a test run under a private temporary folder can tell that apart from a real failure.
inline bool unprivileged_can_reach(const fs::path& path) {
  return run_unprivileged([&] { return std::string(::access(path.c_str(), X_OK) == 0 ? "yes" : "no"); }) == "yes";
}

// Gives the tree to the unprivileged user of run_unprivileged (a no-op when not root).
inline void give_to_unprivileged(const fs::path& path) {
  if (::geteuid() != 0) return;
  constexpr auto id = test_support::kUnprivilegedId;
  ASSERT_EQ(::lchown(path.c_str(), id, id), 0) << path;
  std::error_code error;
  if (!fs::is_symlink(path) && fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(entry.path().c_str(), id, id), 0);
  }
}

}  // namespace uninstall_test
