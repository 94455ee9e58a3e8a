#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

std::vector<std::string> build_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset) {
  std::set<std::string> removed(unset.begin(), unset.end());
  for (const auto& [key, value] : set) removed.insert(key);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos && removed.count(text.substr(0, eq))) continue;
    env.push_back(std::move(text));
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The program's path as the shell would find it through this process's PATH; the child
// cannot search itself, as it may only make async-signal-safe calls between fork and exec.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    auto dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return name;
}

// The parent process id from /proc/<pid>/stat (the field after the command name, which may
// itself hold spaces and parentheses); nothing once the process has gone.
std::optional<int> parent_of(int pid) {
  const std::string stat = proc_file(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  // ") S 1234 ..." : state, then the parent.
  return std::atoi(stat.c_str() + close + 4);
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfd_send_signal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

// Every process's children, from one pass over /proc.
std::multimap<int, int> children_by_parent() {
  std::multimap<int, int> children;
  std::error_code error;
  // Stepped with an error code: the listing changes while it is read.
  for (std::filesystem::directory_iterator at("/proc", error), end; !error && at != end; at.increment(error)) {
    const auto name = at->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
  }
  return children;
}

}  // namespace

std::string proc_file(int pid, const char* name) {
  // Plain reads: a process may end while its file is read, and the read then fails with
  // ESRCH, which a stream would turn into an exception.
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

std::vector<int> children_of(int pid) {
  std::vector<int> children;
  auto all = children_by_parent();
  for (auto [at, end] = all.equal_range(pid); at != end; ++at) children.push_back(at->second);
  return children;
}

std::vector<int> descendants_of(int pid) {
  const auto all = children_by_parent();
  std::vector<int> found;
  std::vector<int> pending{pid};
  while (!pending.empty()) {
    const int parent = pending.back();
    pending.pop_back();
    for (auto [at, end] = all.equal_range(parent); at != end; ++at) {
      found.push_back(at->second);
      pending.push_back(at->second);
    }
  }
  return found;
}

std::filesystem::path executable_of(int pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::filesystem::path() : target;
}

std::string command_line_of(int pid) { return proc_file(pid, "cmdline"); }

Process::Process(const Options& options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  auto argv_texts = options.argv;
  auto env_texts = build_environment(options.env_set, options.env_unset);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  const std::string program = find_program(argv_texts[0]);
  const char* out_path = options.stdout_path.empty() ? nullptr : options.stdout_path.c_str();
  const char* err_path = options.stderr_path.empty() ? nullptr : options.stderr_path.c_str();

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
    auto redirect = [&](const char* path, int target) {
      if (!path) return true;
      int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      return fd >= 0 && ::dup2(fd, target) == target;
    };
    bool ready = redirect(out_path, 1) && redirect(err_path, 2);
    for (int fd : options.pass_fds) ready = ready && ::fcntl(fd, F_SETFD, 0) == 0;
    if (ready) ::execve(program.c_str(), argv.data(), envp.data());
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof child_error) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    throw std::runtime_error("cannot start " + argv_texts[0] + ": " + std::strerror(child_error));
  }
  pid_ = pid;
}

Process::~Process() {
  if (pid_ <= 0) return;
  // Descendants are found while their parents still live (an orphan is re-parented and can
  // no longer be told apart), and held by pidfd so that a number reused after they end is
  // never signalled.
  std::vector<int> pidfds;
  for (int pid : status_ ? std::vector<int>{} : descendants_of(pid_)) {
    if (int fd = pidfd_open(pid); fd >= 0) pidfds.push_back(fd);
  }
  // The group outlives its leader while any member is left, so it is signalled even when
  // the child itself has already ended.
  ::kill(-pid_, SIGKILL);
  for (int fd : pidfds) {
    pidfd_send_signal(fd, SIGKILL);
    ::close(fd);
  }
  wait_for(std::chrono::seconds(5));
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    struct timespec ts {0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
}

void Process::kill_group(int signal) {
  if (pid_ > 0 && !status_) ::kill(-pid_, signal);
}

std::optional<std::string> capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set) {
  TempDir dir;
  auto out = dir.path() / "stdout";
  Process process({argv, env_set, {}, out, dir.path() / "stderr"});
  auto status = process.wait_for(std::chrono::seconds(30));
  if (!status || *status != 0) return std::nullopt;
  return read_file(out);
}

}  // namespace test_support
