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

// The times an entry is given, when it is given any: both are always set together, since
// some file systems (exfat-fuse) ignore a call that leaves one of them as it is.
struct Times {
  bool set = false;
  timespec access{};
  timespec modification{};
};

// Sets both times of `name` in the open folder `folder`, never following a link, or of
// `folder` itself when `name` is null; nothing when none are given. 0 or the errno value.
int set_times(int folder, const char* name, const Times& times);

class ConfinedTree {
 public:
  // Opens the folder; the error is the system's text. How many of the folders on the way
  // to an entry stay open is bounded by what the process may still open now.
  static std::expected<ConfinedTree, std::string> open(const std::string& folder);

  // Whether each file and folder is flushed to the storage device on its own as it is
  // finished: on a FUSE file system, whose daemon no flush of the whole file system reaches.
  // A file is flushed by whoever wrote it (flush_file_if_needed), through its own descriptor,
  // so that one its owner may not read needs no opening again.
  bool flushes_each() const noexcept { return flushes_each_; }
  // Flushes the written file when flushes_each(); the error names the operation.
  std::expected<void, std::string> flush_file_if_needed(int fd) const;

  // Each takes the entry's components (not empty) and fails with a text naming the problem.
  std::expected<void, std::string> make_folder(const Components& path, mode_t mode, Times times);
  // A new regular file opened for writing, after removing a file or link of the same name.
  std::expected<Fd, std::string> make_file(const Components& path);
  std::expected<void, std::string> make_symlink(const Components& path, std::string_view target, Times times);
  std::expected<void, std::string> make_hard_link(const Components& path, const Components& target);

  // Applies the folders' modes and times, each folder's before those of the folders above it
  // (a folder made read-only early would refuse its own entries, and every entry written
  // changes its folder's time), after checking once more that every link created leads to a
  // place inside the folder: a later entry can change where an earlier link leads; the
  // links' times come after that check, which reads them. When
  // flushes_each(), every folder the unpack made or went through, the root included, is
  // flushed too, each after everything inside it and through the descriptor its mode was
  // applied with.
  std::expected<void, std::string> finish();

 private:
  ConfinedTree(Fd root, std::size_t most_open, bool flushes_each)
      : chain_(std::move(root), most_open), flushes_each_(flushes_each) {}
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
    Times times;
  };
  // Gives the open folder the mode and times an entry asked for.
  static std::expected<void, std::string> apply(int fd, const PendingFolder& folder);
  // The modes and times of the folders that asked for them, from the deepest up.
  std::expected<void, std::string> settle_pending_folders();
  // The same, and every folder the unpack made or went through flushed after them.
  std::expected<void, std::string> settle_and_flush_every_folder();
  struct Link {
    FolderChain::Index folder;
    std::string name;
    Times times;
  };
  // The descriptor of the link's folder, entered on the chain, or -1 when a later entry has
  // put something else than a link at its name.
  std::expected<int, std::string> enter_folder_of_link(const Link& link);
  FolderChain chain_;
  bool flushes_each_;
  std::vector<PendingFolder> folders_;
  std::vector<Link> links_;
};

}  // namespace unpack::detail
