// Jobs run in a forked child process that was first prepared in a way this process must not
// be: a mount table of its own with read-only or small folders in it, or the privileges of an
// ordinary user. Whatever the child changes of its own process goes away with it; the job's
// text comes back through a pipe, and the checks run in the parent.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// The user and group of the unprivileged user (nobody) that a root test drops to.
inline constexpr uid_t kUnprivilegedId = 65534;

// Why a child job gave no text.
struct ChildFailure {
  enum class Kind {
    NotPrepared,  // `prepare` said no: this system does not allow it; the caller skips
    Threw,        // the job threw; `detail` is what it said
    Ended,        // the child ended otherwise than by handing its text back
  };
  Kind kind;
  int status = 0;  // the child's wait status
  std::string detail;

  std::string message() const;
};

// Forks; in the child runs `prepare`, then `job` if it succeeded, and hands the job's text
// back. The parent waits for the child and returns that text.
std::expected<std::string, ChildFailure> run_in_child(const std::function<bool()>& prepare,
                                                      const std::function<std::string()>& job);

// The lines of a text a job handed back, each without its "\n"; a last piece with no "\n"
// after it counts as a line too.
std::vector<std::string> lines_of(const std::string& text);

// Preparations, each for the child only.

// A mount table of the child's own that shares nothing back, so that its mounts vanish with it.
bool enter_own_mount_table();
// `folder` bind-mounted read-only over itself (within the child's own mount table).
bool bind_read_only(const std::filesystem::path& folder);
// A 4 MiB tmpfs mounted at `folder`, which is made first (within the child's own mount table).
bool mount_small_tmpfs(const std::filesystem::path& folder);
// Gives up root for the unprivileged user so that file permissions hold; nothing to do when
// this process is not root.
bool drop_to_unprivileged();

}  // namespace test_support
