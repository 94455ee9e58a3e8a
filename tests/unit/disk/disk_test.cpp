// The file layer on real folders: tree removal as an ordinary user over trees with
// read-only and closed folders, a removal that cannot finish reporting it, deep chains with
// few descriptors, links put in a folder's place while the removal runs, and the
// cross-process lock between two real processes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "refusing_system.hpp"
#include "child_job.hpp"
#include "disk/disk.hpp"
#include "files.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;

// Helper returning void so ASSERT_EQ may be used; a failed ASSERT only leaves this helper, so the
// caller goes on unless it checks for fatal failures.
void chmod_or_fail(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Runs `job` as the unprivileged user in a child, in a folder that user owns.
std::string as_ordinary_user(const fs::path& folder, const std::function<std::string()>& job) {
  // Only root may hand the folder to another user; a run as an ordinary user leaves it with that
  // user, who is then the one the child runs as.
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(folder.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  }
  // The child first drops to the unprivileged user, then runs the job and sends back its string; a
  // child that fails to prepare or run gives an error instead.
  auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, job);
  // Folding a child failure into its message text lets each caller compare one string, and a
  // failed child shows up in the EXPECT_EQ output.
  return answer ? *answer : answer.error().message();
}

TEST(RemoveTree, RemovesTreesWhoseFoldersTheirOwnerMayNotWrite) {
  // Each case names itself for SCOPED_TRACE and builds the tree's contents and modes inside the
  // already made tree folder.
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> make;
  };
  const std::vector<Case> cases = {
      {"read-only folder with a read-only file",
       [](const fs::path& tree) {
         test_support::write_file(tree / "locked" / "file", "x");
         chmod_or_fail(tree / "locked" / "file", 0444);
         // With 0555 the owner may list and enter the folder but not unlink its entries, so the
         // removal has to give write permission back first.
         chmod_or_fail(tree / "locked", 0555);
       }},
      {"read-only top folder", [](const fs::path& tree) {
         test_support::write_file(tree / "file", "x");
         chmod_or_fail(tree, 0555);
       }},
      {"folder without any permission",
       [](const fs::path& tree) {
         test_support::write_file(tree / "closed" / "deeper" / "file", "x");
         // 0000 stops both listing and entering, so nothing below "closed" is reachable until its
         // permissions are opened.
         chmod_or_fail(tree / "closed", 0000);
       }},
      {"write-only folder (cannot be listed)",
       [](const fs::path& tree) {
         test_support::write_file(tree / "blind" / "file", "x");
         // 0300 gives write and search but not read, so the folder's entries cannot be listed.
         chmod_or_fail(tree / "blind", 0300);
       }},
      {"read-only folders nested, with a link out that is not followed",
       [](const fs::path& tree) {
         test_support::write_file(tree / "a" / "b" / "c" / "file", "x");
         // The link leads to the folder holding "kept"; the check after the removal shows it was
         // unlinked rather than followed.
         fs::create_symlink(tree.parent_path() / "outside", tree / "a" / "b" / "link");
         for (const auto& folder : {tree / "a" / "b" / "c", tree / "a" / "b", tree / "a"}) chmod_or_fail(folder, 0555);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary folder per case keeps one case's leftovers out of the next.
    test_support::TempFolder temp;
    const fs::path tree = temp.path() / "tree";
    const auto answer = as_ordinary_user(temp.path(), [&] {
      // The outside file is written by the child after it dropped privileges, so the unprivileged
      // user owns it and could remove it if the link were followed.
      test_support::write_file(temp.path() / "outside" / "kept", "kept");
      fs::create_directories(tree);
      c.make(tree);
      auto removed = disk::remove_tree(tree);
      if (!removed) return "failed: " + disk::system_text(removed.error());
      // symlink_status does not follow a link, so a link left at the tree's path still counts as
      // "still there".
      return std::string(fs::exists(fs::symlink_status(tree)) ? "still there" : "removed");
    });
    EXPECT_EQ(answer, "removed");
    EXPECT_EQ(test_support::read_file(temp.path() / "outside" / "kept"), "kept");
  }
}

TEST(RemoveTree, AMissingPathIsFineAndALinkIsRemovedItself) {
  test_support::TempFolder temp;
  // A path that does not exist is reported as success, not as an error.
  EXPECT_TRUE(disk::remove_tree(temp.path() / "missing"));
  test_support::write_file(temp.path() / "target" / "file", "x");
  fs::create_directory_symlink(temp.path() / "target", temp.path() / "link");
  // Removing a link to a folder removes only the link; the file in its target is checked to be
  // intact.
  EXPECT_TRUE(disk::remove_tree(temp.path() / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path() / "link")));
  EXPECT_EQ(test_support::read_file(temp.path() / "target" / "file"), "x");
}

