// Stands in for a new build renamed over the hub's executable: when run, it writes what it
// was started with next to itself ("<argv[0]>.marker") as JSON: its arguments, its open
// descriptors, its blocked signals and the signals it ignores.
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

nlohmann::json open_descriptors() {
  nlohmann::json fds = nlohmann::json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

nlohmann::json blocked_signals() {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  nlohmann::json blocked = nlohmann::json::array();
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&mask, signal) == 1) blocked.push_back(signal);
  return blocked;
}

nlohmann::json ignored_signals() {
  nlohmann::json ignored = nlohmann::json::array();
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) ignored.push_back(signal);
  }
  return ignored;
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json report = {{"args", nlohmann::json::array()},
                           {"fds", open_descriptors()},
                           {"blocked", blocked_signals()},
                           {"ignored", ignored_signals()}};
  for (int i = 0; i < argc; ++i) report["args"].push_back(argv[i]);
  std::ofstream(std::string(argv[0]) + ".marker") << report.dump();
  return 0;
}
