// A folder that entries are written into without ever following a symbolic link, so that no
// entry can land outside it whatever links earlier entries created.
#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "folder_chain.hpp"

namespace unpack::detail {

// Splits an entry path or link target into `components`, views of `text`. Refuses a root, a
// ".." component and a backslash; `what` names the text in the error ("path", "hard link
// target").
std::expected<void, std::string> split_relative(std::string_view text, std::string_view what, Components& components);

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

  // Applies the folders' modes and times, each folder's before those of the folders above it
  // (a folder made read-only early would refuse its own entries, and every entry written
  // changes its folder's time), after checking once more that every link created leads to a
  // place inside the folder: a later entry can change where an earlier link leads.
  std::expected<void, std::string> finish();

 private:
  explicit ConfinedTree(Fd root) : chain_(std::move(root)) {}
  // The folder holding the entry's last component, entered on the chain; missing folders on
  // the way are created when `create` is set. Never passes through a symbolic link.
  std::expected<int, std::string> enter_parent(const Components& path, bool create);
  // Makes room for a new entry of the name: removes a file or link there. A folder there is
  // kept when `keep_folder` is set (the caller wants one) and refused otherwise.
  std::expected<bool, std::string> clear_slot(int parent, std::string_view name, bool keep_folder) const;
  // Fails when following the link `name` in the folder `parent`, `depth` folders below the
  // root, would leave the folder, or takes too many steps; the text follows the link's name.
  std::expected<void, std::string> check_link_stays_inside(int parent, std::size_t depth, std::string_view name) const;

  // Per folder and per link, its folder's index and a name: nothing that grows with depth.
  struct PendingFolder {
    FolderChain::Index folder;
    mode_t mode;
    ModTime mtime;
  };
  struct Link {
    FolderChain::Index folder;
    std::string name;
  };
  FolderChain chain_;
  std::vector<PendingFolder> folders_;
  std::vector<Link> links_;
};

}  // namespace unpack::detail
