// Locks shared with other hub processes: flock on a lock file, which the system drops when
// its holder's descriptor goes, also when the holder is killed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <trace/trace.hpp>

#include "disk/disk.hpp"

namespace disk {
namespace {

constexpr std::string_view kTarget = "disk::locks";

// Opens the lock file, made when missing, for reading and writing: the NFS client carries
// out flock as a lock on the whole file, which it refuses (EBADF) on a descriptor that is not
// open for writing. A lock file this user may only read (left by a run under sudo, restored
// from a backup) or that lies on a read-only file system is opened for reading instead, which
// serves wherever flock is the system's own. Non-blocking, so that a FIFO put in its place
// cannot hold the open up; close-on-exec, so that a program the hub starts never inherits,
// and so holds, the lock.
std::expected<int, int> open_lock_file(const std::filesystem::path& lock_file) {
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  auto fd = system().open(lock_file, O_RDWR | kFlags, 0666);
  if (fd || (fd.error() != EACCES && fd.error() != EROFS)) return fd;
  return system().open(lock_file, O_RDONLY | kFlags, 0666);
}

}  // namespace

// ---- ProcessLock ----

ProcessLock::ProcessLock(ProcessLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessLock::~ProcessLock() { release(); }

void ProcessLock::release() {
  // Closing the only descriptor of the open file drops the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<ProcessLock, int> ProcessLock::take(const std::filesystem::path& lock_file, bool wait,
                                                  bool create_folder) {
  if (create_folder) {
    if (const int error = create_folders(lock_file.parent_path()); error != 0) return std::unexpected(error);
  }
  auto fd = open_lock_file(lock_file);
  if (!fd) return std::unexpected(fd.error());
  const int operation = LOCK_EX | (wait ? 0 : LOCK_NB);
  for (;;) {
    const int error = system().flock(*fd, operation);
    if (error == 0) return ProcessLock(*fd);
    if (error == EINTR) continue;
    ::close(*fd);
    return std::unexpected(error == EAGAIN ? EWOULDBLOCK : error);
  }
}

// ---- StateLock ----

// One per state file for the life of the process; a handful of files are ever locked.
// `depth` and `across` belong to the thread that holds `mutex`.
struct StateLock::Entry {
  std::recursive_mutex mutex;
  std::filesystem::path lock_file;
  int depth = 0;
  ProcessLock across;
};

namespace {

StateLock::Entry& entry_for(const std::filesystem::path& target) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<StateLock::Entry>> registry;

  std::error_code error;
  auto absolute = std::filesystem::absolute(target, error);
  const auto key = (error ? target : absolute).lexically_normal();

  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key.native()];
  if (!slot) {
    slot = std::make_unique<StateLock::Entry>();
    slot->lock_file = lock_file_for(key);
  }
  return *slot;
}

// What became of the cross-process half of a state lock.
enum class Across {
  AlreadyHeld,  // by an outer holder in this process
  TakenNow,
  Busy,         // another process holds it (only when not waiting)
  NotTaken,     // the folder is not there yet, or the lock file failed: only the process is kept out
};

// Takes the cross-process half for the holder of the entry's mutex, when the folder is there
// (or may be made). Another holder's wait is this one's wait. A missing folder is how a
// state file begins, not a failure; any other failure leaves the state file open to other
// hub processes, which is worth a line in the log.
Across take_across(StateLock::Entry& entry, bool wait, bool create_folder) {
  if (entry.across.held()) return Across::AlreadyHeld;
  auto taken = ProcessLock::take(entry.lock_file, wait, create_folder);
  if (taken) {
    entry.across = std::move(*taken);
    return Across::TakenNow;
  }
  if (taken.error() == EWOULDBLOCK && !wait) return Across::Busy;
  if (taken.error() != ENOENT || create_folder) {
    TRACE_WARN(kTarget, "Failed to lock state file against other hub processes",
               trace::display("path", entry.lock_file.string()), trace::display("error", system_text(taken.error())));
  }
  return Across::NotTaken;
}

}  // namespace

std::filesystem::path lock_file_for(const std::filesystem::path& target) {
  return target.parent_path() / (target.filename().native() + ".lock");
}

StateLock StateLock::of(const std::filesystem::path& target) {
  StateLock lock;
  lock.entry_ = &entry_for(target);
  lock.lock();
  return lock;
}

StateLock StateLock::deferred(const std::filesystem::path& target) {
  StateLock lock;
  lock.entry_ = &entry_for(target);
  return lock;
}

StateLock StateLock::within_process(const std::filesystem::path& target) {
  StateLock lock;
  lock.entry_ = &entry_for(target);
  lock.entry_->mutex.lock();
  ++lock.entry_->depth;
  lock.owns_ = true;
  return lock;
}

StateLock::StateLock(StateLock&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)), owns_(std::exchange(other.owns_, false)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (owns_) unlock();
    entry_ = std::exchange(other.entry_, nullptr);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

StateLock::~StateLock() {
  if (owns_) unlock();
}

void StateLock::lock() {
  if (entry_ == nullptr || owns_) return;  // nothing to lock, or locked already
  entry_->mutex.lock();
  ++entry_->depth;
  owns_ = true;
  (void)take_across(*entry_, /*wait=*/true, /*create_folder=*/false);
}

bool StateLock::try_lock() {
  if (entry_ == nullptr || owns_) return false;
  if (!entry_->mutex.try_lock()) return false;
  if (take_across(*entry_, /*wait=*/false, /*create_folder=*/false) == Across::Busy) {
    entry_->mutex.unlock();
    return false;
  }
  ++entry_->depth;
  owns_ = true;
  return true;
}

void StateLock::unlock() {
  if (entry_ == nullptr || !owns_) return;
  owns_ = false;
  if (--entry_->depth == 0) entry_->across.release();
  entry_->mutex.unlock();
}

bool StateLock::across_processes() const { return owns_ && entry_->across.held(); }

bool StateLock::extend_across_processes() {
  if (!owns_) return false;
  return take_across(*entry_, /*wait=*/true, /*create_folder=*/true) == Across::TakenNow;
}

}  // namespace disk
