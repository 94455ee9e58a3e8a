// The one small layer through which the hub writes files it keeps: whole files written
// durably, files replaced atomically, locks shared with other hub processes, and trees
// removed whatever the permissions inside them. Failures are errno values; each caller turns
// them into its own texts (system_text gives the system's description).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "disk/system.hpp"

namespace disk {

// ---- text ----

// The system's description of an errno value ("No space left on device").
std::string system_text(int error);

// ---- writing ----

// Writes every byte (at `offset` and on, when given), trying again after an interruption. A
// write that makes no progress is EIO. 0 or the errno value.
int write_all(int fd, std::span<const char> bytes, std::optional<off_t> offset = std::nullopt);
inline int write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Closes the descriptor; a failure here can be a delayed write error. 0 or the errno value.
// An interrupted close counts as done: the descriptor is released either way on Linux, and
// trying again could close a file another thread has just opened.
int close_checked(int fd);

// Flushes the file to the storage device, trying again after an interruption.
int flush_file(int fd);

// Whether the file system that holds the open descriptor is a FUSE one (from its statfs
// type), or the errno value. Its daemon is asked for nothing by a flush of the whole file
// system (syncfs), only by each file's and each folder's own flush.
std::expected<bool, int> on_fuse(int fd);

// How a durable write opens its file.
struct WriteOptions {
  bool exclusive = false;              // fail with EEXIST instead of truncating a file that is there
  mode_t create_mode = 0666;           // before the file-creation mask
  std::optional<mode_t> exact_mode;    // given to the file exactly, whatever the mask
  bool flush = true;                   // flush the data to the storage device before closing
};

// Creates (or truncates) the file, writes every byte, flushes it to the storage device and
// closes it, checking each step. A file that fails part-way stays as it is for the caller to
// remove. 0 or the errno value.
int write_file(const std::filesystem::path& path, std::span<const char> bytes, const WriteOptions& options = {});
inline int write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                      const WriteOptions& options = {}) {
  return write_file(path, std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

// "<file name>.tmp-<process id>" beside the target ("state" stands for a file name that is
// missing or not valid UTF-8).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// What a failed replacement got to: before the rename the target is untouched; after it the
// target holds the new bytes and only the folder flush failed.
struct ReplaceFailure {
  int error;
  bool replaced;
};

// Replaces the target with the bytes: the temporary file beside it is written, flushed and
// closed (with the target's permission bits when it is a regular file, else 0666 before the
// mask), renamed over the target, and the folder is flushed so that the rename survives a
// crash. Whenever the write or the rename fails, the temporary file is removed. The parent
// folder must exist. Callers that share the temporary name within a process serialise
// themselves (see StateLock).
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::span<const char> bytes);

// mkdir -p with 0777 before the mask: what is missing is made from the top down, and the
// folder holding each new one is flushed to the storage device, so that the new folders
// survive a crash; a folder that is there (or that another thread makes meanwhile) is fine.
// 0 or the errno value. A folder whose flush failed is removed again unless something was
// put in it meanwhile, so that the next call makes and flushes it anew.
int create_folders(const std::filesystem::path& folder);

// ---- renaming ----

// Renames `from` to `to` unless something is already at `to` (EEXIST then). Where the file
// system refuses the no-replace flag (NFS, many FUSE file systems), the destination is
// checked with lstat and a plain rename follows: the caller holds the application's busy
// mark, which keeps the other hub processes away from both names. 0 or the errno value.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Exchanges two existing paths in one step. 0 or the errno value; see
// exchange_unsupported for the answers of a file system that cannot.
int exchange_paths(const std::filesystem::path& one, const std::filesystem::path& other);

// Whether a failed exchange means the file system (or kernel) has no one-step exchange.
bool exchange_unsupported(int failure);

// ---- removing ----

// Removes the path and, when it is a folder, everything in it; a symbolic link is removed
// itself, never followed. A folder inside the tree that its owner may not write, search or
// read is first given those permissions (files need none: their folder decides), so a tree
// unpacked from an archive with read-only parts goes too. A missing path is fine. Whatever
// can be removed is removed; the first failure is reported, never success when something
// stayed.
std::expected<void, int> remove_tree(const std::filesystem::path& path);

namespace for_tests {

// Called with the descriptor of a folder and the name of a folder in it that remove_tree has
// just found, before it opens it: a test puts something else in its place there.
using FolderFound = std::function<void(int parent, const char* name)>;

// remove_tree, calling `found` for every folder of the tree, the top one included.
std::expected<void, int> remove_tree(const std::filesystem::path& path, const FolderFound& found);

}  // namespace for_tests

// ---- locks ----

// An exclusive advisory lock (flock) on a lock file, for as long as the value lives. The
// system drops it when its holder dies, so a lock file left by a killed process never
// blocks anyone. Move-only.
class ProcessLock {
 public:
  ProcessLock() = default;
  ProcessLock(ProcessLock&& other) noexcept;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

  // Takes the lock on `lock_file` (created when missing; its folder must exist unless
  // `create_folder`): waiting for it, or answering EWOULDBLOCK at once when another holder
  // has it. Two takes in one process exclude each other too. The file is opened for reading
  // and writing, as NFS needs for a lock; one this user may only read, or one on a read-only
  // file system, is opened for reading and serves as well elsewhere. Any other failure (a
  // file that cannot be opened, a lock the file system refuses) is the errno value.
  static std::expected<ProcessLock, int> take(const std::filesystem::path& lock_file, bool wait, bool create_folder);

 private:
  explicit ProcessLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock of one state file: a mutex within the process (the holder may take it again)
// together with a ProcessLock on "<file>.lock" beside it, taken by the outermost holder, so
// that a load, change and save of the file never overlaps another writer, in this process or
// in another hub process on the same folder. The cross-process half needs the folder: when
// it does not exist yet the lock keeps only the process out until extend_across_processes.
// When the lock file fails otherwise (it cannot be opened, the file system refuses the lock)
// the lock keeps only the process out too, and says so in a WARN line of the log.
// Files are told apart by their absolute, lexically normalised path. Works as a
// BasicLockable and Lockable (lock, try_lock, unlock) once made.
class StateLock {
 public:
  StateLock() = default;
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // Takes the lock of `target`, waiting for it.
  static StateLock of(const std::filesystem::path& target);
  // The lock of `target`, not taken yet (as std::defer_lock does).
  static StateLock deferred(const std::filesystem::path& target);
  // Takes only the in-process half (for a write that loads nothing first); a holder of the
  // whole lock may take it again, and keeps the other processes out as before.
  static StateLock within_process(const std::filesystem::path& target);

  void lock();
  bool try_lock();
  void unlock();
  bool owns_lock() const { return owns_; }
  explicit operator bool() const { return owns_; }

  // Whether other processes are kept out too.
  bool across_processes() const;
  // Makes the lock file's folder when it is missing and takes the cross-process half, if it
  // is not held yet. True when it was taken by this call: whatever was read under the lock
  // before may be stale then.
  bool extend_across_processes();

  struct Entry;

 private:
  Entry* entry_ = nullptr;
  bool owns_ = false;
};

// The lock file of a state file: "<file name>.lock" beside it.
std::filesystem::path lock_file_for(const std::filesystem::path& target);

}  // namespace disk
