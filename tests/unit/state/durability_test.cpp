// The order of the flushes around the atomic replacement, what a failed write, flush, close
// or rename reports and leaves, and what a crash between two steps leaves. A healthy disk
// does not fail on demand, so the file layer's calls are replaced through its seam
// (disk::System): each records what it was called on and, when a test asks, fails the
// chosen call with an error number after doing the real work (a close that fails has still
// released the descriptor, as Linux does). A crash is a child process that ends at a step.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_job.hpp"
#include "disk/system.hpp"
#include "files.hpp"
#include "state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;

// Which call to fail.
enum class Call { FileWrite, FileFlush, FileClose, Rename, FolderFlush };

std::optional<fs::path> path_of(int fd) {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) return std::nullopt;
  return path;
}

// Records the calls on paths below one folder and fails the chosen one.
class RecordingSystem : public disk::System {
 public:
  RecordingSystem(const fs::path& folder, std::optional<Call> fail, int error)
      : watched_(fs::canonical(folder)), fail_(fail), error_(error) {}

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::expected<std::size_t, int> write(int fd, std::span<const char> bytes, const off_t* offset) override {
    if (record("write", name_of(path_of(fd)), Call::FileWrite)) return std::unexpected(error_);
    return System::write(fd, bytes, offset);
  }
  int full_flush(int fd) override {
    const auto name = name_of(path_of(fd));
    const int result = System::full_flush(fd);
    return record("flush", name, Call::FileFlush) ? error_ : result;
  }
  int close(int fd) override {
    const auto name = name_of(path_of(fd));
    const int result = System::close(fd);
    return record("close", name, Call::FileClose) ? error_ : result;
  }
  int rename(const fs::path& from, const fs::path& to) override {
    const auto from_name = name_of(fs::weakly_canonical(from));
    const auto to_name = name_of(fs::weakly_canonical(to));
    if (from_name && to_name && record("rename", *from_name + " -> " + *to_name, Call::Rename)) return error_;
    return System::rename(from, to);
  }
  int flush_folder(const fs::path& folder) override {
    const int result = System::flush_folder(folder);
    return record("flush folder", name_of(fs::canonical(folder)), Call::FolderFlush) ? error_ : result;
  }

 private:
  // The path relative to the watched folder, when it lies at or below it.
  std::optional<std::string> name_of(const std::optional<fs::path>& path) const {
    if (!path) return std::nullopt;
    const auto relative = path->lexically_relative(watched_);
    if (relative.empty() || relative.native().starts_with("..")) return std::nullopt;
    return relative.native();
  }

  // Records the call; true when it is the one to fail.
  bool record(std::string_view what, const std::optional<std::string>& name, Call call) {
    if (!name) return false;
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(what) + " " + *name);
    return fail_ == call;
  }

  const fs::path watched_;
  const std::optional<Call> fail_;
  const int error_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

const std::string kTemporary = "apps.json.tmp-" + std::to_string(::getpid());

TEST(DurableReplacement, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  test_support::TempFolder temp;
  test_support::write_file(temp.path() / "apps.json", "old");
  RecordingSystem recorder(temp.path(), std::nullopt, 0);
  disk::ScopedSystem seam(recorder);

  auto written = persistence::atomic_write_json(temp.path() / "apps.json", std::vector<std::string>{"new"});
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{
                                   "write " + kTemporary,
                                   "flush " + kTemporary,
                                   "close " + kTemporary,
                                   "rename " + kTemporary + " -> apps.json",
                                   "flush folder .",
                               }));
}

TEST(DurableReplacement, FailedStepIsReportedWithTheOperatingSystemTextAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    Call fail;
    int error;
    std::string expected_text;
    std::string expected_content;  // the target afterwards
  };
  const std::vector<Case> cases = {
      {"write on a full disk", Call::FileWrite, ENOSPC, "io error: No space left on device (os error 28)", "old"},
      {"file flush", Call::FileFlush, EIO, "io error: Input/output error (os error 5)", "old"},
      {"file close (a delayed write error)", Call::FileClose, ENOSPC, "io error: No space left on device (os error 28)",
       "old"},
      {"rename", Call::Rename, EIO, "io error: Input/output error (os error 5)", "old"},
      {"folder flush after the rename", Call::FolderFlush, EIO, "io error: Input/output error (os error 5)",
       "[\n  \"new\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder temp;
    test_support::write_file(temp.path() / "apps.json", "old");
    std::optional<persistence::Result<void>> written;
    {
      RecordingSystem recorder(temp.path(), c.fail, c.error);
      disk::ScopedSystem seam(recorder);
      written = persistence::atomic_write_json(temp.path() / "apps.json", std::vector<std::string>{"new"});
    }
    ASSERT_FALSE(written->has_value());
    EXPECT_EQ(written->error().kind(), persistence::Error::Kind::Io);
    EXPECT_EQ(written->error().to_string(), c.expected_text);
    EXPECT_EQ(test_support::read_file(temp.path() / "apps.json"), c.expected_content);
    EXPECT_FALSE(fs::exists(temp.path() / kTemporary)) << "the temporary file is left behind";
  }
}

// Kills the process at one step of a replacement.
class CrashingSystem : public disk::System {
 public:
  explicit CrashingSystem(disk::Step at) : at_(at) {}
  void reached(disk::Step step, const fs::path&) override {
    if (step == at_) ::kill(::getpid(), SIGKILL);
  }

 private:
  disk::Step at_;
};

TEST(DurableReplacement, ACrashBetweenTwoStepsLeavesTheOldOrTheNewFileWhole) {
  struct Case {
    const char* name;
    disk::Step step;
    std::string expected_content;
  };
  const std::vector<Case> cases = {
      {"before the rename", disk::Step::Written, "old"},
      {"after the rename", disk::Step::Renamed, "[\n  \"new\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder temp;
    const fs::path target = temp.path() / "apps.json";
    test_support::write_file(target, "old");
    auto ended = test_support::run_in_child([] { return true; },
                                            [&] {
                                              CrashingSystem crash(c.step);
                                              disk::ScopedSystem seam(crash);
                                              (void)persistence::atomic_write_json(target, std::vector<std::string>{"new"});
                                              return std::string("the write went past the step");
                                            });
    ASSERT_FALSE(ended.has_value()) << *ended;
    EXPECT_EQ(ended.error().kind, test_support::ChildFailure::Kind::Ended);
    EXPECT_EQ(test_support::read_file(target), c.expected_content);

    // The next write of this process replaces whatever the crashed one left.
    auto written = persistence::atomic_write_json(target, std::vector<std::string>{"after"});
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(test_support::read_file(target), "[\n  \"after\"\n]");
  }
}

}  // namespace
