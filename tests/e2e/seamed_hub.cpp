// The test-only hub for the start-up tests: the real hub with the file layer's calls
// (disk::System) standing in for a file system the test names in the environment.
// - TRVN_TEST_NFS_LOCKS=1: flock follows NFS's rule (an exclusive lock only on a descriptor
//   open for writing).
// - TRVN_TEST_HOLD_REMOVALS=<folder>: every removal inside a bundle's hidden removal name
//   waits until <folder>/release exists, the first one after writing <folder>/held, as on a
//   network file system whose server has gone away.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "disk/system.hpp"
#include "lib/run.hpp"
#include "refusing_system.hpp"

namespace {

namespace fs = std::filesystem;

std::string path_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

class SeamedCalls : public test_support::NfsLocks {
 public:
  SeamedCalls(bool nfs_locks, fs::path hold) : nfs_locks_(nfs_locks), hold_(std::move(hold)) {}

  int flock(int fd, int operation) override {
    return nfs_locks_ ? test_support::NfsLocks::flock(fd, operation) : System::flock(fd, operation);
  }

  int unlink_at(int folder, const char* name, int flags) override {
    if (!hold_.empty() && path_of(folder).find(".removing-") != std::string::npos) hold_here();
    return System::unlink_at(folder, name, flags);
  }

 private:
  void hold_here() {
    if (!announced_.exchange(true)) {
      if (std::FILE* file = std::fopen((hold_ / "held").c_str(), "w")) std::fclose(file);
    }
    std::error_code error;
    while (!fs::exists(hold_ / "release", error)) {
      const timespec pause{0, 20'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }

  bool nfs_locks_;
  fs::path hold_;
  std::atomic<bool> announced_{false};
};

}  // namespace

int main() {
  const char* nfs = std::getenv("TRVN_TEST_NFS_LOCKS");
  const char* hold = std::getenv("TRVN_TEST_HOLD_REMOVALS");
  SeamedCalls calls(nfs != nullptr && std::string(nfs) == "1", hold != nullptr ? fs::path(hold) : fs::path());
  // Put in place before the hub starts any thread, and kept for the life of the process.
  disk::ScopedSystem scoped(calls);
  framework::Error error = tervalune_solmere_hub::run();
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}
