#include "manifest/model.hpp"

#include <array>
#include <utility>

#include "sjson/debug.hpp"

namespace tervalune_solmere_hub::manifest {
namespace {

using sjson::Field;

constexpr std::array<std::string_view, 4> kMigrationStrategyTexts{
    "in_place", "uninstall_then_install", "defer_until_update", "unsupported"};
constexpr std::array<std::string_view, 4> kMigrationStrategyNames{
    "InPlace", "UninstallThenInstall", "DeferUntilUpdate", "Unsupported"};

// Reply form: an absent optional field is left out.
template <class T>
void write_member(sjson::Writer& writer, std::string_view key, const std::optional<T>& value) {
  if (!value) return;
  writer.key(key);
  write_json(writer, *value);
}

using sjson::write_member;

// Debug values; records render through their debug_string.
std::string render(const std::string& value) { return sjson::debug::text(value); }
std::string render(bool value) { return sjson::debug::boolean(value); }
std::string render(std::uint64_t value) { return std::to_string(value); }
std::string render(std::int32_t value) { return std::to_string(value); }
std::string render(MigrationStrategy value) { return std::string(debug_name(value)); }
std::string render(const WindowsDetectionIdentity& value) { return debug_string(value); }
std::string render(const MacOSDetectionIdentity& value) { return debug_string(value); }
std::string render(const AppDetectionConfig& value) { return debug_string(value); }
std::string render(const AppPlatformInstallationConfig& value) { return debug_string(value); }
std::string render(const AppInstallationConfig& value) { return debug_string(value); }
std::string render(const PlatformCommand& value) { return debug_string(value); }
std::string render(const AppUninstallConfig& value) { return debug_string(value); }
std::string render(const AppEntry& value) { return debug_string(value); }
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

}  // namespace

std::string_view to_string(MigrationStrategy strategy) {
  return kMigrationStrategyTexts[static_cast<std::size_t>(strategy)];
}

std::string_view debug_name(MigrationStrategy strategy) {
  return kMigrationStrategyNames[static_cast<std::size_t>(strategy)];
}

// ---- reading ----

bool read_json(sjson::Reader& reader, MigrationStrategy& out) {
  return sjson::read_enum(reader, "enum MigrationStrategy", kMigrationStrategyTexts, out);
}

bool read_json(sjson::Reader& reader, WindowsDetectionIdentity& out) {
  static constexpr std::array<Field, 3> kFields{
      {{"msi_upgrade_code"}, {"nsis_uninstall_key"}, {"executable_names"}}};
  out = {};
  return reader.read_struct("struct WindowsDetectionIdentity", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.msi_upgrade_code);
      case 1: return read_json(reader, out.nsis_uninstall_key);
      default: return read_json(reader, out.executable_names);
    }
  });
}

bool read_json(sjson::Reader& reader, MacOSDetectionIdentity& out) {
  static constexpr std::array<Field, 3> kFields{
      {{"bundle_id"}, {"bundle_name"}, {"executable_names"}}};
  out = {};
  return reader.read_struct("struct MacOSDetectionIdentity", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.bundle_id);
      case 1: return read_json(reader, out.bundle_name);
      default: return read_json(reader, out.executable_names);
    }
  });
}

bool read_json(sjson::Reader& reader, AppDetectionConfig& out) {
  static constexpr std::array<Field, 5> kFields{
      {{"windows"}, {"macos"}, {"linux"}, {"windows_identity"}, {"macos_identity"}}};
  out = {};
  return reader.read_struct("struct AppDetectionConfig", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.windows);
      case 1: return read_json(reader, out.macos);
      case 2: return read_json(reader, out.linux);
      case 3: return read_json(reader, out.windows_identity);
      default: return read_json(reader, out.macos_identity);
    }
  });
}

bool read_json(sjson::Reader& reader, AppPlatformInstallationConfig& out) {
  static constexpr std::array<Field, 4> kFields{{{"nsis_args"},
                                                 {"success_exit_codes"},
                                                 {"detection_timeout_seconds"},
                                                 {"migration_strategy"}}};
  out = {};
  return reader.read_struct(
      "struct AppPlatformInstallationConfig", kFields, [&](std::size_t field) {
        switch (field) {
          case 0: return read_json(reader, out.nsis_args);
          case 1: return read_json(reader, out.success_exit_codes);
          case 2: return read_json(reader, out.detection_timeout_seconds);
          default: return read_json(reader, out.migration_strategy);
        }
      });
}

