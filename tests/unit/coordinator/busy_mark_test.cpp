// The mark that keeps other hub processes from installing or removing an application at the
// same time: when it cannot be taken at all, the request is refused with a State error that
// says which file and why, and the log says so too, instead of going on unguarded.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "refusing_system.hpp"
#include "disk/disk.hpp"
#include "disk/system.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "operations/coordinator/coordinator.hpp"

namespace {

namespace fs = std::filesystem;
namespace coordinator = tervalune_solmere_hub::operations::coordinator;
namespace error = tervalune_solmere_hub::operations::error;

TEST(BusyMark, AMarkThatCannotBeTakenRefusesTheRequestAndIsLogged) {
  test_support::ensure_log_capture();
  struct Case {
    const char* name;
    std::function<void(const fs::path& mark_file)> make;
    int refuse_locks;  // 0: the real flock
    int error;
  };
  const std::vector<Case> cases = {
      {"a folder in the mark file's place", [](const fs::path& mark) { fs::create_directories(mark); }, 0, EISDIR},
      {"a link to nothing in its place",
       [](const fs::path& mark) { fs::create_symlink(mark.parent_path() / "nowhere", mark); }, 0, ELOOP},
      {"a file system that refuses locks", [](const fs::path&) {}, ENOLCK, ENOLCK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder temp;
    const fs::path state = temp.path() / "config";
    fs::create_directories(state);
    const fs::path mark = coordinator::busy_mark_file(state, "quennet");
    c.make(mark);
    test_support::LocksRefused refusing(c.refuse_locks);
    std::optional<disk::ScopedSystem> seam;
    if (c.refuse_locks != 0) seam.emplace(refusing);
    test_support::take_log_lines();

    coordinator::InstallCoordinator installs;
    auto guard = installs.try_acquire("quennet");
    ASSERT_TRUE(guard);
    auto marked = guard->mark_across_processes(state, /*create_folder=*/true);
    ASSERT_FALSE(marked) << "the request would go on unguarded";
    EXPECT_EQ(marked.error().code(), "state");
    const std::string reason = disk::system_text(c.error);
    EXPECT_EQ(error::InstallErrorPayload::from(marked.error()).message,
              "persistent state failed: cannot mark the application busy for other hub processes: " + mark.string() +
                  ": " + reason);
    EXPECT_EQ(test_support::lines_containing(test_support::take_log_lines(), "WARN"),
              std::vector<std::string>{" WARN Failed to mark application busy for other hub processes app_id=quennet path=" +
                                       mark.string() + " error=" + reason});
  }
}

}  // namespace
