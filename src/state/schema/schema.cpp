#include "state/schema.hpp"

#include <utility>

#include "sjson/debug.hpp"

namespace tervalune_solmere_hub::state::schema {
namespace {

using sjson::Field;
using sjson::TaggedVariant;

constexpr std::array<std::string_view, 7> kInstallerKindTexts{
    "msi", "nsis", "deb", "rpm", "appimage", "macapp", "unknown"};
constexpr std::array<std::string_view, 7> kInstallerKindNames{
    "Msi", "Nsis", "Deb", "Rpm", "AppImage", "MacApp", "Unknown"};

constexpr std::array<std::string_view, 7> kInstallActionTexts{
    "install",   "update",         "repair",           "migrateInstaller",
    "reinstall", "alreadyCurrent", "downgradeRequired"};
constexpr std::array<std::string_view, 7> kInstallActionNames{
    "Install",   "Update",         "Repair",           "MigrateInstaller",
    "Reinstall", "AlreadyCurrent", "DowngradeRequired"};

constexpr std::array<std::string_view, 7> kPhaseTexts{
    "resolving",       "downloadedAndVerified", "staged",    "installerStarted",
    "installerExited", "awaitingDetection",     "persisting"};
constexpr std::array<std::string_view, 7> kPhaseNames{
    "Resolving",       "DownloadedAndVerified", "Staged",    "InstallerStarted",
    "InstallerExited", "AwaitingDetection",     "Persisting"};

constexpr std::array<std::string_view, 6> kIdentityNames{
    "WindowsMsi", "WindowsNsis", "DebianPackage", "RpmPackage", "AppImage", "MacApp"};

constexpr std::array<Field, 3> kWindowsMsiFields{
    {{"product_code"}, {"upgrade_code"}, {"install_location"}}};
constexpr std::array<Field, 2> kWindowsNsisFields{{{"uninstall_key"}, {"install_location"}}};
constexpr std::array<Field, 1> kPackageFields{{{"package_name", true}}};
constexpr std::array<Field, 1> kAppImageFields{{{"path", true}}};
constexpr std::array<Field, 2> kMacAppFields{{{"bundle_id"}, {"path", true}}};

constexpr std::array<TaggedVariant, 6> kIdentityVariants{{
    {"windowsMsi", "struct variant InstalledIdentity::WindowsMsi", kWindowsMsiFields},
    {"windowsNsis", "struct variant InstalledIdentity::WindowsNsis", kWindowsNsisFields},
    {"debianPackage", "struct variant InstalledIdentity::DebianPackage", kPackageFields},
    {"rpmPackage", "struct variant InstalledIdentity::RpmPackage", kPackageFields},
    {"appImage", "struct variant InstalledIdentity::AppImage", kAppImageFields},
    {"macApp", "struct variant InstalledIdentity::MacApp", kMacAppFields},
}};

using sjson::read_enum;
using sjson::write_member;

InstalledIdentity::Variant make_identity(std::size_t variant) {
  switch (variant) {
    case 0: return InstalledIdentity::WindowsMsi{};
    case 1: return InstalledIdentity::WindowsNsis{};
    case 2: return InstalledIdentity::DebianPackage{};
    case 3: return InstalledIdentity::RpmPackage{};
    case 4: return InstalledIdentity::AppImage{};
    default: return InstalledIdentity::MacApp{};
  }
}

// Reads field `field` (declared order) of whichever variant the identity holds.
struct IdentityFieldReader {
  sjson::Reader& reader;
  std::size_t field;

  bool operator()(InstalledIdentity::WindowsMsi& value) const {
    switch (field) {
      case 0: return read_json(reader, value.product_code);
      case 1: return read_json(reader, value.upgrade_code);
      default: return read_json(reader, value.install_location);
    }
  }
  bool operator()(InstalledIdentity::WindowsNsis& value) const {
    return field == 0 ? read_json(reader, value.uninstall_key)
                      : read_json(reader, value.install_location);
  }
  bool operator()(InstalledIdentity::DebianPackage& value) const {
    return read_json(reader, value.package_name);
  }
  bool operator()(InstalledIdentity::RpmPackage& value) const {
    return read_json(reader, value.package_name);
  }
  bool operator()(InstalledIdentity::AppImage& value) const {
    return read_json(reader, value.path);
  }
  bool operator()(InstalledIdentity::MacApp& value) const {
    return field == 0 ? read_json(reader, value.bundle_id) : read_json(reader, value.path);
  }
};

struct IdentityFieldWriter {
  sjson::Writer& writer;

