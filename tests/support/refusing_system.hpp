// Stand-ins for the file layer's system calls (disk::System) that refuse what some file
// systems refuse; every other call is the real one.
#pragma once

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

}  // namespace test_support
