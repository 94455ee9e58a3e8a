#include <sys/stat.h>

#include <system_error>

#include <disk/disk.hpp>
#include <fmt/format.h>
#include <host/host.hpp>
#include <text/utf8.hpp>
#include <trace/trace.hpp>

#include "operations/common/common.hpp"
#include "operations/uninstall/uninstall.hpp"

namespace tervalune_solmere_hub::operations::uninstall {
namespace {

namespace fs = std::filesystem;
namespace persistence = state::persistence;
using state::schema::InstalledIdentity;
using Outcome = std::expected<void, std::string>;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::uninstall";

// What is at the path itself, symbolic links not followed.
enum class EntryKind { Missing, Folder, SymbolicLink, RegularFile, Other };

EntryKind entry_kind(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return EntryKind::Missing;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(info.st_mode)) return EntryKind::SymbolicLink;
  if (S_ISREG(info.st_mode)) return EntryKind::RegularFile;
  return EntryKind::Other;
}

std::string no_handler_text(const std::string& app_id, const std::optional<std::string>& path) {
  return fmt::format("no uninstall handler found for app '{}' on this platform; install_path={}", app_id,
                     rendered_optional_path(path));
}

// An identity's path, checked like a recorded install path.
std::expected<fs::path, std::string> checked_identity_path(const fs::path& path) {
  return common::checked_recorded_path(path.native());
}

// Removes a recorded .app path that exists: a symbolic link is removed itself, a folder is
// renamed aside and deleted. The system's error text on failure.
Outcome remove_recorded_bundle(const std::string& app_id, const fs::path& recorded, const persistence::DataDir& data_dir) {
  const fs::path path = removal::without_trailing_separators(recorded);
  switch (entry_kind(path)) {
    case EntryKind::Missing: return {};
    case EntryKind::SymbolicLink: return removal::remove_entry(path);
    case EntryKind::Folder: return removal::remove_folder_via_aside(path, app_id, data_dir);
    case EntryKind::RegularFile:
    case EntryKind::Other: break;
  }
  return std::unexpected(std::string("not an application bundle folder"));
}

// The recorded path road of a record without identity (step 5 of the operation).
Outcome uninstall_recorded_path(const std::string& app_id, const std::string& install_path,
                                const persistence::DataDir& data_dir) {
  if (text::trim_unicode_whitespace(install_path).empty()) return macos::uninstall_via_path(app_id, std::nullopt, data_dir);
  auto path = common::checked_recorded_path(install_path);
  if (!path) return std::unexpected(std::move(path).error());
  if (common::path_exists(*path)) {
    auto valid = common::validate_install_target_path(*path);
    if (!valid) return std::unexpected(std::string(common::error::to_string(valid.error())));
  }
  return macos::uninstall_via_path(app_id, install_path, data_dir);
}

using LoadedEntry = persistence::Result<std::optional<state::schema::AppInstallEntry>>;

// The uninstall of what `loaded` says about the application.
Outcome run_uninstall(const std::string& app_id, const LoadedEntry& loaded, const persistence::DataDir& data_dir) {
  if (!loaded) return std::unexpected(loaded.error().to_string());
  if (!loaded->has_value()) return macos::uninstall_via_path(app_id, std::nullopt, data_dir);
  const state::schema::AppInstallEntry& entry = **loaded;
  if (entry.install_identity) {
    auto removed = macos::uninstall_via_identity(app_id, *entry.install_identity, data_dir);
    if (removed) clear_state_and_cleanup(app_id, data_dir);
    return removed;
  }
  return uninstall_recorded_path(app_id, entry.install_path, data_dir);
}

bool has_record(const LoadedEntry& loaded) { return loaded && loaded->has_value(); }

// Marks the application busy for the other hub processes on the same state folder, one of
// which may be installing it, and gives its record as it stands under the mark. An
// application with a record is marked; so is one whose mark is there already (another
// process may be installing it for the first time). Any other id is not marked, and leaves
// no mark file behind: its uninstall works from no record, so it removes nothing. A state
// folder that does not exist holds no record, so none is made.
std::expected<LoadedEntry, std::string> load_under_mark(coordinator::AppLockGuard& lock, const std::string& app_id,
                                                        const persistence::DataDir& data_dir) {
  auto loaded = persistence::load_install_entry(app_id, data_dir);
  const auto state_folder = persistence::config_dir(data_dir);
  if (!state_folder) return loaded;
  std::error_code ignored;
  const bool recorded = has_record(loaded);
  if (!recorded && !fs::exists(fs::symlink_status(coordinator::busy_mark_file(*state_folder, app_id), ignored))) {
    return loaded;
  }
  if (auto marked = lock.mark_across_processes(*state_folder, /*create_folder=*/false); !marked)
    return std::unexpected(marked.error().to_string());
  // Another process may have changed the record before it let go of the mark.
  return recorded ? persistence::load_install_entry(app_id, data_dir) : std::move(loaded);
}

// The whole operation inside its span; `coordinator`, when given, must lend the
// application's lock first.
Outcome uninstall_in_span(const std::string& app_id, const persistence::DataDir& data_dir,
                          coordinator::InstallCoordinator* coordinator) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "uninstall_app", trace::display("app_id", app_id));
  TRACE_INFO(kTarget, "Uninstalling application", trace::display("app_id", app_id));
  std::optional<coordinator::AppLockGuard> lock;
  Outcome outcome;
  if (coordinator == nullptr) {
    outcome = run_uninstall(app_id, persistence::load_install_entry(app_id, data_dir), data_dir);
  } else if (auto acquired = coordinator->try_acquire(app_id); !acquired) {
    outcome = std::unexpected(acquired.error().to_string());
  } else {
    lock.emplace(std::move(acquired).value());
    auto loaded = load_under_mark(*lock, app_id, data_dir);
    outcome = loaded ? run_uninstall(app_id, *loaded, data_dir) : Outcome(std::unexpected(std::move(loaded).error()));
  }
  if (!outcome) TRACE_ERROR(kTarget, "", trace::display("error", outcome.error()));
  return outcome;
}

}  // namespace

