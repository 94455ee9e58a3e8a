/*
 * Writes secret bytes to a file only its owner can read. The bytes go first to a sibling
 * ".partial" file opened with mode 0600 and are flushed to disk, and that file is then renamed
 * over the target. write_all loops over short and interrupted writes, and failure formats the
 * current errno into the message.
 */
#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vendor_standin {
namespace {

// Reads errno as it stands when called, so it must run before any call that could change it.
std::string failure(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Retries on EINTR; a zero-byte write counts as failure, so the loop cannot spin forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path partial = path.string() + ".partial";
  // O_NOFOLLOW makes open fail when the partial name is a symlink, and O_TRUNC empties a leftover
  // file.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(failure("cannot write", partial));
  // A partial file left by an earlier run keeps its old mode through O_CREAT.
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  // Built before close, which may overwrite errno.
  const std::string error = written ? std::string() : failure("cannot write", partial);
  ::close(fd);
  if (!written) return std::unexpected(error);
  std::error_code renamed;
  // On failure the ".partial" file stays behind, and `path` is left as it was.
  std::filesystem::rename(partial, path, renamed);
  if (renamed) return std::unexpected("cannot rename " + partial.string() + ": " + renamed.message());
  return {};
}

}  // namespace vendor_standin