bool read_json(sjson::Reader& reader, AppInstallationConfig& out) {
  static constexpr std::array<Field, 3> kFields{{{"windows"}, {"macos"}, {"linux"}}};
  out = {};
  return reader.read_struct("struct AppInstallationConfig", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.windows);
      case 1: return read_json(reader, out.macos);
      default: return read_json(reader, out.linux);
    }
  });
}

bool read_json(sjson::Reader& reader, PlatformCommand& out) {
  static constexpr std::array<Field, 2> kFields{{{"command", true}, {"args"}}};
  out = {};
  return reader.read_struct("struct PlatformCommand", kFields, [&](std::size_t field) {
    return field == 0 ? read_json(reader, out.command) : read_json(reader, out.args);
  });
}

bool read_json(sjson::Reader& reader, AppUninstallConfig& out) {
  static constexpr std::array<Field, 3> kFields{{{"windows"}, {"macos"}, {"linux"}}};
  out = {};
  return reader.read_struct("struct AppUninstallConfig", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.windows);
      case 1: return read_json(reader, out.macos);
      default: return read_json(reader, out.linux);
    }
  });
}

bool read_json(sjson::Reader& reader, AppEntry& out) {
  static constexpr std::array<Field, 11> kFields{{{"id", true},
                                                  {"display_name", true},
                                                  {"description", true},
                                                  {"updater_latest_json_url"},
                                                  {"updater_pubkey"},
                                                  {"icon"},
                                                  {"coming_soon", true},
                                                  {"early_access", true},
                                                  {"detection"},
                                                  {"installation"},
                                                  {"uninstall"}}};
  out = {};
  return reader.read_struct("struct AppEntry", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_json(reader, out.id);
      case 1: return read_json(reader, out.display_name);
      case 2: return read_json(reader, out.description);
      case 3: return read_json(reader, out.updater_latest_json_url);
      case 4: return read_json(reader, out.updater_pubkey);
      case 5: return read_json(reader, out.icon);
      case 6: return read_json(reader, out.coming_soon);
      case 7: return read_json(reader, out.early_access);
      case 8: return read_json(reader, out.detection);
      case 9: return read_json(reader, out.installation);
      default: return read_json(reader, out.uninstall);
    }
  });
}

bool read_json(sjson::Reader& reader, AppManifest& out) {
  static constexpr std::array<Field, 1> kFields{{{"apps", true}}};
  out = {};
  return reader.read_struct("struct AppManifest", kFields,
                            [&](std::size_t) { return read_json(reader, out.apps); });
}

sjson::Result<AppManifest> parse_app_manifest(std::string_view text) {
  return sjson::parse<AppManifest>(text);
}

sjson::Result<AppManifest> parse_app_manifest_bytes(std::span<const std::uint8_t> body) {
  return sjson::parse_bytes<AppManifest>(body);
}

// ---- reply form ----

void write_json(sjson::Writer& writer, MigrationStrategy value) { writer.string(to_string(value)); }

void write_json(sjson::Writer& writer, const WindowsDetectionIdentity& value) {
  writer.begin_object();
  write_member(writer, "msi_upgrade_code", value.msi_upgrade_code);
  write_member(writer, "nsis_uninstall_key", value.nsis_uninstall_key);
  write_member(writer, "executable_names", value.executable_names);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const MacOSDetectionIdentity& value) {
  writer.begin_object();
  write_member(writer, "bundle_id", value.bundle_id);
  write_member(writer, "bundle_name", value.bundle_name);
  write_member(writer, "executable_names", value.executable_names);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const AppDetectionConfig& value) {
  writer.begin_object();
  write_member(writer, "windows", value.windows);
  write_member(writer, "macos", value.macos);
  write_member(writer, "linux", value.linux);
  write_member(writer, "windows_identity", value.windows_identity);
  write_member(writer, "macos_identity", value.macos_identity);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const AppPlatformInstallationConfig& value) {
  writer.begin_object();
  write_member(writer, "nsis_args", value.nsis_args);
  write_member(writer, "success_exit_codes", value.success_exit_codes);
  write_member(writer, "detection_timeout_seconds", value.detection_timeout_seconds);
  write_member(writer, "migration_strategy", value.migration_strategy);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const AppInstallationConfig& value) {
  writer.begin_object();
  write_member(writer, "windows", value.windows);
  write_member(writer, "macos", value.macos);
  write_member(writer, "linux", value.linux);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const PlatformCommand& value) {
  writer.begin_object();
  write_member(writer, "command", value.command);
  write_member(writer, "args", value.args);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const AppUninstallConfig& value) {
  writer.begin_object();
  write_member(writer, "windows", value.windows);
  write_member(writer, "macos", value.macos);
  write_member(writer, "linux", value.linux);
  writer.end_object();
}

