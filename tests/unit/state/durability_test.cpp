// The order of the flushes around the atomic replacement, and what a failed flush or close
// reports. A healthy disk does not fail fsync or close on demand, so this program replaces
// fsync, close and rename for the whole process: each records what it was called on and,
// when a test asks, fails the chosen call with an error number after doing the real work
// (a close that fails has still released the descriptor, as Linux does).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;

// Which call to fail.
enum class Call { FileFlush, FileClose, FolderFlush };

// What the replaced calls see. Only paths below `watched` are recorded or failed.
struct Recorder {
  std::mutex mutex;
  std::optional<fs::path> watched;
  std::optional<Call> fail;
  int error = EIO;
  std::vector<std::string> events;
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

std::optional<fs::path> path_of(int fd) {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) return std::nullopt;
  return path;
}

bool is_folder(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// The path relative to the watched folder, when it lies below it.
std::optional<std::string> watched_name(const std::optional<fs::path>& path) {
  auto& r = recorder();
  if (!r.watched || !path) return std::nullopt;
  const auto relative = path->lexically_relative(*r.watched);
  if (relative.empty() || relative.native().starts_with("..")) return std::nullopt;
  return relative.native();
}

// Records the call; true when it is the one to fail.
bool record(std::string_view what, const std::string& name, std::optional<Call> call) {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  r.events.push_back(std::string(what) + " " + name);
  return call && r.fail == call;
}

template <class Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Watches a folder for the life of the object, failing the given call.
class Watch {
 public:
  explicit Watch(const fs::path& folder, std::optional<Call> fail = std::nullopt) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.watched = fs::canonical(folder);
    r.fail = fail;
    r.events.clear();
  }
  ~Watch() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.watched.reset();
    r.fail.reset();
  }
  std::vector<std::string> events() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    return r.events;
  }
};

}  // namespace

extern "C" int fsync(int fd) {
  static auto* real_fsync = real<int(int)>("fsync");
  const int result = real_fsync(fd);
  if (const auto name = watched_name(path_of(fd))) {
    const bool folder = is_folder(fd);
    if (record(folder ? "flush folder" : "flush", *name, folder ? Call::FolderFlush : Call::FileFlush)) {
      errno = recorder().error;
      return -1;
    }
  }
  return result;
}

extern "C" int close(int fd) {
  static auto* real_close = real<int(int)>("close");
  const auto name = watched_name(path_of(fd));
  const bool folder = name && is_folder(fd);
  const int result = real_close(fd);
  if (name && record("close", *name, folder ? std::nullopt : std::optional(Call::FileClose))) {
    errno = recorder().error;
    return -1;
  }
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static auto* real_rename = real<int(const char*, const char*)>("rename");
  const int result = real_rename(from, to);
  // After the real rename the target's folder is canonical already; the source is gone.
  const auto from_name = watched_name(fs::weakly_canonical(fs::path(from)));
  const auto to_name = watched_name(fs::weakly_canonical(fs::path(to)));
  if (from_name && to_name) record("rename", *from_name + " -> " + *to_name, std::nullopt);
  return result;
}

namespace {

const std::string kTemporary = "apps.json.tmp-" + std::to_string(::getpid());

TEST(DurableReplacement, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  test_support::TempFolder temp;
  test_support::write_file(temp.path() / "apps.json", "old");
  Watch watch(temp.path());

  auto written = persistence::atomic_write_json(temp.path() / "apps.json", std::vector<std::string>{"new"});
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(watch.events(), (std::vector<std::string>{
                                "flush " + kTemporary,
                                "close " + kTemporary,
                                "rename " + kTemporary + " -> apps.json",
                                "flush folder .",
                                "close .",
                            }));
}

TEST(DurableReplacement, FailedFlushOrCloseIsReportedWithTheOperatingSystemText) {
  struct Case {
    const char* name;
    Call fail;
    int error;
    std::string expected_text;
    std::string expected_content;  // the target afterwards
  };
  const std::vector<Case> cases = {
      {"file flush", Call::FileFlush, EIO, "io error: Input/output error (os error 5)", "old"},
      {"file close (a delayed write error)", Call::FileClose, ENOSPC, "io error: No space left on device (os error 28)",
       "old"},
      {"folder flush after the rename", Call::FolderFlush, EIO, "io error: Input/output error (os error 5)",
       "[\n  \"new\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder temp;
    test_support::write_file(temp.path() / "apps.json", "old");
    recorder().error = c.error;
    std::optional<persistence::Result<void>> written;
    {
      Watch watch(temp.path(), c.fail);
      written = persistence::atomic_write_json(temp.path() / "apps.json", std::vector<std::string>{"new"});
    }
    ASSERT_FALSE(written->has_value());
    EXPECT_EQ(written->error().kind(), persistence::Error::Kind::Io);
    EXPECT_EQ(written->error().to_string(), c.expected_text);
    EXPECT_EQ(test_support::read_file(temp.path() / "apps.json"), c.expected_content);
    EXPECT_FALSE(fs::exists(temp.path() / kTemporary)) << "the temporary file is left behind";
  }
}

}  // namespace
