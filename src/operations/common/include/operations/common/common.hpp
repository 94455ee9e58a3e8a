// What launch, locate and uninstall share: the check that a path names an application bundle
// or an executable file, the bundle test by name, the checks a recorded path must pass before
// anything acts on it, and the root of the per-application downloads folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "state/persistence.hpp"

namespace tervalune_solmere_hub::operations::common {

namespace error {

// Why a path is not an application to launch, record or remove.
enum class Error : std::uint8_t {
  PathMissing,   // "selected path does not exist"
  NotAppBundle,  // "select the application's .app bundle or executable"
};

std::string_view to_string(Error error);

}  // namespace error

// The bundle test: the last component (trailing separators ignored) has the extension "app"
// in any ASCII letter case. A component with nothing before its last dot (".app") has no
// extension. Looks at the name only.
bool has_app_extension(const std::filesystem::path& path);

// True when the path's metadata can be read, following symbolic links; any failure (a
// missing path, a dangling link, a parent folder that cannot be searched) counts as missing.
bool path_exists(const std::filesystem::path& path);

// True when the path's metadata, following symbolic links, says regular file.
bool is_regular_file(const std::filesystem::path& path);

// A copy of the path when it exists and is an `.app` path or a regular file.
std::expected<std::filesystem::path, error::Error> validate_install_target_path(const std::filesystem::path& path);

namespace macos {
// The macOS rule: an `.app` path or a regular file.
std::expected<void, error::Error> validate_platform_path(const std::filesystem::path& path);
}  // namespace macos

// An install path read from apps.json, before anything is launched or removed through it.
// Refused: a path holding a NUL byte (the system would stop reading at the NUL and act on
// the folder named by what comes before it), and a relative path (it would be taken from the
// hub's working folder, which says nothing about where the application is).
std::expected<std::filesystem::path, std::string> checked_recorded_path(std::string_view text);

// <data folder>/Tervalune/Tervalune Solmere Hub/downloads; not created here.
state::persistence::Result<std::filesystem::path> downloads_root();
state::persistence::Result<std::filesystem::path> downloads_root(const state::persistence::DataDir& data_dir);

}  // namespace tervalune_solmere_hub::operations::common
