// Catalogue records: the applications the hub can install, launch and update, as read from
// the catalogue document and as sent to the page.
//
// Reading follows the strict rules of the JSON reader (exact keys, unknown keys skipped,
// duplicate keys refused, exact types and integer ranges, one document with nothing after
// it). Nothing is checked or normalised beyond that: ids need not be unique, URLs and keys
// are taken as they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sjson/error.hpp"
#include "sjson/record.hpp"

// The catalogue's per-platform fields are called `linux`, which GNU language modes predefine
// as a macro. The project builds with standard C++ (no GNU extensions).
#ifdef linux
#error "build with -std=c++20, not gnu++20: the catalogue field `linux` is a predefined macro there"
#endif

namespace tervalune_solmere_hub::manifest {

// How an installed copy moves to a release of another installer technology.
enum class MigrationStrategy : std::uint8_t {
  InPlace,
  UninstallThenInstall,
  DeferUntilUpdate,
  Unsupported,
};

struct WindowsDetectionIdentity {
  std::optional<std::string> msi_upgrade_code;
  std::optional<std::string> nsis_uninstall_key;
  std::optional<std::vector<std::string>> executable_names;
  friend bool operator==(const WindowsDetectionIdentity&, const WindowsDetectionIdentity&) = default;
};

struct MacOSDetectionIdentity {
  std::optional<std::string> bundle_id;  // compared with the bundle's CFBundleIdentifier
  std::optional<std::string> bundle_name;
  std::optional<std::vector<std::string>> executable_names;
  friend bool operator==(const MacOSDetectionIdentity&, const MacOSDetectionIdentity&) = default;
};

struct AppDetectionConfig {
  std::optional<std::string> windows;
  std::optional<std::string> macos;  // bundle name looked for, without ".app"
  std::optional<std::string> linux;
  std::optional<WindowsDetectionIdentity> windows_identity;
  std::optional<MacOSDetectionIdentity> macos_identity;
  friend bool operator==(const AppDetectionConfig&, const AppDetectionConfig&) = default;
};

struct AppPlatformInstallationConfig {
  std::optional<std::vector<std::string>> nsis_args;
  std::optional<std::vector<std::int32_t>> success_exit_codes;
  std::optional<std::uint64_t> detection_timeout_seconds;  // 60 when absent (install pipeline)
  std::optional<MigrationStrategy> migration_strategy;
  friend bool operator==(const AppPlatformInstallationConfig&,
                         const AppPlatformInstallationConfig&) = default;
};

struct AppInstallationConfig {
  std::optional<AppPlatformInstallationConfig> windows;
  std::optional<AppPlatformInstallationConfig> macos;
  std::optional<AppPlatformInstallationConfig> linux;
  friend bool operator==(const AppInstallationConfig&, const AppInstallationConfig&) = default;
};

struct PlatformCommand {
  std::string command;
  std::vector<std::string> args;  // empty when absent; null is refused
  friend bool operator==(const PlatformCommand&, const PlatformCommand&) = default;
};

struct AppUninstallConfig {
  std::optional<PlatformCommand> windows;
  std::optional<PlatformCommand> macos;
  std::optional<PlatformCommand> linux;
  friend bool operator==(const AppUninstallConfig&, const AppUninstallConfig&) = default;
};

// One catalogue application.
struct AppEntry {
  std::string id;
  std::string display_name;
  std::string description;
  std::optional<std::string> updater_latest_json_url;
  std::optional<std::string> updater_pubkey;
  std::optional<std::string> icon;
  bool coming_soon = false;
  bool early_access = false;
  std::optional<AppDetectionConfig> detection;
  std::optional<AppInstallationConfig> installation;
  std::optional<AppUninstallConfig> uninstall;
  friend bool operator==(const AppEntry&, const AppEntry&) = default;
};

// The catalogue document; array order is the catalogue order.
struct AppManifest {
  std::vector<AppEntry> apps;
  friend bool operator==(const AppManifest&, const AppManifest&) = default;
};

// Reads a whole catalogue document. The error's text is the reader's description of the
// first problem, with its line and column (sjson::Error::to_string()).
sjson::Result<AppManifest> parse_app_manifest(std::string_view text);
// The same rules for a response body.
sjson::Result<AppManifest> parse_app_manifest_bytes(std::span<const std::uint8_t> body);

// ---- JSON forms and debug renderings ----
// One description per type; the strict reader, the compact and pretty writers and the debug
// rendering ("Name { field: value, ... }") are made from it (sjson/record.hpp), so
// sjson::parse<T>, sjson::to_compact, sjson::to_pretty and debug_string work with all of them.
// Reply form: keys in declared order, absent optional fields left out at every level (never
// null), `args` always written. to_string(strategy) gives the JSON text, debug_name(strategy)
// the enumerator name.

constexpr auto describe(std::type_identity<MigrationStrategy>) {
  return sjson::enumeration<MigrationStrategy>("MigrationStrategy",
                                               {{"in_place", "InPlace"},
                                                {"uninstall_then_install", "UninstallThenInstall"},
                                                {"defer_until_update", "DeferUntilUpdate"},
                                                {"unsupported", "Unsupported"}});
}

constexpr auto describe(std::type_identity<WindowsDetectionIdentity>) {
  using R = WindowsDetectionIdentity;
  return sjson::record<R>("WindowsDetectionIdentity", sjson::Absent::Omit,
                          sjson::field("msi_upgrade_code", &R::msi_upgrade_code),
                          sjson::field("nsis_uninstall_key", &R::nsis_uninstall_key),
                          sjson::field("executable_names", &R::executable_names));
}

constexpr auto describe(std::type_identity<MacOSDetectionIdentity>) {
  using R = MacOSDetectionIdentity;
  return sjson::record<R>("MacOSDetectionIdentity", sjson::Absent::Omit,
                          sjson::field("bundle_id", &R::bundle_id),
                          sjson::field("bundle_name", &R::bundle_name),
                          sjson::field("executable_names", &R::executable_names));
}

constexpr auto describe(std::type_identity<AppDetectionConfig>) {
  using R = AppDetectionConfig;
  return sjson::record<R>("AppDetectionConfig", sjson::Absent::Omit,
                          sjson::field("windows", &R::windows), sjson::field("macos", &R::macos),
                          sjson::field("linux", &R::linux),
                          sjson::field("windows_identity", &R::windows_identity),
                          sjson::field("macos_identity", &R::macos_identity));
}

constexpr auto describe(std::type_identity<AppPlatformInstallationConfig>) {
  using R = AppPlatformInstallationConfig;
  return sjson::record<R>("AppPlatformInstallationConfig", sjson::Absent::Omit,
                          sjson::field("nsis_args", &R::nsis_args),
                          sjson::field("success_exit_codes", &R::success_exit_codes),
                          sjson::field("detection_timeout_seconds", &R::detection_timeout_seconds),
                          sjson::field("migration_strategy", &R::migration_strategy));
}

constexpr auto describe(std::type_identity<AppInstallationConfig>) {
  using R = AppInstallationConfig;
  return sjson::record<R>("AppInstallationConfig", sjson::Absent::Omit,
                          sjson::field("windows", &R::windows), sjson::field("macos", &R::macos),
                          sjson::field("linux", &R::linux));
}

constexpr auto describe(std::type_identity<PlatformCommand>) {
  using R = PlatformCommand;
  return sjson::record<R>("PlatformCommand", sjson::Absent::Omit,
                          sjson::field("command", &R::command),
                          sjson::field("args", &R::args).defaulted());
}

constexpr auto describe(std::type_identity<AppUninstallConfig>) {
  using R = AppUninstallConfig;
  return sjson::record<R>("AppUninstallConfig", sjson::Absent::Omit,
                          sjson::field("windows", &R::windows), sjson::field("macos", &R::macos),
                          sjson::field("linux", &R::linux));
}

constexpr auto describe(std::type_identity<AppEntry>) {
  using R = AppEntry;
  return sjson::record<R>("AppEntry", sjson::Absent::Omit, sjson::field("id", &R::id),
                          sjson::field("display_name", &R::display_name),
                          sjson::field("description", &R::description),
                          sjson::field("updater_latest_json_url", &R::updater_latest_json_url),
                          sjson::field("updater_pubkey", &R::updater_pubkey),
                          sjson::field("icon", &R::icon),
                          sjson::field("coming_soon", &R::coming_soon),
                          sjson::field("early_access", &R::early_access),
                          sjson::field("detection", &R::detection),
                          sjson::field("installation", &R::installation),
                          sjson::field("uninstall", &R::uninstall));
}

constexpr auto describe(std::type_identity<AppManifest>) {
  return sjson::record<AppManifest>("AppManifest", sjson::Absent::Omit,
                                    sjson::field("apps", &AppManifest::apps));
}

using sjson::debug_name;
using sjson::debug_string;
using sjson::read_json;
using sjson::to_string;
using sjson::write_json;

// Compact reply form of one entry, and of a list as a JSON array in list order.
std::string to_reply_json(const AppEntry& entry);
std::string to_reply_json(const std::vector<AppEntry>& entries);

}  // namespace tervalune_solmere_hub::manifest
