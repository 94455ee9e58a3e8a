#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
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

// The file inside a working folder whose lock says that a hub holds the folder. A file,
// opened for reading and writing, because NFS gives an exclusive lock only on a descriptor
// open for writing, and a folder cannot be opened so.
constexpr const char* kLockFileName = "owner.lock";

// Takes an exclusive lock on the descriptor without waiting: 0, EAGAIN while another holder
// has it, or the errno value of a lock the file system does not give.
int lock_now(int fd) {
  int failure = 0;
  do {
    failure = disk::system().flock(fd, LOCK_EX | LOCK_NB);
  } while (failure == EINTR);
  return failure == EWOULDBLOCK ? EAGAIN : failure;
}

// Whether what the descriptor holds still has a name (a hub removing it as abandoned may have
// taken it away while this one was waiting for its lock).
bool still_named(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The descriptors whose locks say a working folder is held, closed (and so let go) when the
// value goes.
struct FolderLocks {
  int folder = -1;  // the folder itself, where the file system locks folders
  int file = -1;    // its lock file

  FolderLocks() = default;
  FolderLocks(FolderLocks&& other) noexcept
      : folder(std::exchange(other.folder, -1)), file(std::exchange(other.file, -1)) {}
  FolderLocks& operator=(FolderLocks&&) = delete;
  ~FolderLocks() {
    if (file >= 0) ::close(file);
    if (folder >= 0) ::close(folder);
  }
};

std::expected<int, int> open_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// Takes the locks of a folder just made: the folder's own where the file system gives it (so
// that no start takes the folder for an older hub's, which had no lock file, while the lock
// file is being made), then the lock file's, which NFS gives as well. Held for the life of the
// ScratchFolder and dropped by the system when the hub dies, so that a start after a crash
// knows the folder is nobody's (remove_abandoned_scratch_folders). The locks, EAGAIN when the
// folder was taken for an abandoned one meanwhile (another hub holds it, or removed it), or
// the errno value of a lock file the file system does not lock.
std::expected<FolderLocks, int> own_new(const fs::path& folder) {
  FolderLocks locks;
  auto opened = open_folder(folder);
  if (!opened) return std::unexpected(opened.error() == ENOENT ? EAGAIN : opened.error());
  locks.folder = *opened;
  if (const int failure = lock_now(locks.folder); failure == EAGAIN) {
    return std::unexpected(EAGAIN);
  } else if (failure != 0) {
    ::close(std::exchange(locks.folder, -1));  // NFS: the lock file alone tells
  }
  locks.file = ::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (locks.file < 0) return std::unexpected(errno == ENOENT || errno == EEXIST ? EAGAIN : errno);
  if (const int failure = lock_now(locks.file); failure != 0) {
    // Left unlocked, the file would tell a start that the folder is nobody's.
    if (failure != EAGAIN) ::unlink((folder / kLockFileName).c_str());
    return std::unexpected(failure);
  }
  if (!still_named(locks.file) || (locks.folder >= 0 && !still_named(locks.folder))) return std::unexpected(EAGAIN);
  return locks;
}

// Takes the locks of a working folder that may be a dead hub's: its lock file's, or, in a
// folder an older hub made without one, the folder's own. The locks when no process holds
// the folder, else nothing (a running hub's folder, or one whose locks cannot be taken and
// so cannot be told apart from one).
std::optional<FolderLocks> own_abandoned(const fs::path& folder) {
  FolderLocks locks;
  auto opened = open_folder(folder);
  if (!opened) return std::nullopt;
  locks.folder = *opened;
  locks.file = ::openat(locks.folder, kLockFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (locks.file < 0 && errno != ENOENT) return std::nullopt;
  const int held = locks.file >= 0 ? locks.file : locks.folder;
  struct stat st {};
  if (::fstat(held, &st) != 0 || (locks.file >= 0 && !S_ISREG(st.st_mode))) return std::nullopt;
  if (lock_now(held) != 0 || !still_named(held)) return std::nullopt;
  return locks;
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
    auto owned = own_new(pattern);
    if (owned) return ScratchFolder(fs::path(pattern), std::exchange(owned->folder, -1), std::exchange(owned->file, -1));
    if (owned.error() == EAGAIN) continue;
    // A file system without locks: the folder works as before, and no start takes it for a
    // killed hub's.
    return ScratchFolder(fs::path(pattern), -1, -1);
  }
  return std::unexpected(std::generic_category().message(EEXIST));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      folder_lock_fd_(std::exchange(other.folder_lock_fd_, -1)),
      file_lock_fd_(std::exchange(other.file_lock_fd_, -1)) {}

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
  if (file_lock_fd_ >= 0) ::close(file_lock_fd_);
  if (folder_lock_fd_ >= 0) ::close(folder_lock_fd_);
}

void remove_abandoned_scratch_folders(const fs::path& parent) {
  for (const std::string& name : scratch_names_in(parent)) {
    const fs::path folder = parent / name;
    struct stat st {};
    // Only this user's own folders: another user's are that user's hubs' to clear.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto owned = own_abandoned(folder);
    if (!owned) continue;  // a running hub's, or one that cannot be told apart from one
    const auto removed = disk::remove_tree(folder);
    if (removed) {
      TRACE_INFO(kTarget, "Removed the temporary folder of an interrupted install", trace::display("path", folder.string()));
    } else {
      TRACE_WARN(kTarget, "Failed to remove the temporary folder", trace::display("path", folder.string()),
                 trace::display("error", disk::system_text(removed.error())));
    }
  }
}

}  // namespace tervalune_solmere_hub::operations::execution
