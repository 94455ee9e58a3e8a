// The request's temporary folder goes with everything in it when the request ends, also a
// tree far deeper than the process may hold descriptors for.
#include <sys/resource.h>

#include <filesystem>
#include <string>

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

}  // namespace
