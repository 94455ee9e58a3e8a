// A folder that entries are written into without ever following a symbolic link, so that no
// entry can land outside it whatever links earlier entries created.
#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace unpack::detail {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A path inside the folder as its plain components (no ".", "..", or empty ones); empty for
// the folder itself.
using Components = std::vector<std::string>;

// Splits an entry path or link target. Refuses a root, a ".." component and a backslash;
// `what` names the text in the error ("path", "hard link target").
std::expected<Components, std::string> split_relative(std::string_view text, std::string_view what);

// An optional modification time (seconds and nanoseconds since the epoch).
struct ModTime {
  bool set = false;
  std::time_t seconds = 0;
  long nanoseconds = 0;
};

class ConfinedTree {
 public:
  // Opens the folder; the error is the system's text.
  static std::expected<ConfinedTree, std::string> open(const std::string& folder);

  // Each takes the entry's components (not empty) and fails with a text naming the problem.
  std::expected<void, std::string> make_folder(const Components& path, mode_t mode, ModTime mtime);
  // A new regular file opened for writing, after removing a file or link of the same name.
  std::expected<Fd, std::string> make_file(const Components& path);
  std::expected<void, std::string> make_symlink(const Components& path, std::string_view target, ModTime mtime);
  std::expected<void, std::string> make_hard_link(const Components& path, const Components& target);

  // Applies the folders' modes and times, deepest first (a folder made read-only early would
  // refuse its own entries, and every entry written changes its folder's time), after checking
  // once more that every link created leads to a place inside the folder: a later entry can
  // change where an earlier link leads.
  std::expected<void, std::string> finish();

 private:
  explicit ConfinedTree(Fd root) noexcept : root_(std::move(root)) {}
  // The folder holding the entry's last component; missing folders on the way are created
  // when `create` is set. Never passes through a symbolic link.
  std::expected<Fd, std::string> open_parent(const Components& path, bool create) const;
  // Makes room for a new entry of the name: removes a file or link there. A folder there is
  // kept when `keep_folder` is set (the caller wants one) and refused otherwise.
  std::expected<bool, std::string> clear_slot(int parent, const std::string& name, bool keep_folder) const;
  // Fails when following the link at `path` would leave the folder, or takes too many steps;
  // the text follows the link's name.
  std::expected<void, std::string> check_link_stays_inside(const Components& path) const;

  struct PendingFolder {
    Components path;
    mode_t mode;
    ModTime mtime;
  };
  Fd root_;
  std::vector<PendingFolder> folders_;
  std::vector<Components> links_;
};

}  // namespace unpack::detail
