// Removing a tree whose folders may have been made read-only: by the archive it was
// unpacked from, or by the application that lives in it.
//
// The walk keeps its place in a list on the heap, not on the stack, and holds a few
// descriptors whatever the depth: only the folder it is emptying is open, and it climbs back
// through "..", checked to be the folder it came down from. So a tree of any depth goes,
// also with a low limit on open files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "disk/disk.hpp"
#include "folders.hpp"

namespace disk {
namespace {

using for_tests::FolderFound;

constexpr mode_t kOwnerAll = S_IRUSR | S_IWUSR | S_IXUSR;

using folders::Descriptor;
using folders::Identity;
using folders::names_in;

// Gives the owner read, write and search permission on the folder that `handle` (an O_PATH
// descriptor) holds. The change goes to that very folder, through the descriptor's entry
// in /proc: a path would be looked up again, and could meanwhile lead somewhere else.
void give_owner_all(int handle) {
  struct stat info {};
  if (::fstat(handle, &info) != 0 || (info.st_mode & kOwnerAll) == kOwnerAll) return;
  const std::string self = "/proc/self/fd/" + std::to_string(handle);
  // Fails for a folder of another owner; the open or the removals below then tell.
  (void)::chmod(self.c_str(), (info.st_mode & 07777) | kOwnerAll);
}

// Opens a folder of the tree for listing and removing, giving its owner read, write and
// search permission first when `seen` (its mode a moment ago) lacks any of them. The name
// is looked up once, never following a link: a link put in the folder's place meanwhile
// fails with ENOTDIR or ELOOP, and nothing outside the tree is changed or opened.
std::expected<Descriptor, int> open_folder(int parent, const char* name, mode_t seen) {
  constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if ((seen & kOwnerAll) == kOwnerAll) {
    Descriptor folder(::openat(parent, name, O_RDONLY | kFlags));
    if (folder.get() < 0) return std::unexpected(errno);
    return folder;
  }
  const Descriptor handle(::openat(parent, name, O_PATH | kFlags));
  if (handle.get() < 0) return std::unexpected(errno);
  give_owner_all(handle.get());
  Descriptor folder(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno);
  return folder;
}

// Removes something other than a folder; a link is removed itself. 0 or the errno value.
int remove_other(int parent, const char* name) {
  const int error = system().unlink_at(parent, name, 0);
  return error == ENOENT ? 0 : error;
}

// Removes an empty folder. 0 or the errno value (ENOENT counts as done).
int remove_empty_folder(int parent, const char* name) {
  const int error = system().unlink_at(parent, name, AT_REMOVEDIR);
  return error == ENOENT ? 0 : error;
}

// A folder the walk has entered: its name in its parent (the whole path for the top), the
// names it held when the walk came in, how far the walk has got through them, and the first
// failure met inside.
struct Level {
  std::string name;
  Identity identity;
  std::vector<std::string> names;
  std::size_t next = 0;
  int first_error = 0;

  void note(int error) {
    if (first_error == 0) first_error = error;
  }
};

// One removal of a tree, from its top folder down.
class TreeRemoval {
 public:
  explicit TreeRemoval(const FolderFound& found) : found_(found) {}

  // Removes the entry `name` of `parent` and, when it is a folder, everything in it.
  // Whatever can be removed is removed; the first failure, or 0.
  int remove(int parent, const char* name) {
    if (const int error = take_on(parent, name); error != 0 || levels_.empty()) return error;
    for (;;) {
      Level& level = levels_.back();
      if (level.next < level.names.size()) {
        const std::size_t depth = levels_.size() - 1;
        const std::string entry = std::move(level.names[level.next++]);
        const int error = take_on(current_.get(), entry.c_str());  // may enter a folder
        levels_[depth].note(error);
        continue;
      }
      // Emptied, as far as it goes: leave the folder and remove it from its parent.
      if (levels_.size() == 1) {
        current_.reset();
        return remove_left_folder(parent, levels_.back());
      }
      if (const int error = climb(); error != 0) return error;
    }
  }

 private:
  // Removes one entry of `parent` when it is no folder; a folder is entered instead, and
  // removed when the walk climbs out of it. 0 or the errno value.
  int take_on(int parent, const char* name) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode)) return remove_other(parent, name);
    if (found_) found_(parent, name);
    const int error = enter(parent, name, info.st_mode);
    if (error == 0) return 0;
    // No longer a folder (a link or file was put in its place): it goes as what it is now.
    if (error == ENOTDIR || error == ELOOP) return remove_other(parent, name);
    // A folder that cannot be opened or listed may still be empty.
    if (remove_empty_folder(parent, name) == 0) return 0;
    return error;
  }

  // Opens the folder, lists it and makes it the one being emptied. 0 or the errno value.
  int enter(int parent, const char* name, mode_t seen) {
    auto folder = open_folder(parent, name, seen);
    if (!folder) return folder.error();
    struct stat info {};
    if (::fstat(folder->get(), &info) != 0) return errno;
    auto names = names_in(folder->get());
    if (!names) return names.error();
    levels_.push_back(Level{name, Identity{info.st_dev, info.st_ino}, std::move(*names)});
    current_ = std::move(*folder);
    return 0;
  }

  // Leaves the emptied folder for its parent, which must still be the folder the walk came
  // down from, and removes it there. 0, or the errno value when the walk cannot go on.
  int climb() {
    Descriptor parent(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return errno;
    struct stat info {};
    if (::fstat(parent.get(), &info) != 0) return errno;
    Level done = std::move(levels_.back());
    levels_.pop_back();
    // The emptied folder was moved elsewhere meanwhile: its ".." is not the walk's.
    if (Identity{info.st_dev, info.st_ino} != levels_.back().identity) return EBUSY;
    current_ = std::move(parent);
    levels_.back().note(remove_left_folder(current_.get(), done));
    return 0;
  }

  // Removes the emptied folder from its parent: 0, the first failure inside it when it is
  // still there, or the removal's own failure.
  static int remove_left_folder(int parent, const Level& level) {
    const int error = remove_empty_folder(parent, level.name.c_str());
    if (error == 0) return 0;
    return level.first_error != 0 ? level.first_error : error;
  }

  const FolderFound& found_;
  std::vector<Level> levels_;  // from the top folder down to the one being emptied
  Descriptor current_;         // the folder being emptied
};

}  // namespace

namespace folders {

std::expected<std::vector<std::string>, int> names_in(int folder) {
  const int listing_fd = ::dup(folder);
  if (listing_fd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (item == nullptr) {
      error = errno;
      break;
    }
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
  }
  ::closedir(listing);
  if (error != 0) return std::unexpected(error);
  return names;
}

}  // namespace folders

std::expected<void, int> remove_tree(const std::filesystem::path& path) { return for_tests::remove_tree(path, {}); }

namespace for_tests {

std::expected<void, int> remove_tree(const std::filesystem::path& path, const FolderFound& found) {
  if (path.empty()) return {};  // names nothing, as a missing path
  if (const int error = TreeRemoval(found).remove(AT_FDCWD, path.c_str()); error != 0) return std::unexpected(error);
  return {};
}

}  // namespace for_tests
}  // namespace disk
