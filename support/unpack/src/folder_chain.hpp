// The folders an unpack walks through, kept so that neither memory nor work per entry grows
// with how deep the entry lies: each folder is known by its parent and its own name, and
// the folders from the root to the one entered last stay open, so that the next entry is
// reached from the deepest folder it shares with the last one.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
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

// How many folder descriptors one unpack may hold open: at most 64, fewer when the process's
// limit on open files (its soft RLIMIT_NOFILE) leaves less room beside the descriptors it has
// open already; never fewer than a handful, without which no chain can be walked at all.
// Read anew for each unpack, as the limit may change.
std::size_t most_open_folders();

// A path inside the folder as its plain components (no ".", "..", or empty ones); empty for
// the folder itself. The components are views of the text they were split from.
using Components = std::vector<std::string_view>;

// The first `count` components joined with "/", for texts.
std::string join(const Components& components, std::size_t count);

class FolderChain {
 public:
  // A folder entered during the unpack, known by what the file system calls it (device and
  // inode), so that two names of one folder (on a file system that ignores case, say) are
  // one folder here too. The root is 0, and a folder's parent always has a smaller index
  // than the folder itself.
  using Index = std::size_t;
  static constexpr Index kRoot = 0;

  // Keeps at most `most_open` descriptors open (most_open_folders()), the root's included.
  FolderChain(Fd root, std::size_t most_open);

  // Enters the folder of the path's first `count` components, starting from the deepest
  // folder that path shares with the chain; missing folders on the way are created when
  // `create` is set. Never passes through a symbolic link. Gives the folder's descriptor,
  // which stays the chain's and is good until the chain next moves.
  std::expected<int, std::string> enter(const Components& path, std::size_t count, bool create);
  // Enters a folder entered before, by its index.
  std::expected<int, std::string> enter(Index folder);

  // The folder entered last.
  Index current() const noexcept { return levels_.back().folder; }
  // The index of the folder of that name in the folder entered last, known from now on; the
  // caller has made sure that such a folder is there. The error is the system's text.
  std::expected<Index, std::string> child_of_current(std::string_view name);
  // How many folders below the root it lies.
  std::size_t depth(Index folder) const noexcept { return folders_[folder].depth; }
  // Its path from the root, then `name`, joined with "/", for texts.
  std::string path_of(Index folder, std::string_view name) const;
  // Its own path from the root, "." for the root, for texts.
  std::string path_of(Index folder) const;
  // How many folders are known: their indices run from kRoot to one less.
  std::size_t count() const noexcept { return folders_.size(); }

 private:
  struct Folder {
    Index parent;
    std::size_t depth;
    std::string name;
  };
  struct Identity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& identity) const noexcept;
  };
  struct Level {
    Index folder;
    Fd fd;  // closed on most levels far above the deepest one
  };

  // The folder of that name in `parent`, whose status the caller took, known from now on.
  Index known_child(Index parent, std::string_view name, const struct stat& status);
  // Leaves every level below the first `count`.
  void keep_levels(std::size_t count);
  // Opens the deepest level again when it was closed, from the deepest open one above it.
  std::expected<void, std::string> reopen_deepest();
  void push(Index folder, Fd fd);
  // Bounds the open descriptors: closes one level when too many are open, so that the
  // farther a level lies above the deepest one, the farther apart its open neighbours are,
  // and climbing back up a chain of any depth reopens a small multiple of what it climbs.
  void close_some();

  std::size_t most_open_;
  std::vector<Folder> folders_;
  std::unordered_map<Identity, Index, IdentityHash> known_;
  std::vector<Level> levels_;        // the root first
  std::vector<std::size_t> open_;    // the levels holding a descriptor, shallowest first
};

}  // namespace unpack::detail