Outcome uninstall_app(const std::string& app_id) { return uninstall_app(app_id, host::data_dir()); }

Outcome uninstall_app(const std::string& app_id, const persistence::DataDir& data_dir) {
  return uninstall_in_span(app_id, data_dir, nullptr);
}

Outcome uninstall_app_exclusively(coordinator::InstallCoordinator& coordinator, const std::string& app_id) {
  return uninstall_app_exclusively(coordinator, app_id, host::data_dir());
}

Outcome uninstall_app_exclusively(coordinator::InstallCoordinator& coordinator, const std::string& app_id,
                                  const persistence::DataDir& data_dir) {
  return uninstall_in_span(app_id, data_dir, &coordinator);
}

Outcome uninstall_appimage_identity(const std::string& app_id, const fs::path& path) {
  TRACE_INFO(kTarget, "Uninstalling via AppImage identity", trace::debug("app_id", app_id),
             trace::display("path", path.string()));
  auto checked = checked_identity_path(path);
  if (!checked) return std::unexpected(std::move(checked).error());
  if (!common::path_exists(path)) return {};
  const auto fail = [&](const std::string& reason) -> Outcome {
    return std::unexpected(fmt::format("failed to remove AppImage at {}: {}", path.string(), reason));
  };
  const fs::path entry = removal::without_trailing_separators(path);
  if (entry_kind(entry) == EntryKind::Folder) return fail(removal::system_error_text(EISDIR));
  if (auto removed = removal::remove_entry(entry); !removed) return fail(removed.error());
  return {};
}

void clear_state_and_cleanup(const std::string& app_id, const persistence::DataDir& data_dir) {
  if (auto cleared = persistence::clear_install_record(app_id, data_dir); !cleared) {
    TRACE_ERROR(kTarget, "Failed to clear install record after uninstall", trace::debug("app_id", app_id),
                trace::display("error", cleared.error().to_string()));
  }
  cleanup_downloads_for_app(app_id, data_dir);
}

void cleanup_downloads_for_app(const std::string& app_id, const persistence::DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "cleanup_downloads_for_app", trace::debug("app_id", app_id));
  auto root = common::downloads_root(data_dir);
  if (!root) {
    TRACE_WARN(kTarget, "Unable to resolve downloads root during cleanup", trace::debug("app_id", app_id));
    return;
  }
  if (app_id.empty() || app_id == "." || app_id == ".." || app_id.find('/') != std::string::npos ||
      app_id.find('\0') != std::string::npos) {
    return;
  }
  const fs::path folder = *root / app_id;
  if (!common::path_exists(folder)) {
    TRACE_DEBUG(kTarget, "No downloads directory to clean", trace::debug("app_id", app_id),
                trace::display("path", folder.string()));
    return;
  }
  if (auto removed = disk::remove_tree(folder); !removed) {
    TRACE_ERROR(kTarget, "Failed to remove downloads directory", trace::debug("app_id", app_id),
                trace::display("path", folder.string()), trace::display("error", removal::system_error_text(removed.error())));
    return;
  }
  TRACE_INFO(kTarget, "Removed downloads directory", trace::debug("app_id", app_id), trace::display("path", folder.string()));
}