  void operator()(const InstalledIdentity::WindowsMsi& value) const {
    write_member(writer, "product_code", value.product_code);
    write_member(writer, "upgrade_code", value.upgrade_code);
    write_member(writer, "install_location", value.install_location);
  }
  void operator()(const InstalledIdentity::WindowsNsis& value) const {
    write_member(writer, "uninstall_key", value.uninstall_key);
    write_member(writer, "install_location", value.install_location);
  }
  void operator()(const InstalledIdentity::DebianPackage& value) const {
    write_member(writer, "package_name", value.package_name);
  }
  void operator()(const InstalledIdentity::RpmPackage& value) const {
    write_member(writer, "package_name", value.package_name);
  }
  void operator()(const InstalledIdentity::AppImage& value) const {
    write_member(writer, "path", value.path);
  }
  void operator()(const InstalledIdentity::MacApp& value) const {
    write_member(writer, "bundle_id", value.bundle_id);
    write_member(writer, "path", value.path);
  }
};

// Debug values.
std::string render(const std::string& value) { return sjson::debug::text(value); }
std::string render(const std::filesystem::path& value) { return sjson::debug::text(value.native()); }
std::string render(std::uint32_t value) { return std::to_string(value); }
std::string render(InstallerKind value) { return std::string(debug_name(value)); }
std::string render(InstallAction value) { return std::string(debug_name(value)); }
std::string render(PendingInstallPhase value) { return std::string(debug_name(value)); }
std::string render(const Uuid& value) { return value.to_string(); }
std::string render(const InstalledIdentity& value) { return debug_string(value); }
std::string render(const AppInstallEntry& value) { return debug_string(value); }
template <class T>
std::string render(const std::vector<T>& values);
template <class T>
std::string render(const std::optional<T>& value);

template <class T>
std::string render(const std::vector<T>& values) {
  return sjson::debug::list(values, [](const T& value) { return render(value); });
}

template <class T>
std::string render(const std::optional<T>& value) {
  return sjson::debug::option(value, [](const T& inner) { return render(inner); });
}

struct IdentityDebug {
  std::string operator()(const InstalledIdentity::WindowsMsi& value) const {
    return sjson::debug::Struct("WindowsMsi")
        .field("product_code", render(value.product_code))
        .field("upgrade_code", render(value.upgrade_code))
        .field("install_location", render(value.install_location))
        .finish();
  }
  std::string operator()(const InstalledIdentity::WindowsNsis& value) const {
    return sjson::debug::Struct("WindowsNsis")
        .field("uninstall_key", render(value.uninstall_key))
        .field("install_location", render(value.install_location))
        .finish();
  }
  std::string operator()(const InstalledIdentity::DebianPackage& value) const {
    return sjson::debug::Struct("DebianPackage")
        .field("package_name", render(value.package_name))
        .finish();
  }
  std::string operator()(const InstalledIdentity::RpmPackage& value) const {
    return sjson::debug::Struct("RpmPackage").field("package_name", render(value.package_name)).finish();
  }
  std::string operator()(const InstalledIdentity::AppImage& value) const {
    return sjson::debug::Struct("AppImage").field("path", render(value.path)).finish();
  }
  std::string operator()(const InstalledIdentity::MacApp& value) const {
    return sjson::debug::Struct("MacApp")
        .field("bundle_id", render(value.bundle_id))
        .field("path", render(value.path))
        .finish();
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- installer kinds ----

std::optional<InstallerKind> installer_kind_from_str(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  std::string lowered(extension);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "msi") return InstallerKind::Msi;
  if (lowered == "exe" || lowered == "nsis") return InstallerKind::Nsis;
  if (lowered == "deb") return InstallerKind::Deb;
  if (lowered == "rpm") return InstallerKind::Rpm;
  if (lowered == "appimage") return InstallerKind::AppImage;
  if (lowered == "app") return InstallerKind::MacApp;
  return std::nullopt;
}

std::string_view to_string(InstallerKind kind) {
  return kInstallerKindTexts[static_cast<std::size_t>(kind)];
}

std::string_view debug_name(InstallerKind kind) {
  return kInstallerKindNames[static_cast<std::size_t>(kind)];
}

std::string_view to_string(InstallAction action) {
  return kInstallActionTexts[static_cast<std::size_t>(action)];
}

std::string_view debug_name(InstallAction action) {
  return kInstallActionNames[static_cast<std::size_t>(action)];
}

std::string_view to_string(PendingInstallPhase phase) {
  return kPhaseTexts[static_cast<std::size_t>(phase)];
}

std::string_view debug_name(PendingInstallPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::string_view InstalledIdentity::tag() const { return kIdentityVariants[value.index()].tag; }

std::string_view InstalledIdentity::variant_name() const { return kIdentityNames[value.index()]; }

// ---- UUID ----

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, kUrnPrefix.size()) == kUrnPrefix) {
    body = text.substr(kUrnPrefix.size());
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  }
  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (body[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(body[i]);
    }
  } else if (body.size() == 32 && body.size() == text.size()) {
    digits = body;
  } else {
    return std::nullopt;
  }
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit(digits[2 * i]);
    const int low = hex_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return uuid;
}

Uuid Uuid::from_random_bytes(const std::array<std::uint8_t, 16>& random) {
  Uuid uuid{random};
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// ---- reading ----

bool read_json(sjson::Reader& reader, InstallerKind& out) {
  return read_enum(reader, "enum InstallerKind", kInstallerKindTexts, out);
}

bool read_json(sjson::Reader& reader, InstallAction& out) {
  return read_enum(reader, "enum InstallAction", kInstallActionTexts, out);
}

bool read_json(sjson::Reader& reader, PendingInstallPhase& out) {
  return read_enum(reader, "enum PendingInstallPhase", kPhaseTexts, out);
}

bool read_json(sjson::Reader& reader, Uuid& out) {
  std::string text;
  if (!reader.read_string(text, "a UUID string")) return false;
  const std::optional<Uuid> uuid = Uuid::parse(text);
  if (!uuid) return reader.fail("UUID parsing failed: invalid UUID text `" + text + "`");
  out = *uuid;
  return true;
}

bool read_json(sjson::Reader& reader, InstalledIdentity& out) {
  out = {};
  return reader.read_internally_tagged(
      "internally tagged enum InstalledIdentity", "type", kIdentityVariants,
      [&](std::size_t variant) { out.value = make_identity(variant); },
      [&](std::size_t, std::size_t field) {
        return std::visit(IdentityFieldReader{reader, field}, out.value);
      });
}

bool read_json(sjson::Reader& reader, AppInstallEntry& out) {
  static constexpr std::array<Field, 8> kFields{{{"app_id", true},
                                                 {"install_path", true},
                                                 {"installed_version"},
                                                 {"schema_version"},
                                                 {"installer_kind"},
                                                 {"install_identity"},
                                                 {"artifact_url"},
                                                 {"last_verified_at"}}};
  out = {};
  return reader.read_struct("struct AppInstallEntry", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.app_id);
      case 1: return read_json(reader, out.install_path);
      case 2: return read_json(reader, out.installed_version);
      case 3: return read_json(reader, out.schema_version);
      case 4: return read_json(reader, out.installer_kind);
      case 5: return read_json(reader, out.install_identity);
      case 6: return read_json(reader, out.artifact_url);
      default: return read_json(reader, out.last_verified_at);
    }
  });
}

