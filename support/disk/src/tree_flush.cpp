// Making a new tree durable before it is swapped into place.
//
// Where the file system acts on syncfs, one syncfs does it. A FUSE file system hands syncfs's
// dirty pages to its daemon but never asks the daemon to make them durable, while each file's
// or folder's fsync reaches the daemon; there every file and folder is flushed on its own,
// the files of a folder several at a time. That walk keeps its place in a list on the heap
// and holds one folder open at a time, climbing back through "..", so a tree of any depth is
// flushed with few descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "disk/disk.hpp"
#include "disk/tree_swap.hpp"
#include "folders.hpp"

namespace disk::tree_swap {
namespace {

using folders::Descriptor;
using folders::Identity;
using folders::names_in;

std::error_code system_code(int number) { return {number, std::generic_category()}; }

int flush_file_system(int fd) {
  int failure = 0;
  do {
    failure = system().flush_file_system(fd);
  } while (failure == EINTR);
  return failure;
}

std::expected<Identity, int> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return Identity{info.st_dev, info.st_ino};
}

// How many files of one folder are flushed at once. A flush spends most of its time waiting
// for the storage, and a FUSE daemon serves several requests at a time: over bindfs on ext4,
// eight at a time took between half and four fifths of the time of one after another.
constexpr std::size_t kFlushesAtOnce = 8;

// Flushes the file `name` of the open folder. One this user may not open (mode 000) cannot be
// flushed on its own: the file system's flush is all there is for it.
int flush_named_file(int folder, const std::string& name) {
  const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return errno == EACCES ? flush_file_system(folder) : errno;
  return flush_file(file.get());
}

// Flushes the files of the open folder, up to kFlushesAtOnce at a time; the first failure.
int flush_files(int folder, const std::vector<std::string>& names) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> first_failure{0};
  auto flush_some = [&] {
    for (std::size_t i = next++; i < names.size() && first_failure.load() == 0; i = next++) {
      int none = 0;
      if (const int failure = flush_named_file(folder, names[i]); failure != 0)
        first_failure.compare_exchange_strong(none, failure);
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(kFlushesAtOnce, names.size()) - (names.empty() ? 0 : 1);
    try {
      while (helpers.size() < wanted) helpers.emplace_back(flush_some);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are, and this one, do it all.
    }
    flush_some();
  }  // the helpers are joined here
  return first_failure.load();
}

// What a folder holds that the walk flushes: its folders and its files. A link, or anything
// else that is not a file, lives in its folder's entries alone.
struct Contents {
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

std::expected<Contents, int> contents_of(int folder) {
  auto names = names_in(folder);
  if (!names) return std::unexpected(names.error());
  Contents contents;
  for (std::string& name : *names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) contents.folders.push_back(std::move(name));
    else if (S_ISREG(info.st_mode)) contents.files.push_back(std::move(name));
  }
  return contents;
}

// A folder the walk has entered, its files flushed: the folders it held when the walk came in
// and how far the walk has got through them.
struct Level {
  Identity identity;
  std::vector<std::string> folders;
  std::size_t next = 0;
};

// One flush of a tree, each file and folder with its own fsync, what is inside a folder
// before the folder. Stops at the first failure.
class EntryByEntry {
 public:
  explicit EntryByEntry(int root) : root_(root) {}

  int run() {
    if (const int failure = enter(::openat(root_, ".", kFolderFlags)); failure != 0) return failure;
    for (;;) {
      Level& level = levels_.back();
      if (level.next < level.folders.size()) {
        const std::string name = std::move(level.folders[level.next++]);
        const int failure = enter(::openat(current_.get(), name.c_str(), kFolderFlags));
        if (failure != 0) return failure;
        continue;
      }
      // Everything inside is flushed: now the folder's own entries.
      if (const int failure = flush_file(current_.get()); failure != 0) return failure;
      if (levels_.size() == 1) return 0;
      if (const int failure = climb(); failure != 0) return failure;
    }
  }

 private:
  static constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

  // Flushes the files of the folder just opened (`fd`, or -1 with errno) and makes it the one
  // being walked. A folder this user may not open is left to the file system's flush.
  int enter(int fd) {
    if (fd < 0) return errno == EACCES && !levels_.empty() ? flush_file_system(current_.get()) : errno;
    Descriptor folder(fd);
    auto identity = identity_of(folder.get());
    if (!identity) return identity.error();
    auto contents = contents_of(folder.get());
    if (!contents) return contents.error();
    if (const int failure = flush_files(folder.get(), contents->files); failure != 0) return failure;
    levels_.push_back(Level{*identity, std::move(contents->folders)});
    current_ = std::move(folder);
    return 0;
  }

  // Back to the folder the walk came down from, which must still be the parent.
  int climb() {
    Descriptor parent(::openat(current_.get(), "..", kFolderFlags));
    if (parent.get() < 0) return errno;
    auto identity = identity_of(parent.get());
    if (!identity) return identity.error();
    levels_.pop_back();
    if (*identity != levels_.back().identity) return EBUSY;  // moved elsewhere meanwhile
    current_ = std::move(parent);
    return 0;
  }

  int root_;
  std::vector<Level> levels_;  // from the root down to the folder being flushed
  Descriptor current_;
};

}  // namespace

std::expected<TreeFlush, std::error_code> TreeFlush::open(const std::filesystem::path& root) {
  auto fd = system().open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(system_code(fd.error()));
  return TreeFlush(*fd);
}

TreeFlush::TreeFlush(TreeFlush&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TreeFlush& TreeFlush::operator=(TreeFlush&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TreeFlush::~TreeFlush() {
  if (fd_ >= 0) ::close(fd_);  // read-only: nothing is left to report at close
}

std::error_code TreeFlush::flush() const {
  const auto fuse = on_fuse(fd_);
  if (!fuse) return system_code(fuse.error());
  const int failure = *fuse ? EntryByEntry(fd_).run() : flush_file_system(fd_);
  if (failure != 0) return system_code(failure);
  return {};
}

std::error_code flush_tree(const std::filesystem::path& root) {
  auto flush = TreeFlush::open(root);
  if (!flush) return flush.error();
  return flush->flush();
}

}  // namespace disk::tree_swap
