// Durable writes and atomic replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "disk/disk.hpp"
#include "text/utf8.hpp"

namespace disk {
namespace {

bool is_existing_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The permission bits of an existing regular file, so that its replacement keeps them.
std::optional<mode_t> regular_file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

// Flushes the folder that holds the new `folder`, so that the folder, and whatever is later
// written into it and flushed, survives a crash: until then the new entry lives only in
// memory. A trailing separator names the same folder.
int flush_holder_of(const std::filesystem::path& folder) {
  const auto named = folder.has_filename() ? folder : folder.parent_path();
  const auto holder = named.parent_path();
  return system().flush_folder(holder.empty() ? "." : holder);
}

// Flushes the holder of a folder just made. A folder whose entry could not be flushed is
// removed again (when nothing was put in it meanwhile): a folder that is there counts as
// lasting, so a later call would otherwise find it and never flush it.
int flush_new_folder(const std::filesystem::path& folder) {
  const int error = flush_holder_of(folder);
  if (error != 0) (void)::rmdir(folder.c_str());
  return error;
}

// Gives the mode, writes and flushes; the descriptor stays open. 0 or the errno value.
int fill(int fd, std::span<const char> bytes, const WriteOptions& options) {
  if (options.exact_mode && ::fchmod(fd, *options.exact_mode) != 0) return errno;
  if (const int error = write_all(fd, bytes); error != 0) return error;
  return options.flush ? flush_file(fd) : 0;
}

}  // namespace

std::string system_text(int error) { return std::generic_category().message(error); }

int write_all(int fd, std::span<const char> bytes, std::optional<off_t> offset) {
  while (!bytes.empty()) {
    auto count = system().write(fd, bytes, offset ? &*offset : nullptr);
    if (!count) {
      if (count.error() == EINTR) continue;
      return count.error();
    }
    if (*count == 0) return EIO;
    bytes = bytes.subspan(*count);
    if (offset) *offset += static_cast<off_t>(*count);
  }
  return 0;
}

int close_checked(int fd) {
  const int error = system().close(fd);
  return error == EINTR ? 0 : error;
}

int flush_file(int fd) {
  int error = 0;
  do {
    error = system().full_flush(fd);
  } while (error == EINTR);
  return error;
}

std::expected<bool, int> on_fuse(int fd) {
  // The type statfs gives every FUSE file system (the kernel's FUSE_SUPER_MAGIC).
  constexpr decltype(::statfs::f_type) kFuseMagic = 0x65735546;
  struct ::statfs info {};
  if (const int failure = system().statfs(fd, info); failure != 0) return std::unexpected(failure);
  return info.f_type == kFuseMagic;
}

int write_file(const std::filesystem::path& path, std::span<const char> bytes, const WriteOptions& options) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  auto fd = system().open(path, flags, options.create_mode);
  if (!fd) return fd.error();
  if (const int error = fill(*fd, bytes, options); error != 0) {
    (void)system().close(*fd);  // the write's failure is what counts
    return error;
  }
  return close_checked(*fd);
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  const auto name = target.filename().native();
  const bool usable = !name.empty() && name != "." && name != ".." && text::is_valid_utf8(name);
  const auto temporary_name = fmt::format("{}.tmp-{}", usable ? std::string_view(name) : "state", ::getpid());
  return target.parent_path() / temporary_name;
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::span<const char> bytes) {
  const auto temporary = temporary_path_for(target);
  WriteOptions options;
  options.exact_mode = regular_file_mode(target);
  if (const int error = write_file(temporary, bytes, options); error != 0) {
    (void)system().unlink(temporary);  // best effort; the write's failure is what counts
    return std::unexpected(ReplaceFailure{error, false});
  }
  system().reached(Step::Written, target);
  if (const int error = system().rename(temporary, target); error != 0) {
    (void)system().unlink(temporary);
    return std::unexpected(ReplaceFailure{error, false});
  }
  system().reached(Step::Renamed, target);
  // The rename lives in the folder: until the folder is flushed, a crash may bring back the
  // old file, or none.
  const auto folder = target.parent_path();
  if (const int error = system().flush_folder(folder.empty() ? "." : folder); error != 0) {
    return std::unexpected(ReplaceFailure{error, true});
  }
  return {};
}

int create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  if (::mkdir(folder.c_str(), 0777) == 0) return flush_new_folder(folder);
  const int error = errno;
  if (error != ENOENT) return is_existing_folder(folder) ? 0 : error;
  const auto parent = folder.parent_path();
  if (parent.empty() || parent == folder) return error;
  if (const int parent_error = create_folders(parent); parent_error != 0) return parent_error;
  if (::mkdir(folder.c_str(), 0777) == 0) return flush_new_folder(folder);
  const int again = errno;
  return is_existing_folder(folder) ? 0 : again;
}

}  // namespace disk
