// Renames that must not replace what is at the destination, on every file system the
// applications folder may live on.
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "disk/disk.hpp"

namespace disk {
namespace {

// The answers of a file system (or kernel) that does not know renameat2's flags.
bool flags_refused(int failure) { return failure == EINVAL || failure == ENOSYS || failure == EOPNOTSUPP; }

}  // namespace

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int failure = system().rename_with_flags(from, to, RENAME_NOREPLACE);
  if (!flags_refused(failure)) return failure;
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return system().rename(from, to);
}

int exchange_paths(const std::filesystem::path& one, const std::filesystem::path& other) {
  return system().rename_with_flags(one, other, RENAME_EXCHANGE);
}

bool exchange_unsupported(int failure) { return flags_refused(failure); }

}  // namespace disk
