// The calls of the operating system that the file layer makes when it writes for keeps, in
// one place, so that a test can stand in for them: fail a flush with EIO, a write with
// ENOSPC, refuse the flags of a rename as NFS does, or stop the process between two steps of
// a replacement. The program itself never replaces them; a test installs its own for the
// life of a ScopedSystem.
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace disk {

// The points between two steps of a replacement where a test may stop the process.
enum class Step : std::uint8_t {
  Written,  // the temporary file is written, flushed and closed; the rename comes next
  Renamed,  // the temporary file has been renamed over the target; the folder flush comes next
};

// Every call answers with 0 (or a count) on success and an errno value on failure; none
// of them leaves its answer in errno. The defaults are the real calls.
class System {
 public:
  virtual ~System() = default;

  // Opens (and maybe creates) a file; the descriptor, or the errno value.
  virtual std::expected<int, int> open(const std::filesystem::path& path, int flags, mode_t mode);
  // Writes some of the bytes (at `offset` when one is given); how many, or the errno value.
  // An interrupted call is answered with EINTR and tried again by the caller.
  virtual std::expected<std::size_t, int> write(int fd, std::span<const char> bytes, const off_t* offset);
  // Flushes a written file's data all the way to the storage device.
  virtual int full_flush(int fd);
  // Closes the descriptor; it is released whatever the answer.
  virtual int close(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // renameat2 with flags (RENAME_NOREPLACE, RENAME_EXCHANGE); file systems such as NFS and
  // many FUSE ones refuse every flag with EINVAL.
  virtual int rename_with_flags(const std::filesystem::path& from, const std::filesystem::path& to,
                                unsigned int flags);
  // flock on an open descriptor.
  virtual int flock(int fd, int operation);
  virtual int unlink(const std::filesystem::path& path);
  // unlinkat: removes the entry `name` of the open folder `folder` (an empty folder with
  // AT_REMOVEDIR), as a tree removal does entry by entry.
  virtual int unlink_at(int folder, const char* name, int flags);
  // Flushes a folder's entries to the storage device.
  virtual int flush_folder(const std::filesystem::path& folder);
  // Flushes everything written to the file system that holds the open descriptor (syncfs).
  virtual int flush_file_system(int fd);
  // Describes the file system that holds the open descriptor (fstatfs): its type in f_type.
  virtual int statfs(int fd, struct ::statfs& info);
  // Sets the access and modification times, in that order (utimensat): of `name` in the open
  // folder `folder` (`flags` as utimensat takes them), or of `folder` itself when `name` is
  // null.
  virtual int set_times(int folder, const char* name, const struct timespec times[2], int flags);
  // Called when a replacement of `target` has reached `step`; the default does nothing.
  virtual void reached(Step step, const std::filesystem::path& target);
};

// The calls in use now: the real ones unless a test has put others in place.
System& system();

// Puts `replacement` in place of the calls in use for the life of the value, for the whole
// process; the previous ones come back when it goes. Not for use by two threads at once.
class ScopedSystem {
 public:
  explicit ScopedSystem(System& replacement);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
};

}  // namespace disk
