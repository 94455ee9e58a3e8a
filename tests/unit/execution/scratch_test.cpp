// The request's temporary folder goes with everything in it when the request ends, also a
// tree far deeper than the process may hold descriptors for.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_job.hpp"
#include "disk/system.hpp"
#include "files.hpp"
#include "operations/execution/execution.hpp"
#include "refusing_system.hpp"

namespace {

namespace fs = std::filesystem;
namespace execution = tervalune_solmere_hub::operations::execution;

TEST(ScratchFolder, GoesWithADeepTreeInsideWhenTheProcessMayOpenFewFiles) {
  test_support::TempFolder temp;
  const auto answer = test_support::run_in_child(
      [] {
        const rlimit limit{64, 64};
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
      },
      [&] {
        {
          auto folder = execution::ScratchFolder::create_in(temp.path());
          if (!folder) return "create: " + folder.error();
          test_support::make_folder_chain(folder->path() / "unpacked", 1'100);
        }
        const auto left = test_support::names_in(temp.path());
        return left.empty() ? std::string("nothing left") : "left: " + left.front();
      });
  EXPECT_EQ(answer ? *answer : answer.error().message(), "nothing left");
}

// Makes a working folder in a child process that ends without removing it, as a killed hub
// leaves one; its name.
std::string folder_of_a_killed_hub(const fs::path& parent) {
  const fs::path name_file = parent.parent_path() / "made-by-child";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    auto folder = execution::ScratchFolder::create_in(parent);
    if (!folder) ::_exit(2);
    test_support::write_file(folder->path() / "staged-installer", "artifact");
    test_support::write_file(name_file, folder->path().filename().string());
    ::_exit(0);  // the folder's owner never gets to remove it
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return test_support::read_file(name_file);
}

// A working folder as hubs before this one made it: mkdtemp's name, no lock file inside.
fs::path folder_of_an_older_hub(const fs::path& parent) {
  std::string pattern = (parent / "tervalune-hub-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  test_support::write_file(fs::path(pattern) / "staged-installer", "artifact");
  return pattern;
}

// Whether another holder has the exclusive lock of the file (tried through a descriptor of
// its own, which flock tells apart from the holder's).
bool locked_by_another(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// A temporary folder holding the working folder of an install under way (this process holds
// it) and one of a killed hub, each with its staged artifact.
class ScratchFolderSweep : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp());
    auto made = execution::ScratchFolder::create_in(temp());
    ASSERT_TRUE(made.has_value()) << made.error();
    held_.emplace(std::move(*made));
    test_support::write_file(held_->path() / "staged-installer", "artifact");
    killed_ = folder_of_a_killed_hub(temp());
    ASSERT_TRUE(fs::exists(temp() / killed_ / "staged-installer")) << killed_;
  }

  fs::path temp() const { return root_.path() / "tmp"; }

  test_support::TempFolder root_;
  std::optional<execution::ScratchFolder> held_;
  std::string killed_;
};

// At a start, the working folders of hubs that died go (the lock the system dropped with
// their process), a folder whose hub still holds it stays, and so does everything in the
// temporary folder that ScratchFolder did not make. Folders of older hubs, which locked the
// folder itself and made no lock file, are told by the folder's own lock.
TEST_F(ScratchFolderSweep, OnlyFoldersNoHubHoldsAreRemovedAsAbandoned) {
  const fs::path older = folder_of_an_older_hub(temp());
  const fs::path older_held = folder_of_an_older_hub(temp());
  const int older_lock = ::open(older_held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(older_lock, LOCK_EX | LOCK_NB), 0);
  test_support::write_file(temp() / "tervalune-hub-install-notes" / "kept", "not a working folder");
  test_support::write_file(temp() / "other" / "kept", "another program's");
  fs::create_directory_symlink(temp() / "other", temp() / "tervalune-hub-install-linked");
  ASSERT_EQ(test_support::names_in(temp()).size(), 7u);

  execution::remove_abandoned_scratch_folders(temp());
  ::close(older_lock);

  std::vector<std::string> kept{held_->path().filename().string(), older_held.filename().string(), "other",
                                "tervalune-hub-install-linked", "tervalune-hub-install-notes"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(test_support::names_in(temp()), kept);
  EXPECT_EQ(test_support::read_file(held_->path() / "staged-installer"), "artifact");
  EXPECT_EQ(test_support::read_file(temp() / "other" / "kept"), "another program's");
}

// The same under NFS's lock rule (an exclusive flock only on a descriptor open for writing):
// the folder itself cannot be locked, but its lock file can.
class ScratchFolderSweepUnderNfsLocks : public ScratchFolderSweep {
 protected:
  test_support::NfsLocks nfs_;
  disk::ScopedSystem seam_{nfs_};
};

TEST_F(ScratchFolderSweepUnderNfsLocks, AHeldFolderIsSeenAndAnAbandonedOneGoes) {
  EXPECT_TRUE(locked_by_another(held_->path() / "owner.lock")) << "the working folder is not held";

  execution::remove_abandoned_scratch_folders(temp());

  EXPECT_EQ(test_support::names_in(temp()), std::vector<std::string>{held_->path().filename().string()});
  EXPECT_EQ(test_support::read_file(held_->path() / "staged-installer"), "artifact");
}

}  // namespace
