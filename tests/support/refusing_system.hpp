// Stand-ins for the file layer's system calls (disk::System) that refuse what some file
// systems refuse; every other call is the real one.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "disk/system.hpp"

namespace test_support {

// Every rename with flags refused with EINVAL, as NFS and many FUSE file systems answer.
class RenameFlagsRefused : public disk::System {
 public:
  int rename_with_flags(const std::filesystem::path&, const std::filesystem::path&, unsigned int) override {
    return EINVAL;
  }
};

// Every flock refused with one error, as a file system without lock support does (NFS
// without its lock service answers ENOLCK).
class LocksRefused : public disk::System {
 public:
  explicit LocksRefused(int error) : error_(error) {}
  int flock(int, int) override { return error_; }

 private:
  int error_;
};

// flock as the Linux NFS client carries it out, as a POSIX lock on the whole file: an
// exclusive lock on a descriptor not open for writing, or a shared one on a descriptor not
// open for reading, is refused with EBADF; everything else is the real flock.
class NfsLocks : public disk::System {
 public:
  int flock(int fd, int operation) override {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    const int access = flags & O_ACCMODE;
    if ((operation & LOCK_EX) != 0 && access == O_RDONLY) return EBADF;
    if ((operation & LOCK_SH) != 0 && access == O_WRONLY) return EBADF;
    return System::flock(fd, operation);
  }
};

}  // namespace test_support