bool read_json(sjson::Reader& reader, AppConfig& out) {
  static constexpr std::array<Field, 2> kFields{{{"apps", true}, {"app_order"}}};
  out = {};
  return reader.read_struct("struct AppConfig", kFields, [&](std::size_t field) {
    return field == 0 ? read_json(reader, out.apps) : read_json(reader, out.app_order);
  });
}

bool read_json(sjson::Reader& reader, PendingInstallOperation& out) {
  static constexpr std::array<Field, 8> kFields{{{"operationId", true},
                                                 {"appId", true},
                                                 {"action", true},
                                                 {"remoteVersion", true},
                                                 {"installerKind", true},
                                                 {"artifactUrl", true},
                                                 {"startedAt", true},
                                                 {"phase", true}}};
  out = {};
  return reader.read_struct("struct PendingInstallOperation", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.operation_id);
      case 1: return read_json(reader, out.app_id);
      case 2: return read_json(reader, out.action);
      case 3: return read_json(reader, out.remote_version);
      case 4: return read_json(reader, out.installer_kind);
      case 5: return read_json(reader, out.artifact_url);
      case 6: return read_json(reader, out.started_at);
      default: return read_json(reader, out.phase);
    }
  });
}

sjson::Result<AppConfig> parse_app_config(std::string_view text) {
  return sjson::parse<AppConfig>(text);
}

