// Child processes for tests: started with an explicit environment, output captured to
// files, waited for with a limit, killed when the test ends.
//
// Nothing a test starts may outlive it: the destructor kills the child's process group and,
// by process id, every descendant it had (some programs move their children to a group of
// their own), and a child is killed by the kernel if the test process dies first (a crash,
// or the runner's time limit), so no server is left behind holding a display.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"

namespace test_support {

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env_set;   // added or replaced
    std::vector<std::string> env_unset;           // removed from the inherited environment
    std::filesystem::path stdout_path;            // empty: inherit
    std::filesystem::path stderr_path;            // empty: inherit
    std::vector<int> pass_fds = {};               // left open in the child under the same numbers
  };

  // Throws when the program cannot be started (not found, not executable). Must be called on
  // a thread that outlives the child: the kernel kills the child when that thread ends.
  explicit Process(const Options& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills the process group and every descendant if still running

  int pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status (or 128 + signal) once it has ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  void kill_group(int signal);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// The text of /proc/<pid>/<name>; empty (or cut short) once the process has gone.
std::string proc_file(int pid, const char* name);
// The processes that `pid` started and that are still its children.
std::vector<int> children_of(int pid);
// Children, grandchildren and so on of `pid`, each parent before its children.
std::vector<int> descendants_of(int pid);
// The program a process runs (the target of /proc/<pid>/exe); empty once it has gone.
std::filesystem::path executable_of(int pid);
// The process's argument vector, NUL-separated as the kernel keeps it.
std::string command_line_of(int pid);

// Polls `condition` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    struct timespec ts {0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
  return condition();
}

// Runs a command to completion and returns its standard output (nothing on failure).
std::optional<std::string> capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set = {});

// A private temporary folder, removed with its contents when the value goes.
using TempDir = TempFolder;

}  // namespace test_support
