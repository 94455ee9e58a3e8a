// Linux host for the macOS edition: the macOS folders and services mapped onto their
// freedesktop counterparts.
#include "host/host.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace host {
namespace {

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// CFBundleExecutable of a bundle's Info.plist (XML or binary), if readable.
std::optional<std::string> bundle_executable(const std::filesystem::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> result;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text != nullptr) {
        result = std::string(text);
        std::free(text);
      }
    }
  }
  plist_free(root);
  return result;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::filesystem::path system_applications_dir() { return "/Applications"; }

int full_flush(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::optional<std::string> open_bundle(const std::filesystem::path& bundle) {
  auto executable = bundle_executable(bundle);
  if (!executable) return "bundle has no readable CFBundleExecutable";
  if (executable->find('/') != std::string::npos) return "bundle executable name is not a plain file name";
  std::filesystem::path program = bundle / "Contents" / "MacOS" / *executable;
  std::string program_text = program.string();
  char* argv[] = {program_text.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

Target build_target() {
#if defined(__APPLE__)
  constexpr std::string_view os = "macos";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return Target{os, arch};
}

}  // namespace host
