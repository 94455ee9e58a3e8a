// The request's temporary folder goes with everything in it when the request ends, also a
// tree far deeper than the process may hold descriptors for.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_job.hpp"
#include "files.hpp"
#include "operations/execution/execution.hpp"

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

// At a start, the working folders of hubs that died go (the lock the system dropped with
// their process), a folder whose hub still holds it stays, and so does everything in the
// temporary folder that ScratchFolder did not make.
TEST(ScratchFolder, OnlyFoldersNoHubHoldsAreRemovedAsAbandoned) {
  test_support::TempFolder temp;
  auto held = execution::ScratchFolder::create_in(temp.path());
  ASSERT_TRUE(held.has_value()) << held.error();
  test_support::write_file(held->path() / "staged-installer", "artifact");
  // Made by a process that ends without removing it, as a killed hub does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto folder = execution::ScratchFolder::create_in(temp.path());
    if (folder) test_support::write_file(folder->path() / "staged-installer", "artifact");
    ::_exit(folder ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  test_support::write_file(temp.path() / "tervalune-hub-install-notes" / "kept", "not a working folder");
  test_support::write_file(temp.path() / "other" / "kept", "another program's");
  fs::create_directory_symlink(temp.path() / "other", temp.path() / "tervalune-hub-install-linked");
  ASSERT_EQ(test_support::names_in(temp.path()).size(), 5u);

  execution::remove_abandoned_scratch_folders(temp.path());

  std::vector<std::string> kept{held->path().filename().string(), "other", "tervalune-hub-install-linked",
                                "tervalune-hub-install-notes"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(test_support::names_in(temp.path()), kept);
  EXPECT_EQ(test_support::read_file(held->path() / "staged-installer"), "artifact");
  EXPECT_EQ(test_support::read_file(temp.path() / "other" / "kept"), "another program's");
}

}  // namespace
