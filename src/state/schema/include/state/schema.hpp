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
#include <type_traits>
#include <variant>
#include <vector>

#include "sjson/error.hpp"
#include "sjson/record.hpp"

namespace tervalune_solmere_hub::state::schema {

// ---- installer kinds ----

enum class InstallerKind : std::uint8_t { Msi, Nsis, Deb, Rpm, AppImage, MacApp, Unknown };

// Classifies a file extension (without its dot) after ASCII lower-casing: "msi", "exe" or
// "nsis", "deb", "rpm", "appimage", "app". Any other text, the empty text and "unknown"
// included, gives nothing; no text gives Unknown.
std::optional<InstallerKind> installer_kind_from_str(std::string_view extension);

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

// The new bundle's own mode while a swap has made its root writable for the move: the
// permission bits (at most 0777) and the folder they belong to, told apart from any other by
// its device and inode, which a rename keeps.
struct BundleMode {
  std::uint32_t mode = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const BundleMode&, const BundleMode&) = default;
};

// Whether a mode holds nothing but permission bits (0 to 0777): no set-user-id, set-group-id
// or sticky bit, nor anything above them.
constexpr bool holds_only_permission_bits(const std::optional<std::uint32_t>& mode) {
  return !mode || *mode <= 0777;
}

// One journalled install (JSON keys in camelCase; every key required on read but the three
// paths of the bundle swap and the new bundle's mode with its folder, which are written only
// while a swap is under way).
struct PendingInstallOperation {
  Uuid operation_id;
  std::string app_id;
  InstallAction action = InstallAction::Install;
  std::string remote_version;
  InstallerKind installer_kind = InstallerKind::Unknown;
  std::string artifact_url;
  std::string started_at;  // YYYY-MM-DDTHH:MM:SSZ
  PendingInstallPhase phase = PendingInstallPhase::Resolving;
  // Where the new bundle goes, the hidden folder it is staged in beside it, and the hidden
  // name the old bundle is moved to: what start-up recovery needs to finish or undo a swap
  // that a crash cut short.
  std::optional<std::string> target_path;
  std::optional<std::string> staging_path;
  std::optional<std::string> aside_path;
  // The new bundle's own mode (BundleMode) while the swap has made its root writable for the
  // move, so that the recovery can give it back to that folder and no other.
  std::optional<std::uint32_t> bundle_mode;
  std::optional<std::uint64_t> bundle_device;
  std::optional<std::uint64_t> bundle_inode;
  friend bool operator==(const PendingInstallOperation&, const PendingInstallOperation&) = default;
};

// operations.json as the journal reads it: its entries, and the optional keys whose invalid
// value was taken as unknown, each with the position of its entry.
struct JournalDocument {
  struct SetAside {
    std::size_t entry = 0;
    std::string_view key;
  };
  std::vector<PendingInstallOperation> entries;
  std::vector<SetAside> set_aside;
};

// ---- whole documents ----

// apps.json. The error's to_string() is the reader's description with line and column.
sjson::Result<AppConfig> parse_app_config(std::string_view text);
// Pretty form (two-blank indentation, no line break at the end). Fails only for an identity
// path that is not valid UTF-8: "path contains invalid UTF-8 characters".
sjson::Result<std::string> to_pretty_json(const AppConfig& config);

// operations.json: a JSON array of journal records. The keys only this hub adds to an entry
// (the swap's paths and the new bundle's mode and folder) are read leniently: an invalid value
// makes that key unknown and leaves the rest of the entry, and of the file, to the usual
// rules.
sjson::Result<std::vector<PendingInstallOperation>> parse_pending_operations(std::string_view text);
// The same, telling which keys were taken as unknown in which entry.
sjson::Result<JournalDocument> read_journal_document(std::string_view text);
sjson::Result<std::string> to_pretty_json(const std::vector<PendingInstallOperation>& operations);

// ---- JSON forms and debug renderings ----
// One description per type; the strict reader, the compact and pretty writers and the debug
// rendering ("Name { field: value, ... }") are made from it (sjson/record.hpp), so
// sjson::parse<T>, sjson::to_compact, sjson::to_pretty and debug_string work with all of them.
// Every key is written, an absent optional value as null. For the enumerations, to_string gives
// the JSON text (for installer kinds also the display text) and debug_name the enumerator name.

constexpr auto describe(std::type_identity<InstallerKind>) {
  return sjson::enumeration<InstallerKind>("InstallerKind", {{"msi", "Msi"},
                                                             {"nsis", "Nsis"},
                                                             {"deb", "Deb"},
                                                             {"rpm", "Rpm"},
                                                             {"appimage", "AppImage"},
                                                             {"macapp", "MacApp"},
                                                             {"unknown", "Unknown"}});
}

constexpr auto describe(std::type_identity<InstallAction>) {
  return sjson::enumeration<InstallAction>("InstallAction", {{"install", "Install"},
                                                             {"update", "Update"},
                                                             {"repair", "Repair"},
                                                             {"migrateInstaller", "MigrateInstaller"},
                                                             {"reinstall", "Reinstall"},
                                                             {"alreadyCurrent", "AlreadyCurrent"},
                                                             {"downgradeRequired", "DowngradeRequired"}});
}

constexpr auto describe(std::type_identity<PendingInstallPhase>) {
  return sjson::enumeration<PendingInstallPhase>(
      "PendingInstallPhase", {{"resolving", "Resolving"},
                              {"downloadedAndVerified", "DownloadedAndVerified"},
                              {"staged", "Staged"},
                              {"installerStarted", "InstallerStarted"},
                              {"installerExited", "InstallerExited"},
                              {"awaitingDetection", "AwaitingDetection"},
                              {"persisting", "Persisting"}});
}

