/*
 * Runs a job in a forked child and brings back its text through a pipe, with the child's exit code
 * telling the parent whether that text is the job's result or an exception message, or that
 * preparing failed. The parent reads the pipe to end of file, then waits, then maps the wait
 * status to the text or a ChildFailure. The mount and user helpers change the calling process and
 * are meant to run inside `prepare`.
 */
#include "child_job.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace test_support {

namespace {

// How the child tells the parent what became of it.
constexpr int kHandedBack = 0;
// Exit codes run_in_child recognises; any other code, or death by a signal, becomes Kind::Ended.
constexpr int kNotPrepared = 2;
constexpr int kCouldNotHandBack = 4;
constexpr int kThrew = 5;

// Loops over partial writes and retries on EINTR; an error or a zero-byte write gives false.
bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Reads until end of file or an error and returns whatever arrived.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// _exit ends the child without running the at-exit handlers or static destructors it inherited
// from the parent.
[[noreturn]] void be_the_child(int out, const std::function<bool()>& prepare, const std::function<std::string()>& job) {
  if (!prepare()) ::_exit(kNotPrepared);
  int code = kHandedBack;
  std::string text;
  try {
    text = job();
  } catch (const std::exception& failure) {
    text = failure.what();
    code = kThrew;
  }
  ::_exit(write_all(out, text) ? code : kCouldNotHandBack);
}

// Retries waitpid when a signal interrupts it.
int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string ChildFailure::message() const {
  switch (kind) {
    case Kind::NotPrepared:
      return "the child could not be prepared";
    case Kind::Threw:
      return "exception: " + detail;
    case Kind::Ended:
      break;
  }
  return "child failed with status " + std::to_string(status);
}

std::expected<std::string, ChildFailure> run_in_child(const std::function<bool()>& prepare,
                                                      const std::function<std::string()>& job) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::unexpected(ChildFailure{ChildFailure::Kind::Ended, -1, "pipe failed"});
  const pid_t child = ::fork();
  // The child closes the read end; be_the_child never returns.
  if (child == 0) {
    ::close(pipe_fds[0]);
    be_the_child(pipe_fds[1], prepare, job);
  }
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(ChildFailure{ChildFailure::Kind::Ended, -1, "fork failed"});
  }
  // Reading before waiting matters: a child writing more than the pipe holds blocks until the
  // parent reads, so waiting first could hang both.
  std::string text = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  const int status = wait_for(child);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kHandedBack) return text;
  if (code == kNotPrepared) return std::unexpected(ChildFailure{ChildFailure::Kind::NotPrepared, status, ""});
  if (code == kThrew) return std::unexpected(ChildFailure{ChildFailure::Kind::Threw, status, std::move(text)});
  // This covers kCouldNotHandBack and unknown codes, with whatever partial text arrived.
  return std::unexpected(ChildFailure{ChildFailure::Kind::Ended, status, std::move(text)});
}

// "a\nb" gives {"a", "b"}, "a\n" gives {"a"}, and "\n\n" gives {"", ""}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool enter_own_mount_table() {
  // Making every mount private recursively stops later mounts from propagating back to the
  // parent's table.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bind_read_only(const std::filesystem::path& folder) {
  // The first bind mount ignores MS_RDONLY, so read-only takes the second remount.
  return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool mount_small_tmpfs(const std::filesystem::path& folder) {
  std::error_code ignored;
  // A failure to make the folder is ignored here and shows up as the mount failing.
  std::filesystem::create_directories(folder, ignored);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") == 0;
}

bool drop_to_unprivileged() {
  if (::geteuid() != 0) return true;
  // The group goes first: after setuid the process can no longer change its group.
  return ::setgid(kUnprivilegedId) == 0 && ::setuid(kUnprivilegedId) == 0;
}

}  // namespace test_support
