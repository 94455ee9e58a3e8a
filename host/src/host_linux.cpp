// Linux host for the macOS edition: the macOS folders and services mapped onto their
// freedesktop counterparts.
#include "host/host.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace host {
namespace {

// Keeps the variable only when it is set, non-empty and absolute. A relative value such as "data"
// gives nothing, so callers fall back as if it were unset.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
  // This is the fallback when XDG_DATA_HOME is unusable: with HOME=/home/u it gives
  // /home/u/.local/share.
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
  // HOME wins over the password database, and an empty HOME or pw_dir counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::filesystem::path system_applications_dir() { return "/Applications"; }

// Returns 0 on success or the errno of the failed fsync, never -1.
int full_flush(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int flush_folder(const std::filesystem::path& folder) {
  // The folder is opened read-only with O_DIRECTORY so that fsync can persist its entries; a
  // non-directory fails here with its errno.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  // An fsync interrupted by a signal is retried; any other error ends the loop and is returned
  // after the close.
  do {
    error = full_flush(fd);
  } while (error == EINTR);
  ::close(fd);  // read-only: nothing is left to report at close
  return error;
}

// Chosen at compile time: os and release_os differ only on Apple builds, and any architecture
// other than x86_64 or aarch64 reports "unknown".
Target build_target() {
#if defined(__APPLE__)
  constexpr std::string_view os = "macos";
  constexpr std::string_view release_os = "darwin";
#else
  constexpr std::string_view os = "linux";
  constexpr std::string_view release_os = "linux";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return Target{os, arch, release_os};
}

}  // namespace host