constexpr auto describe(std::type_identity<InstalledIdentity::WindowsMsi>) {
  using R = InstalledIdentity::WindowsMsi;
  return sjson::record<R>("WindowsMsi", sjson::Absent::Null,
                          sjson::field("product_code", &R::product_code),
                          sjson::field("upgrade_code", &R::upgrade_code),
                          sjson::field("install_location", &R::install_location));
}

constexpr auto describe(std::type_identity<InstalledIdentity::WindowsNsis>) {
  using R = InstalledIdentity::WindowsNsis;
  return sjson::record<R>("WindowsNsis", sjson::Absent::Null,
                          sjson::field("uninstall_key", &R::uninstall_key),
                          sjson::field("install_location", &R::install_location));
}

constexpr auto describe(std::type_identity<InstalledIdentity::DebianPackage>) {
  using R = InstalledIdentity::DebianPackage;
  return sjson::record<R>("DebianPackage", sjson::Absent::Null,
                          sjson::field("package_name", &R::package_name));
}

constexpr auto describe(std::type_identity<InstalledIdentity::RpmPackage>) {
  using R = InstalledIdentity::RpmPackage;
  return sjson::record<R>("RpmPackage", sjson::Absent::Null,
                          sjson::field("package_name", &R::package_name));
}

constexpr auto describe(std::type_identity<InstalledIdentity::AppImage>) {
  using R = InstalledIdentity::AppImage;
  return sjson::record<R>("AppImage", sjson::Absent::Null, sjson::field("path", &R::path));
}

constexpr auto describe(std::type_identity<InstalledIdentity::MacApp>) {
  using R = InstalledIdentity::MacApp;
  return sjson::record<R>("MacApp", sjson::Absent::Null, sjson::field("bundle_id", &R::bundle_id),
                          sjson::field("path", &R::path));
}

// Tags in the order of InstalledIdentity::Variant.
constexpr auto describe(std::type_identity<InstalledIdentity>) {
  return sjson::tagged("InstalledIdentity", "type", &InstalledIdentity::value,
                       {"windowsMsi", "windowsNsis", "debianPackage", "rpmPackage", "appImage",
                        "macApp"});
}

constexpr auto describe(std::type_identity<AppInstallEntry>) {
  using R = AppInstallEntry;
  return sjson::record<R>("AppInstallEntry", sjson::Absent::Null,
                          sjson::field("app_id", &R::app_id),
                          sjson::field("install_path", &R::install_path),
                          sjson::field("installed_version", &R::installed_version),
                          sjson::field("schema_version", &R::schema_version).defaulted(),
                          sjson::field("installer_kind", &R::installer_kind),
                          sjson::field("install_identity", &R::install_identity),
                          sjson::field("artifact_url", &R::artifact_url),
                          sjson::field("last_verified_at", &R::last_verified_at));
}

constexpr auto describe(std::type_identity<AppConfig>) {
  return sjson::record<AppConfig>("AppConfig", sjson::Absent::Null,
                                  sjson::field("apps", &AppConfig::apps),
                                  sjson::field("app_order", &AppConfig::app_order).defaulted());
}

// JSON keys in camelCase, debug names as the members are called. The swap paths and the mode
// are left out when absent, so an entry without a swap is written as before; an invalid value
// of one of them on read is taken as unknown, since a damaged key must not cost the entries
// (and the swaps they name) of the whole file.
constexpr auto describe(std::type_identity<PendingInstallOperation>) {
  using R = PendingInstallOperation;
  return sjson::record<R>(
      "PendingInstallOperation", sjson::Absent::Omit,
      sjson::field("operationId", &R::operation_id).debug_as("operation_id"),
      sjson::field("appId", &R::app_id).debug_as("app_id"),
      sjson::field("action", &R::action),
      sjson::field("remoteVersion", &R::remote_version).debug_as("remote_version"),
      sjson::field("installerKind", &R::installer_kind).debug_as("installer_kind"),
      sjson::field("artifactUrl", &R::artifact_url).debug_as("artifact_url"),
      sjson::field("startedAt", &R::started_at).debug_as("started_at"),
      sjson::field("phase", &R::phase),
      sjson::field("targetPath", &R::target_path).debug_as("target_path").unknown_when_invalid(),
      sjson::field("stagingPath", &R::staging_path).debug_as("staging_path").unknown_when_invalid(),
      sjson::field("asidePath", &R::aside_path).debug_as("aside_path").unknown_when_invalid(),
      sjson::field("bundleMode", &R::bundle_mode).debug_as("bundle_mode").unknown_when_invalid(&holds_only_permission_bits),
      sjson::field("bundleDevice", &R::bundle_device).debug_as("bundle_device").unknown_when_invalid(),
      sjson::field("bundleInode", &R::bundle_inode).debug_as("bundle_inode").unknown_when_invalid());
}

using sjson::debug_name;
using sjson::debug_string;
using sjson::read_json;
using sjson::to_string;
using sjson::write_json;

// A UUID is a JSON string (any of the four forms on read), and its text in debug renderings.
bool read_json(sjson::Reader& reader, Uuid& out);
void write_json(sjson::Writer& writer, const Uuid& value);
std::string debug_string(const Uuid& value);

}  // namespace tervalune_solmere_hub::state::schema