void write_json(sjson::Writer& writer, const AppEntry& value) {
  writer.begin_object();
  write_member(writer, "id", value.id);
  write_member(writer, "display_name", value.display_name);
  write_member(writer, "description", value.description);
  write_member(writer, "updater_latest_json_url", value.updater_latest_json_url);
  write_member(writer, "updater_pubkey", value.updater_pubkey);
  write_member(writer, "icon", value.icon);
  write_member(writer, "coming_soon", value.coming_soon);
  write_member(writer, "early_access", value.early_access);
  write_member(writer, "detection", value.detection);
  write_member(writer, "installation", value.installation);
  write_member(writer, "uninstall", value.uninstall);
  writer.end_object();
}

std::string to_reply_json(const AppEntry& entry) {
  // Catalogue records hold no paths, so writing them cannot fail.
  return sjson::to_compact(entry).value();
}

std::string to_reply_json(const std::vector<AppEntry>& entries) {
  return sjson::to_compact(entries).value();
}

// ---- debug renderings ----

std::string debug_string(const WindowsDetectionIdentity& value) {
  return sjson::debug::Struct("WindowsDetectionIdentity")
      .field("msi_upgrade_code", render(value.msi_upgrade_code))
      .field("nsis_uninstall_key", render(value.nsis_uninstall_key))
      .field("executable_names", render(value.executable_names))
      .finish();
}

std::string debug_string(const MacOSDetectionIdentity& value) {
  return sjson::debug::Struct("MacOSDetectionIdentity")
      .field("bundle_id", render(value.bundle_id))
      .field("bundle_name", render(value.bundle_name))
      .field("executable_names", render(value.executable_names))
      .finish();
}

std::string debug_string(const AppDetectionConfig& value) {
  return sjson::debug::Struct("AppDetectionConfig")
      .field("windows", render(value.windows))
      .field("macos", render(value.macos))
      .field("linux", render(value.linux))
      .field("windows_identity", render(value.windows_identity))
      .field("macos_identity", render(value.macos_identity))
      .finish();
}

std::string debug_string(const AppPlatformInstallationConfig& value) {
  return sjson::debug::Struct("AppPlatformInstallationConfig")
      .field("nsis_args", render(value.nsis_args))
      .field("success_exit_codes", render(value.success_exit_codes))
      .field("detection_timeout_seconds", render(value.detection_timeout_seconds))
      .field("migration_strategy", render(value.migration_strategy))
      .finish();
}

std::string debug_string(const AppInstallationConfig& value) {
  return sjson::debug::Struct("AppInstallationConfig")
      .field("windows", render(value.windows))
      .field("macos", render(value.macos))
      .field("linux", render(value.linux))
      .finish();
}

std::string debug_string(const PlatformCommand& value) {
  return sjson::debug::Struct("PlatformCommand")
      .field("command", render(value.command))
      .field("args", render(value.args))
      .finish();
}

std::string debug_string(const AppUninstallConfig& value) {
  return sjson::debug::Struct("AppUninstallConfig")
      .field("windows", render(value.windows))
      .field("macos", render(value.macos))
      .field("linux", render(value.linux))
      .finish();
}

std::string debug_string(const AppEntry& value) {
  return sjson::debug::Struct("AppEntry")
      .field("id", render(value.id))
      .field("display_name", render(value.display_name))
      .field("description", render(value.description))
      .field("updater_latest_json_url", render(value.updater_latest_json_url))
      .field("updater_pubkey", render(value.updater_pubkey))
      .field("icon", render(value.icon))
      .field("coming_soon", render(value.coming_soon))
      .field("early_access", render(value.early_access))
      .field("detection", render(value.detection))
      .field("installation", render(value.installation))
      .field("uninstall", render(value.uninstall))
      .finish();
}

std::string debug_string(const AppManifest& value) {
  return sjson::debug::Struct("AppManifest").field("apps", render(value.apps)).finish();
}

std::string debug_string(const std::optional<MigrationStrategy>& value) { return render(value); }

}  // namespace tervalune_solmere_hub::manifest