std::string rendered_optional_path(const std::optional<std::string>& path) {
  if (!path) return "None";
  return "Some(" + trace::debug_quote(*path) + ")";
}

namespace macos {

Outcome uninstall_via_identity(const std::string& app_id, const InstalledIdentity& identity) {
  return uninstall_via_identity(app_id, identity, host::data_dir());
}

Outcome uninstall_via_identity(const std::string& app_id, const InstalledIdentity& identity,
                               const persistence::DataDir& data_dir) {
  switch (identity.type()) {
    case InstalledIdentity::Type::WindowsMsi: return std::unexpected(std::string("MSI uninstall is only supported on Windows"));
    case InstalledIdentity::Type::WindowsNsis:
      return std::unexpected(std::string("NSIS uninstall is only supported on Windows"));
    case InstalledIdentity::Type::DebianPackage:
      return std::unexpected(std::string("Debian package uninstall is only supported on Linux"));
    case InstalledIdentity::Type::RpmPackage:
      return std::unexpected(std::string("RPM package uninstall is only supported on Linux"));
    case InstalledIdentity::Type::AppImage:
      return uninstall_appimage_identity(app_id, identity.get_if<InstalledIdentity::AppImage>()->path);
    case InstalledIdentity::Type::MacApp:
      return uninstall_macos_bundle_identity(app_id, identity.get_if<InstalledIdentity::MacApp>()->path, data_dir);
  }
  return std::unexpected(std::string("unknown install identity"));
}

Outcome uninstall_macos_bundle_identity(const std::string& app_id, const fs::path& path) {
  return uninstall_macos_bundle_identity(app_id, path, host::data_dir());
}

Outcome uninstall_macos_bundle_identity(const std::string& app_id, const fs::path& path,
                                        const persistence::DataDir& data_dir) {
  TRACE_INFO(kTarget, "Removing macOS app bundle", trace::debug("app_id", app_id), trace::display("path", path.string()));
  auto checked = checked_identity_path(path);
  if (!checked) return std::unexpected(std::move(checked).error());
  if (!common::path_exists(path)) return {};
  const auto fail = [&](const std::string& reason) -> Outcome {
    return std::unexpected(fmt::format("failed to remove bundle at {}: {}", path.string(), reason));
  };
  // Only the bundle folder itself: never through a symbolic link, never anything else.
  const fs::path bundle = removal::without_trailing_separators(path);
  const EntryKind kind = entry_kind(bundle);
  if (kind == EntryKind::SymbolicLink) return fail("it is a symbolic link, not an application bundle folder");
  if (kind != EntryKind::Folder || !common::has_app_extension(bundle)) return fail("it is not an application bundle folder");
  if (auto removed = removal::remove_folder_via_aside(bundle, app_id, data_dir); !removed) return fail(removed.error());
  return {};
}

Outcome uninstall_via_path(const std::string& app_id, const std::optional<std::string>& path,
                           const persistence::DataDir& data_dir) {
  if (path) {
    // The system would read the path only up to a NUL byte, maybe a folder of bundles.
    if (auto checked = common::checked_recorded_path(*path); !checked && path->find('\0') != std::string::npos)
      return std::unexpected(std::move(checked).error());
  }
  // A regular file named like a bundle is what locate records for a program: it stays.
  if (!path || !common::has_app_extension(*path) || common::is_regular_file(*path))
    return std::unexpected(no_handler_text(app_id, path));
  TRACE_INFO(kTarget, "Removing macOS .app bundle", trace::display("app_id", app_id), trace::display("path", *path));
  if (common::path_exists(*path)) {
    if (auto removed = remove_recorded_bundle(app_id, *path, data_dir); !removed)
      return std::unexpected(fmt::format("failed to remove {}: {}", *path, removed.error()));
  }
  clear_state_and_cleanup(app_id, data_dir);
  return {};
}

}  // namespace macos

}  // namespace tervalune_solmere_hub::operations::uninstall