sjson::Result<std::vector<PendingInstallOperation>> parse_pending_operations(
    std::string_view text) {
  return sjson::parse<std::vector<PendingInstallOperation>>(text);
}

// ---- writing ----

void write_json(sjson::Writer& writer, InstallerKind value) { writer.string(to_string(value)); }
void write_json(sjson::Writer& writer, InstallAction value) { writer.string(to_string(value)); }
void write_json(sjson::Writer& writer, PendingInstallPhase value) {
  writer.string(to_string(value));
}
void write_json(sjson::Writer& writer, const Uuid& value) { writer.string(value.to_string()); }

void write_json(sjson::Writer& writer, const InstalledIdentity& value) {
  writer.begin_object();
  writer.key("type");
  writer.string(value.tag());
  std::visit(IdentityFieldWriter{writer}, value.value);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const AppInstallEntry& value) {
  writer.begin_object();
  write_member(writer, "app_id", value.app_id);
  write_member(writer, "install_path", value.install_path);
  write_member(writer, "installed_version", value.installed_version);
  write_member(writer, "schema_version", value.schema_version);
  write_member(writer, "installer_kind", value.installer_kind);
  write_member(writer, "install_identity", value.install_identity);
  write_member(writer, "artifact_url", value.artifact_url);
  write_member(writer, "last_verified_at", value.last_verified_at);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const AppConfig& value) {
  writer.begin_object();
  write_member(writer, "apps", value.apps);
  write_member(writer, "app_order", value.app_order);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const PendingInstallOperation& value) {
  writer.begin_object();
  write_member(writer, "operationId", value.operation_id);
  write_member(writer, "appId", value.app_id);
  write_member(writer, "action", value.action);
  write_member(writer, "remoteVersion", value.remote_version);
  write_member(writer, "installerKind", value.installer_kind);
  write_member(writer, "artifactUrl", value.artifact_url);
  write_member(writer, "startedAt", value.started_at);
  write_member(writer, "phase", value.phase);
  writer.end_object();
}

sjson::Result<std::string> to_pretty_json(const AppConfig& config) {
  return sjson::to_pretty(config);
}

sjson::Result<std::string> to_pretty_json(const std::vector<PendingInstallOperation>& operations) {
  return sjson::to_pretty(operations);
}

// ---- debug renderings ----

std::string debug_string(const InstalledIdentity& value) {
  return std::visit(IdentityDebug{}, value.value);
}

std::string debug_string(const AppInstallEntry& value) {
  return sjson::debug::Struct("AppInstallEntry")
      .field("app_id", render(value.app_id))
      .field("install_path", render(value.install_path))
      .field("installed_version", render(value.installed_version))
      .field("schema_version", render(value.schema_version))
      .field("installer_kind", render(value.installer_kind))
      .field("install_identity", render(value.install_identity))
      .field("artifact_url", render(value.artifact_url))
      .field("last_verified_at", render(value.last_verified_at))
      .finish();
}

std::string debug_string(const AppConfig& value) {
  return sjson::debug::Struct("AppConfig")
      .field("apps", render(value.apps))
      .field("app_order", render(value.app_order))
      .finish();
}

std::string debug_string(const PendingInstallOperation& value) {
  return sjson::debug::Struct("PendingInstallOperation")
      .field("operation_id", render(value.operation_id))
      .field("app_id", render(value.app_id))
      .field("action", render(value.action))
      .field("remote_version", render(value.remote_version))
      .field("installer_kind", render(value.installer_kind))
      .field("artifact_url", render(value.artifact_url))
      .field("started_at", render(value.started_at))
      .field("phase", render(value.phase))
      .finish();
}

std::string debug_string(const std::optional<InstallerKind>& value) { return render(value); }

}  // namespace tervalune_solmere_hub::state::schema