TEST(RemoveTree, WhatCannotBeRemovedIsReportedAndTheRestGoes) {
  // Only root can leave a folder inside the tree owned by someone else, which is the part that
  // cannot be removed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder inside the tree that the user does not own";
  test_support::TempFolder temp;
  const fs::path tree = temp.path() / "tree";
  test_support::write_file(tree / "removable" / "file", "x");
  test_support::write_file(tree / "roots" / "file", "x");
  // The tree, "removable" and its file go to the unprivileged user; "roots" and its file stay with
  // root.
  for (const auto& path : {tree, tree / "removable", tree / "removable" / "file"})
    ASSERT_EQ(::chown(path.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  // tree/roots stays root's (0755): the user may neither empty it nor open it up.
  const auto answer = as_ordinary_user(temp.path(), [&] {
    auto removed = disk::remove_tree(tree);
    return removed ? std::string("success") : disk::system_text(removed.error());
  });
  // The removal fails with the permission error met on "roots", as system_text renders it.
  EXPECT_EQ(answer, "Permission denied");
  // Although one part failed, the removal went on and removed the part the user could remove.
  EXPECT_FALSE(fs::exists(tree / "removable")) << "what could be removed stayed";
  EXPECT_TRUE(fs::exists(tree / "roots" / "file"));
}

// Lets this process open at most `count` descriptors (for a child, which keeps the limit).
bool limit_open_files(rlim_t count) {
  // Soft and hard limits are both set, so the process cannot raise the limit back.
  const rlimit limit{count, count};
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(RemoveTree, RemovesAChainOfAnyDepthWithFewDescriptors) {
  // Both depths are far above the 64-descriptor limit, so a removal that kept one open descriptor
  // per level could not reach the bottom.
  for (const int depth : {1'100, 5'000}) {
    SCOPED_TRACE(depth);
    test_support::TempFolder temp;
    const fs::path top = temp.path() / "chain";
    test_support::make_folder_chain(top, depth);
    // The limit is set in the child only, so the test process keeps its own.
    const auto answer = test_support::run_in_child([] { return limit_open_files(64); }, [&] {
      auto removed = disk::remove_tree(top);
      return removed ? std::string("removed") : disk::system_text(removed.error());
    });
    EXPECT_EQ(answer ? *answer : answer.error().message(), "removed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    // A chain left behind is too deep for the temporary folder's own removal.
    if (fs::exists(fs::symlink_status(top))) (void)!std::system(("rm -rf '" + top.string() + "'").c_str());
  }
}

TEST(RemoveTree, ALinkPutInAFoldersPlaceMeanwhileIsRemovedItselfNeverFollowed) {
  struct Case {
    const char* name;
    mode_t mode;       // of the folder that is swapped out
    bool top;          // the tree's top folder itself, else a folder inside it
  };
  // Two cases swap a folder inside the tree, one closed (0500) and one open; the third swaps the
  // top folder itself.
  for (const Case& c : {Case{"closed folder inside", 0500, false}, Case{"open folder inside", 0755, false},
                        Case{"closed top folder", 0500, true}}) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder temp;
    const fs::path tree = temp.path() / "tree";
    const fs::path swapped = c.top ? tree : tree / "folder";
    const fs::path outside = temp.path() / "outside";
    test_support::write_file(swapped / "file", "x");
    test_support::write_file(outside / "kept", "kept");
    // Outside is made 0500 so a removal that changed permissions through the link would show as a
    // changed mode, and its file could not be unlinked.
    chmod_or_fail(outside, 0500);
    chmod_or_fail(swapped, c.mode);
    bool done = false;
    // The hook is called during the removal with a name; the first time that name's last part is
    // the swapped folder's, the folder is replaced by a link to outside.
    auto removed = disk::for_tests::remove_tree(tree, [&](int, const char* name) {
      if (done || fs::path(name).filename() != swapped.filename()) return;
      // The swap happens once only; later calls for the same name return at once.
      done = true;
      // Write permission is restored first so remove_all can empty a folder that was 0500.
      chmod_or_fail(swapped, 0700);
      fs::remove_all(swapped);
      fs::create_directory_symlink(outside, swapped);
    });
    EXPECT_TRUE(done);
    EXPECT_TRUE(removed) << disk::system_text(removed.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    struct stat info {};
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0500u) << "the link's target was changed";
    EXPECT_EQ(test_support::read_file(outside / "kept"), "kept");
    // Outside is opened again so the temporary folder's own removal can delete it.
    chmod_or_fail(outside, 0755);
  }
}

TEST(ProcessLock, IsExclusiveBetweenProcessesAndGoesWithAKilledHolder) {
  test_support::TempFolder temp;
  const fs::path lock_file = temp.path() / "state" / "x.lock";
  std::array<int, 2> held{};
  // The pipe lets the parent wait until the holder has taken the lock before probing it.
  ASSERT_EQ(::pipe(held.data()), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The state folder does not exist yet, so the holder asks for it to be made, and waits for the
    // lock.
    auto lock = disk::ProcessLock::take(lock_file, /*wait=*/true, /*create_folder=*/true);
    const char byte = lock ? 'y' : 'n';
    (void)!::write(held[1], &byte, 1);
    // The child never ends on its own and keeps its lock object alive; only the SIGKILL below ends
    // it.
    for (;;) ::pause();
  }
  ::close(held[1]);
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ::close(held[0]);
  ASSERT_EQ(byte, 'y');

  // A take that does not wait fails at once with EWOULDBLOCK while another process holds the lock.
  auto busy = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), EWOULDBLOCK);

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ::waitpid(holder, nullptr, 0);
  auto free = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
  ASSERT_TRUE(free) << disk::system_text(free.error());
  EXPECT_TRUE(free->held());
}

TEST(ProcessLock, ALockFileThisUserMayOnlyReadStillLocks) {
  struct Case {
    const char* name;
    bool made_by_root;  // else made by the user, and then made read-only
  };
  for (const Case& c : {Case{"own read-only file", false}, Case{"file of another user (left by sudo)", true}}) {
    SCOPED_TRACE(c.name);
    // Only this case is skipped, with a printed note, so the other case still runs when the test
    // is not root.
    if (c.made_by_root && ::geteuid() != 0) {
      std::cout << "skipped: " << c.name << " needs root to make another user's file\n";
      continue;
    }
    test_support::TempFolder temp;
    const fs::path lock_file = temp.path() / "apps.json.lock";
    // Written before the fork, so the file is root's and the unprivileged user may only read it.
    if (c.made_by_root) test_support::write_file(lock_file, "");  // root's, 0644
    const auto answer = as_ordinary_user(temp.path(), [&] {
      if (!c.made_by_root) {
        test_support::write_file(lock_file, "");
        ::chmod(lock_file.c_str(), 0444);
      }
      // If the user could write the file, the case would not test a read-only lock file, so that
      // is reported as its own answer.
      if (::access(lock_file.c_str(), W_OK) == 0) return std::string("the user may write the lock file");
      auto first = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
      if (!first) return "first: " + disk::system_text(first.error());
      // A second take in the same process is refused like one from another process.
      auto second = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
      if (second) return std::string("second: taken as well");
      return "first taken, second: " + disk::system_text(second.error());
    });
    EXPECT_EQ(answer, "first taken, second: " + disk::system_text(EWOULDBLOCK));
  }
}

TEST(ProcessLock, ALockTheFileSystemRefusesIsAnErrorNeverALock) {
  test_support::TempFolder temp;
  test_support::LocksRefused refusing(ENOLCK);
  disk::ScopedSystem seam(refusing);
  // Even a waiting take returns the file system's refusal rather than blocking or reporting a
  // lock.
  auto taken = disk::ProcessLock::take(temp.path() / "x.lock", /*wait=*/true, /*create_folder=*/false);
  ASSERT_FALSE(taken) << "a lock was reported without one";
  EXPECT_EQ(taken.error(), ENOLCK);
}

TEST(ProcessLock, OnNfsALockFileThisUserMayWriteLocks) {
  test_support::ensure_log_capture();
  test_support::TempFolder temp;
  test_support::NfsLocks nfs;
  disk::ScopedSystem seam(nfs);
  // Earlier log lines are drained so the WARN check at the end sees only lines from this test.
  test_support::take_log_lines();

  const fs::path lock_file = temp.path() / "install-quennet.lock";
  // On the first pass the take makes the lock file; on the second it is already there from the
  // first.
  for (const bool made_before : {false, true}) {
    SCOPED_TRACE(made_before ? "a lock file that is there" : "a lock file made by the take");
    auto first = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
    ASSERT_TRUE(first) << disk::system_text(first.error());
    auto second = disk::ProcessLock::take(lock_file, /*wait=*/false, /*create_folder=*/false);
    ASSERT_FALSE(second) << "taken twice";
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }

  const fs::path target = temp.path() / "config" / "apps.json";
  fs::create_directories(target.parent_path());
  {
    auto lock = disk::StateLock::of(target);
    EXPECT_TRUE(lock.across_processes());
  }
  EXPECT_EQ(test_support::lines_containing(test_support::take_log_lines(), "WARN"), std::vector<std::string>{});
}

TEST(StateLock, ALockFileThatCannotServeIsLoggedAndKeepsOnlyTheProcessOut) {
  test_support::ensure_log_capture();
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock_file)> make;
    int refuse_locks;  // 0: the real flock
    // An empty error means the case must log no WARN line.
    std::string error;  // in the WARN line; empty: no line
  };
  const std::vector<Case> cases = {
      {"a folder in the lock file's place", [](const fs::path& lock_file) { fs::create_directories(lock_file); }, 0,
       disk::system_text(EISDIR)},
      {"a link to nothing in its place",
       [](const fs::path& lock_file) { fs::create_symlink(lock_file.parent_path() / "nowhere", lock_file); }, 0,
       disk::system_text(ELOOP)},
      {"a file system that refuses locks", [](const fs::path&) {}, ENOLCK, disk::system_text(ENOLCK)},
      {"no state folder yet (how a state file begins)",
       [](const fs::path& lock_file) { fs::remove(lock_file.parent_path()); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder temp;
    const fs::path state = temp.path() / "config";
    fs::create_directories(state);
    const fs::path target = state / "apps.json";
    // The obstacle is made at the lock file's path before any seam is put in place.
    c.make(disk::lock_file_for(target));
    test_support::LocksRefused refusing(c.refuse_locks);
    std::optional<disk::ScopedSystem> seam;
    // The refusing seam is used only when the case refuses locks; otherwise the real flock runs.
    if (c.refuse_locks != 0) seam.emplace(refusing);
    test_support::take_log_lines();

    std::vector<std::string> warnings;
    {
      auto lock = disk::StateLock::of(target);
      // Even when the lock file cannot serve, the lock is held within this process; only the lock
      // across processes is missing.
      EXPECT_TRUE(lock.owns_lock());
      EXPECT_FALSE(lock.across_processes());
      const auto lines = test_support::take_log_lines();
      for (const auto& line : test_support::lines_containing(lines, "WARN")) warnings.push_back(line);
    }
    {
      auto lock = disk::StateLock::deferred(target);
      // Without a lock across processes, try_lock succeeds unless this process already holds the
      // lock.
      EXPECT_TRUE(lock.try_lock()) << "only another process's lock makes try_lock fail";
      EXPECT_FALSE(lock.across_processes());
      const auto lines = test_support::take_log_lines();
      for (const auto& line : test_support::lines_containing(lines, "WARN")) warnings.push_back(line);
    }
    if (c.error.empty()) {
      // The streamed front() is evaluated only when the expectation fails, that is when warnings
      // is not empty.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    const std::string expected = " WARN Failed to lock state file against other hub processes path=" +
                                 disk::lock_file_for(target).string() + " error=" + c.error;
    // Each of the two lock attempts logs its own WARN line.
    EXPECT_EQ(warnings, (std::vector<std::string>{expected, expected})) << "one line for lock, one for try_lock";
  }
}

// Records, relative to one folder, each folder flushed below it; the flushes are real, but
// for the flush of `failing` (relative too), which fails once with `failure`.
class FolderFlushes : public disk::System {
 public:
  // The watched folder is made canonical so paths reached through links compare with it.
  explicit FolderFlushes(const fs::path& watched) : watched_(fs::canonical(watched)) {}
  int flush_folder(const fs::path& folder) override {
    std::error_code error;
    // A folder that canonical cannot resolve leaves error set and is flushed without being
    // recorded.
    const auto relative = fs::canonical(folder, error).lexically_relative(watched_);
    // A relative path that is empty or starts with ".." lies outside the watched folder; the
    // watched folder itself is recorded as ".".
    if (!error && !relative.empty() && !relative.native().starts_with("..")) {
      flushed.push_back(relative.native());
      // exchange returns the failure and sets it to zero, so only the first flush of that folder
      // fails.
      if (relative.native() == failing && failure != 0) return std::exchange(failure, 0);
    }
    return System::flush_folder(folder);
  }
  std::vector<std::string> flushed;
  std::string failing;
  int failure = 0;

 private:
  fs::path watched_;
};

TEST(CreateFolders, FlushesTheFolderHoldingEachNewFolder) {
  test_support::TempFolder temp;
  FolderFlushes recorder(temp.path());
  disk::ScopedSystem seam(recorder);

  // Making a, a/b and a/b/c flushes the folder holding each new one: the watched folder, then a,
  // then a/b.
  ASSERT_EQ(disk::create_folders(temp.path() / "a" / "b" / "c"), 0);
  EXPECT_EQ(recorder.flushed, (std::vector<std::string>{".", "a", "a/b"}));

  recorder.flushed.clear();
  ASSERT_EQ(disk::create_folders(temp.path() / "a" / "b" / "c"), 0);
  EXPECT_EQ(recorder.flushed, std::vector<std::string>{}) << "nothing new, nothing to flush";

  // Only d is new, so only its holder a/b/c is flushed.
  ASSERT_EQ(disk::create_folders(temp.path() / "a" / "b" / "c" / "d/"), 0);
  EXPECT_EQ(recorder.flushed, (std::vector<std::string>{"a/b/c"})) << "a trailing separator names the same folder";
}

TEST(CreateFolders, AFolderWhoseFlushFailedIsFlushedWhenMadeAgain) {
  struct Case {
    const char* failing;  // the folder whose flush fails once
    std::vector<std::string> first;
    std::vector<std::string> again;
  };
  // With "." failing, the first call records only "." and returns EIO; the next records "." again,
  // then "a". With "a" failing, the first records "." and "a", the next "a" alone.
  for (const Case& c : {Case{".", {"."}, {".", "a"}}, Case{"a", {".", "a"}, {"a"}}}) {
    SCOPED_TRACE(c.failing);
    test_support::TempFolder temp;
    FolderFlushes recorder(temp.path());
    recorder.failing = c.failing;
    recorder.failure = EIO;
    disk::ScopedSystem seam(recorder);

    EXPECT_EQ(disk::create_folders(temp.path() / "a" / "b"), EIO);
    EXPECT_EQ(recorder.flushed, c.first);
    recorder.flushed.clear();
    ASSERT_EQ(disk::create_folders(temp.path() / "a" / "b"), 0);
    EXPECT_EQ(recorder.flushed, c.again) << "a folder whose entry may not last was taken as lasting";
    EXPECT_TRUE(fs::is_directory(temp.path() / "a" / "b"));
  }
}

}  // namespace
