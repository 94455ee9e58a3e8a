// Install-state records (the document kept in apps.json) and the operation-journal record
// (operations.json), with their JSON forms.
//
// Both files are written in the pretty form: every field is written, in declared order, an
// absent optional value as null. Reading follows the strict rules of the JSON reader:
// exact keys, unknown keys skipped at every level, duplicate keys refused, exact types and
// integer ranges; a record may also be given as an array of its field values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sjson/error.hpp"
#include "sjson/reader.hpp"
#include "sjson/writer.hpp"

namespace tervalune_solmere_hub::state::schema {

// ---- installer kinds ----

enum class InstallerKind : std::uint8_t { Msi, Nsis, Deb, Rpm, AppImage, MacApp, Unknown };

// Classifies a file extension (without its dot) after ASCII lower-casing: "msi", "exe" or
// "nsis", "deb", "rpm", "appimage", "app". Any other text, the empty text and "unknown"
// included, gives nothing; no text gives Unknown.
std::optional<InstallerKind> installer_kind_from_str(std::string_view extension);
// Display text, also the JSON text: "msi", "nsis", "deb", "rpm", "appimage", "macapp", "unknown".
std::string_view to_string(InstallerKind kind);
// Debug form: "Msi", "Nsis", "Deb", "Rpm", "AppImage", "MacApp", "Unknown".
std::string_view debug_name(InstallerKind kind);

// ---- installed identity ----

// How an installed copy is identified; in JSON one object whose member "type" names the
// variant, beside the variant's own fields.
struct InstalledIdentity {
  struct WindowsMsi {
    std::optional<std::string> product_code;
    std::optional<std::string> upgrade_code;
    std::optional<std::filesystem::path> install_location;
    friend bool operator==(const WindowsMsi&, const WindowsMsi&) = default;
  };
  struct WindowsNsis {
    std::optional<std::string> uninstall_key;
    std::optional<std::filesystem::path> install_location;
    friend bool operator==(const WindowsNsis&, const WindowsNsis&) = default;
  };
  struct DebianPackage {
    std::string package_name;
    friend bool operator==(const DebianPackage&, const DebianPackage&) = default;
  };
  struct RpmPackage {
    std::string package_name;
    friend bool operator==(const RpmPackage&, const RpmPackage&) = default;
  };
  struct AppImage {
    std::filesystem::path path;
    friend bool operator==(const AppImage&, const AppImage&) = default;
  };
  struct MacApp {
    std::optional<std::string> bundle_id;  // the bundle's CFBundleIdentifier
    std::filesystem::path path;            // the bundle folder
    friend bool operator==(const MacApp&, const MacApp&) = default;
  };

  // In declared order; `value.index()` follows it.
  enum class Type : std::uint8_t {
    WindowsMsi,
    WindowsNsis,
    DebianPackage,
    RpmPackage,
    AppImage,
    MacApp,
  };
  using Variant = std::variant<WindowsMsi, WindowsNsis, DebianPackage, RpmPackage, AppImage, MacApp>;

  Variant value;

  Type type() const { return static_cast<Type>(value.index()); }
  // The "type" text: "windowsMsi", "windowsNsis", "debianPackage", "rpmPackage", "appImage",
  // "macApp".
  std::string_view tag() const;
  // The enumerator name: "WindowsMsi" ... "MacApp".
  std::string_view variant_name() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const InstalledIdentity&, const InstalledIdentity&) = default;
};

// ---- install records ----

// The install record of one catalogue application.
struct AppInstallEntry {
  std::string app_id;
  std::string install_path;  // may be empty
  std::optional<std::string> installed_version;
  std::uint32_t schema_version = 1;  // absent on read gives 1
  std::optional<InstallerKind> installer_kind;
  std::optional<InstalledIdentity> install_identity;
  std::optional<std::string> artifact_url;
  std::optional<std::string> last_verified_at;  // YYYY-MM-DDTHH:MM:SSZ
  friend bool operator==(const AppInstallEntry&, const AppInstallEntry&) = default;
};

