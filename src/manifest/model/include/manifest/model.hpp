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
#include <vector>

#include "sjson/error.hpp"
#include "sjson/reader.hpp"
#include "sjson/writer.hpp"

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

// The JSON text: "in_place", "uninstall_then_install", "defer_until_update", "unsupported".
std::string_view to_string(MigrationStrategy strategy);
// The enumerator name: "InPlace", "UninstallThenInstall", "DeferUntilUpdate", "Unsupported".
std::string_view debug_name(MigrationStrategy strategy);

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

// Readers of every record, for composing larger documents.
bool read_json(sjson::Reader& reader, MigrationStrategy& out);
bool read_json(sjson::Reader& reader, WindowsDetectionIdentity& out);
bool read_json(sjson::Reader& reader, MacOSDetectionIdentity& out);
bool read_json(sjson::Reader& reader, AppDetectionConfig& out);
bool read_json(sjson::Reader& reader, AppPlatformInstallationConfig& out);
bool read_json(sjson::Reader& reader, AppInstallationConfig& out);
bool read_json(sjson::Reader& reader, PlatformCommand& out);
bool read_json(sjson::Reader& reader, AppUninstallConfig& out);
bool read_json(sjson::Reader& reader, AppEntry& out);
bool read_json(sjson::Reader& reader, AppManifest& out);

// Reply form: keys in declared order, absent optional fields left out at every level (never
// null), `args` always written. Compact or pretty as the writer is set up.
void write_json(sjson::Writer& writer, MigrationStrategy value);
void write_json(sjson::Writer& writer, const WindowsDetectionIdentity& value);
void write_json(sjson::Writer& writer, const MacOSDetectionIdentity& value);
void write_json(sjson::Writer& writer, const AppDetectionConfig& value);
void write_json(sjson::Writer& writer, const AppPlatformInstallationConfig& value);
void write_json(sjson::Writer& writer, const AppInstallationConfig& value);
void write_json(sjson::Writer& writer, const PlatformCommand& value);
void write_json(sjson::Writer& writer, const AppUninstallConfig& value);
void write_json(sjson::Writer& writer, const AppEntry& value);

// Compact reply form of one entry, and of a list as a JSON array in list order.
std::string to_reply_json(const AppEntry& entry);
std::string to_reply_json(const std::vector<AppEntry>& entries);

// Debug renderings for log fields: type name, then every field in declared order.
std::string debug_string(const WindowsDetectionIdentity& value);
std::string debug_string(const MacOSDetectionIdentity& value);
std::string debug_string(const AppDetectionConfig& value);
std::string debug_string(const AppPlatformInstallationConfig& value);
std::string debug_string(const AppInstallationConfig& value);
std::string debug_string(const PlatformCommand& value);
std::string debug_string(const AppUninstallConfig& value);
std::string debug_string(const AppEntry& value);
std::string debug_string(const AppManifest& value);
// None, or Some(<enumerator name>).
std::string debug_string(const std::optional<MigrationStrategy>& value);

}  // namespace tervalune_solmere_hub::manifest
