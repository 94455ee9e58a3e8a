// A private data folder and applications folder for uninstall tests, with helpers to write
// records and look at what is left.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string text = job();
    ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
  return text;
}

// Runs `job` in a child process that has a mount table of its own in which `folder` is a
// read-only bind mount of itself; the mount goes away with the child. Nothing when this
// system does not let the test make such a mount (no privilege for a mount namespace).
inline std::optional<std::string> run_with_read_only_folder(const fs::path& folder, const std::function<std::string()>& job) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!mounted) ::_exit(2);
    const std::string text = job();
    ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
  return text;
}

// True when the unprivileged user can reach `path` (every folder above it searchable), so
// that a test run under a private temporary folder can tell that apart from a real failure.
inline bool unprivileged_can_reach(const fs::path& path) {
  return run_unprivileged([&] { return std::string(::access(path.c_str(), X_OK) == 0 ? "yes" : "no"); }) == "yes";
}

// Gives the tree to the unprivileged user of run_unprivileged (a no-op when not root).
inline void give_to_unprivileged(const fs::path& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
  std::error_code error;
  if (!fs::is_symlink(path) && fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
}

}  // namespace uninstall_test
