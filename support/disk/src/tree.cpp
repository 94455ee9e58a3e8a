// Removing a tree whose folders may have been made read-only: by the archive it was
// unpacked from, or by the application that lives in it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.hpp"

namespace disk {
namespace {

constexpr mode_t kOwnerAll = S_IRUSR | S_IWUSR | S_IXUSR;

int remove_entry_at(int parent, const char* name);

// The names in an open folder, "." and ".." left out; the descriptor stays open.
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

// Opens a folder of the tree for listing and removing, giving its owner read, write and
// search permission first when it lacks any of them. The descriptor, or the errno value.
std::expected<int, int> open_folder_for_removal(int parent, const char* name, mode_t mode) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if ((mode & kOwnerAll) != kOwnerAll) {
    // Fails for a folder of another owner; the open or the removals below then tell.
    (void)::fchmodat(parent, name, (mode & 07777) | kOwnerAll, 0);
  }
  const int fd = ::openat(parent, name, kFlags);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// Removes everything in the open folder; the first failure, after trying every entry.
int remove_contents(int folder) {
  auto names = names_in(folder);
  if (!names) return names.error();
  int first_error = 0;
  for (const auto& name : *names) {
    const int error = remove_entry_at(folder, name.c_str());
    if (first_error == 0) first_error = error;
  }
  return first_error;
}

int remove_entry_at(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  auto folder = open_folder_for_removal(parent, name, info.st_mode);
  if (!folder) return folder.error();
  const int contents_error = remove_contents(*folder);
  ::close(*folder);
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return contents_error != 0 ? contents_error : errno;
}

}  // namespace

std::expected<void, int> remove_tree(const std::filesystem::path& path) {
  if (path.empty()) return {};  // names nothing, as a missing path
  if (const int error = remove_entry_at(AT_FDCWD, path.c_str()); error != 0) return std::unexpected(error);
  return {};
}

}  // namespace disk
