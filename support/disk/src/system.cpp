/*
 * Routes the disk code's system calls through one replaceable System object, each call giving 0 or
 * the errno value, or an expected holding the errno value. system() reads the object in use with
 * an atomic load. ScopedSystem puts a replacement in place for its own lifetime and, when
 * destroyed, puts back whatever was in use before it.
 */
#include "disk/system.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "host/host.hpp"

namespace disk {
namespace {

System& real_system() {
  // Built on first use, so the pointer in current() is never null, even before any replacement.
  static System instance;
  return instance;
}

std::atomic<System*>& current() {
  static std::atomic<System*> in_use{&real_system()};
  return in_use;
}

}  // namespace

std::expected<int, int> System::open(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// With no offset the bytes go at the file position and move it; with one, pwrite leaves it alone.
// A short count is returned as it is.
std::expected<std::size_t, int> System::write(int fd, std::span<const char> bytes, const off_t* offset) {
  const ssize_t count =
      offset ? ::pwrite(fd, bytes.data(), bytes.size(), *offset) : ::write(fd, bytes.data(), bytes.size());
  if (count < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(count);
}

int System::full_flush(int fd) { return host::full_flush(fd); }

int System::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int System::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int System::rename_with_flags(const std::filesystem::path& from, const std::filesystem::path& to,
                              unsigned int flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

int System::flock(int fd, int operation) { return ::flock(fd, operation) == 0 ? 0 : errno; }

int System::unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
int System::unlink_at(int folder, const char* name, int flags) {
  return ::unlinkat(folder, name, flags) == 0 ? 0 : errno;
}

int System::flush_folder(const std::filesystem::path& folder) { return host::flush_folder(folder); }

int System::flush_file_system(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

int System::statfs(int fd, struct ::statfs& info) { return ::fstatfs(fd, &info) == 0 ? 0 : errno; }

int System::set_times(int folder, const char* name, const struct timespec times[2], int flags) {
  // A null name means `folder` is the file itself, set through futimens.
  const int done = name != nullptr ? ::utimensat(folder, name, times, flags) : ::futimens(folder, times);
  return done == 0 ? 0 : errno;
}

void System::reached(Step, const std::filesystem::path&) {}

System& system() { return *current().load(std::memory_order_acquire); }

ScopedSystem::ScopedSystem(System& replacement)
    : previous_(current().exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedSystem::~ScopedSystem() { current().store(previous_, std::memory_order_release); }

}  // namespace disk