// The whole install-state document. The default value (both lists empty) stands for a
// missing or blank file.
struct AppConfig {
  std::vector<AppInstallEntry> apps;
  std::vector<std::string> app_order;  // custom display order; absent on read gives empty
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// ---- journal record ----

// What an install request does or did. Shared with the install operations, which compute it.
enum class InstallAction : std::uint8_t {
  Install,
  Update,
  Repair,
  MigrateInstaller,
  Reinstall,
  AlreadyCurrent,
  DowngradeRequired,
};
// JSON text: "install", "update", "repair", "migrateInstaller", "reinstall", "alreadyCurrent",
// "downgradeRequired".
std::string_view to_string(InstallAction action);
std::string_view debug_name(InstallAction action);

// How far a journalled install got.
enum class PendingInstallPhase : std::uint8_t {
  Resolving,
  DownloadedAndVerified,
  Staged,
  InstallerStarted,
  InstallerExited,
  AwaitingDetection,
  Persisting,
};
// JSON text: "resolving", "downloadedAndVerified", "staged", "installerStarted",
// "installerExited", "awaitingDetection", "persisting".
std::string_view to_string(PendingInstallPhase phase);
std::string_view debug_name(PendingInstallPhase phase);

// A 128-bit UUID. Read from the hyphenated form, the 32 bare hexadecimal digits, the
// hyphenated form in braces or the "urn:uuid:" form, digits in either case; written as
// lower-case hyphenated text of 36 characters.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  // A version 4 UUID from 16 random bytes (sets the version and variant bits).
  static Uuid from_random_bytes(const std::array<std::uint8_t, 16>& random);
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// One journalled install (JSON keys in camelCase; every key required on read).
struct PendingInstallOperation {
  Uuid operation_id;            // "operationId"
  std::string app_id;           // "appId"
  InstallAction action = InstallAction::Install;
  std::string remote_version;   // "remoteVersion"
  InstallerKind installer_kind = InstallerKind::Unknown;  // "installerKind"
  std::string artifact_url;     // "artifactUrl"
  std::string started_at;       // "startedAt", YYYY-MM-DDTHH:MM:SSZ
  PendingInstallPhase phase = PendingInstallPhase::Resolving;
  friend bool operator==(const PendingInstallOperation&, const PendingInstallOperation&) = default;
};

// ---- whole documents ----

// apps.json. The error's to_string() is the reader's description with line and column.
sjson::Result<AppConfig> parse_app_config(std::string_view text);
// Pretty form (two-blank indentation, no line break at the end). Fails only for an identity
// path that is not valid UTF-8: "path contains invalid UTF-8 characters".
sjson::Result<std::string> to_pretty_json(const AppConfig& config);

// operations.json: a JSON array of journal records.
sjson::Result<std::vector<PendingInstallOperation>> parse_pending_operations(std::string_view text);
sjson::Result<std::string> to_pretty_json(const std::vector<PendingInstallOperation>& operations);

// ---- readers and writers of every record, for composing documents ----
// (sjson::parse<T>, sjson::to_compact and sjson::to_pretty work with all of them.)

bool read_json(sjson::Reader& reader, InstallerKind& out);
bool read_json(sjson::Reader& reader, InstalledIdentity& out);
bool read_json(sjson::Reader& reader, AppInstallEntry& out);
bool read_json(sjson::Reader& reader, AppConfig& out);
bool read_json(sjson::Reader& reader, InstallAction& out);
bool read_json(sjson::Reader& reader, PendingInstallPhase& out);
bool read_json(sjson::Reader& reader, Uuid& out);
bool read_json(sjson::Reader& reader, PendingInstallOperation& out);

void write_json(sjson::Writer& writer, InstallerKind value);
void write_json(sjson::Writer& writer, const InstalledIdentity& value);
void write_json(sjson::Writer& writer, const AppInstallEntry& value);
void write_json(sjson::Writer& writer, const AppConfig& value);
void write_json(sjson::Writer& writer, InstallAction value);
void write_json(sjson::Writer& writer, PendingInstallPhase value);
void write_json(sjson::Writer& writer, const Uuid& value);
void write_json(sjson::Writer& writer, const PendingInstallOperation& value);

// ---- debug renderings for log fields ----

std::string debug_string(const InstalledIdentity& value);
std::string debug_string(const AppInstallEntry& value);
std::string debug_string(const AppConfig& value);
std::string debug_string(const PendingInstallOperation& value);
// None, or Some(<enumerator name>).
std::string debug_string(const std::optional<InstallerKind>& value);

}  // namespace tervalune_solmere_hub::state::schema
