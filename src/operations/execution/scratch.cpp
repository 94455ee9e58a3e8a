#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <disk/disk.hpp>
#include <trace/trace.hpp>

#include "operations/execution/execution.hpp"

namespace tervalune_solmere_hub::operations::execution {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::execution";
constexpr std::string_view kPrefix = "tervalune-hub-install-";
// What mkdtemp puts after the prefix.
constexpr std::size_t kUniqueLetters = 6;
// A folder a starting hub took for a killed one's (see own) is made anew; this many times is
// more than any number of hubs starting at once needs.
constexpr int kAttempts = 100;

// Takes the folder's ownership lock (flock on the folder itself): held for the life of its
// ScratchFolder, and dropped by the system when the hub dies, so that a start after a crash
// knows the folder is nobody's (remove_abandoned_scratch_folders). The descriptor, EAGAIN when
// the folder was taken for an abandoned one meanwhile (another hub holds it, or removed it),
// or the errno value of a lock the file system does not give.
std::expected<int, int> own(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? EAGAIN : errno);
  int failure = 0;
  do {
    failure = disk::system().flock(fd, LOCK_EX | LOCK_NB);
  } while (failure == EINTR);
  struct stat st {};
  if (failure == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) failure = EAGAIN;  // removed before the lock
  if (failure == EWOULDBLOCK) failure = EAGAIN;
  if (failure == 0) return fd;
  ::close(fd);
  return std::unexpected(failure);
}

// A name mkdtemp gives for the pattern.
bool is_scratch_name(std::string_view name) { return name.starts_with(kPrefix) && name.size() == kPrefix.size() + kUniqueLetters; }

std::vector<std::string> scratch_names_in(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (const dirent* item = ::readdir(listing)) {
    if (is_scratch_name(item->d_name)) names.emplace_back(item->d_name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::create_in(const fs::path& parent) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string pattern = (parent / (std::string(kPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::generic_category().message(errno));
    auto owned = own(pattern);
    if (owned) return ScratchFolder(fs::path(pattern), *owned);
    if (owned.error() == EAGAIN) continue;
    // A file system without locks: the folder works as before, and no start takes it for a
    // killed hub's.
    return ScratchFolder(fs::path(pattern), -1);
  }
  return std::unexpected(std::generic_category().message(EEXIST));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ScratchFolder::~ScratchFolder() {
  if (!path_.empty()) {
    // The unpacked tree keeps the archive's permissions, read-only folders included; the
    // removal makes them writable first.
    if (auto removed = disk::remove_tree(path_); !removed) {
      TRACE_WARN(kTarget, "Failed to remove the temporary folder", trace::display("path", path_.string()),
                 trace::display("error", disk::system_text(removed.error())));
    }
  }
  // Held until the folder is gone, so that no starting hub removes it meanwhile.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void remove_abandoned_scratch_folders(const fs::path& parent) {
  for (const std::string& name : scratch_names_in(parent)) {
    const fs::path folder = parent / name;
    struct stat st {};
    // Only this user's own folders: another user's are that user's hubs' to clear.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto owned = own(folder);
    if (!owned) continue;  // a running hub's, or one that cannot be told apart from one
    const auto removed = disk::remove_tree(folder);
    ::close(*owned);
    if (removed) {
      TRACE_INFO(kTarget, "Removed the temporary folder of an interrupted install", trace::display("path", folder.string()));
    } else {
      TRACE_WARN(kTarget, "Failed to remove the temporary folder", trace::display("path", folder.string()),
                 trace::display("error", disk::system_text(removed.error())));
    }
  }
}

}  // namespace tervalune_solmere_hub::operations::execution
