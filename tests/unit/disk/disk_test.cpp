// The file layer on real folders: tree removal as an ordinary user over trees with
// read-only and closed folders, a removal that cannot finish reporting it, and the
// cross-process lock between two real processes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_job.hpp"
#include "disk/disk.hpp"
#include "files.hpp"

namespace {

namespace fs = std::filesystem;

void chmod_or_fail(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Runs `job` as the unprivileged user in a child, in a folder that user owns.
std::string as_ordinary_user(const fs::path& folder, const std::function<std::string()>& job) {
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(folder.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  }
  auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, job);
  return answer ? *answer : answer.error().message();
}

TEST(RemoveTree, RemovesTreesWhoseFoldersTheirOwnerMayNotWrite) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> make;
  };
  const std::vector<Case> cases = {
      {"read-only folder with a read-only file",
       [](const fs::path& tree) {
         test_support::write_file(tree / "locked" / "file", "x");
         chmod_or_fail(tree / "locked" / "file", 0444);
         chmod_or_fail(tree / "locked", 0555);
       }},
      {"read-only top folder", [](const fs::path& tree) {
         test_support::write_file(tree / "file", "x");
         chmod_or_fail(tree, 0555);
       }},
      {"folder without any permission",
       [](const fs::path& tree) {
         test_support::write_file(tree / "closed" / "deeper" / "file", "x");
         chmod_or_fail(tree / "closed", 0000);
       }},
      {"write-only folder (cannot be listed)",
       [](const fs::path& tree) {
         test_support::write_file(tree / "blind" / "file", "x");
         chmod_or_fail(tree / "blind", 0300);
       }},
      {"read-only folders nested, with a link out that is not followed",
       [](const fs::path& tree) {
         test_support::write_file(tree / "a" / "b" / "c" / "file", "x");
         fs::create_symlink(tree.parent_path() / "outside", tree / "a" / "b" / "link");
         for (const auto& folder : {tree / "a" / "b" / "c", tree / "a" / "b", tree / "a"}) chmod_or_fail(folder, 0555);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder temp;
    const fs::path tree = temp.path() / "tree";
    const auto answer = as_ordinary_user(temp.path(), [&] {
      test_support::write_file(temp.path() / "outside" / "kept", "kept");
      fs::create_directories(tree);
      c.make(tree);
      auto removed = disk::remove_tree(tree);
      if (!removed) return "failed: " + disk::system_text(removed.error());
      return std::string(fs::exists(fs::symlink_status(tree)) ? "still there" : "removed");
    });
    EXPECT_EQ(answer, "removed");
    EXPECT_EQ(test_support::read_file(temp.path() / "outside" / "kept"), "kept");
  }
}

TEST(RemoveTree, AMissingPathIsFineAndALinkIsRemovedItself) {
  test_support::TempFolder temp;
  EXPECT_TRUE(disk::remove_tree(temp.path() / "missing"));
  test_support::write_file(temp.path() / "target" / "file", "x");
  fs::create_directory_symlink(temp.path() / "target", temp.path() / "link");
  EXPECT_TRUE(disk::remove_tree(temp.path() / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path() / "link")));
  EXPECT_EQ(test_support::read_file(temp.path() / "target" / "file"), "x");
}

TEST(RemoveTree, WhatCannotBeRemovedIsReportedAndTheRestGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder inside the tree that the user does not own";
  test_support::TempFolder temp;
  const fs::path tree = temp.path() / "tree";
  test_support::write_file(tree / "removable" / "file", "x");
  test_support::write_file(tree / "roots" / "file", "x");
  for (const auto& path : {tree, tree / "removable", tree / "removable" / "file"})
    ASSERT_EQ(::chown(path.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  // tree/roots stays root's (0755): the user may neither empty it nor open it up.
  const auto answer = as_ordinary_user(temp.path(), [&] {
    auto removed = disk::remove_tree(tree);
    return removed ? std::string("success") : disk::system_text(removed.error());
  });
  EXPECT_EQ(answer, "Permission denied");
  EXPECT_FALSE(fs::exists(tree / "removable")) << "what could be removed stayed";
  EXPECT_TRUE(fs::exists(tree / "roots" / "file"));
}

TEST(ProcessLock, IsExclusiveBetweenProcessesAndGoesWithAKilledHolder) {
  test_support::TempFolder temp;
  const fs::path lock_file = temp.path() / "state" / "x.lock";
  std::array<int, 2> held{};
  ASSERT_EQ(::pipe(held.data()), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = disk::ProcessLock::take(lock_file, /*wait=*/true, /*create_folder=*/true);
    const char byte = lock ? 'y' : 'n';
    (void)!::write(held[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(held[1]);
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ::close(held[0]);
  ASSERT_EQ(byte, 'y');

  auto busy = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), EWOULDBLOCK);

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ::waitpid(holder, nullptr, 0);
  auto free = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
  ASSERT_TRUE(free) << disk::system_text(free.error());
  EXPECT_TRUE(free->held());
}

}  // namespace
