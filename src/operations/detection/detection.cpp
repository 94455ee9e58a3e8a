/*
 * Probes one known path for an installed application. A path holding a NUL, one that cannot be
 * stat-ed, or one where nothing exists gives nothing. Anything else is classified by its
 * extension, and a path-only identity is built for that kind. For bundles, the macOS detector then
 * fills in the identifier and version. A folder whose extension names no installer kind is skipped
 * with a DEBUG line, while any other file becomes kind Unknown.
 */
#include "operations/detection/detection.hpp"

#include <string>
#include <system_error>

#include "operations/detection/macos.hpp"
#include "sjson/text.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::operations::detection {
namespace {

namespace fs = std::filesystem;
using state::schema::InstalledIdentity;
using state::schema::InstallerKind;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::detection";

// The extension of the last component (a trailing separator ignored), without its dot; empty
// when there is none or when it is not valid UTF-8.
std::string extension_text(const fs::path& path) {
  fs::path last = path;
  // A path ending in a separator, such as "Foo.app/", has an empty filename, so its parent
  // "Foo.app" stands in and the extension still reads "app".
  if (!last.has_filename() && last.has_parent_path()) last = last.parent_path();
  std::string extension = last.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  // An extension that is not valid UTF-8 comes back empty, so the path is classified as if it had
  // none.
  if (!sjson::is_valid_utf8(extension)) return {};
  return extension;
}

InstalledIdentity identity_for(InstallerKind kind, const fs::path& path) {
  switch (kind) {
    case InstallerKind::Msi:
    case InstallerKind::Nsis:
      return InstalledIdentity{InstalledIdentity::WindowsNsis{std::nullopt, path}};
    case InstallerKind::MacApp:
      return InstalledIdentity{InstalledIdentity::MacApp{std::nullopt, path}};
    case InstallerKind::Deb:
    case InstallerKind::Rpm:
    case InstallerKind::AppImage:
    case InstallerKind::Unknown:
      break;
  }
  // Deb, Rpm, AppImage and Unknown all fall through to here and get an AppImage identity that
  // carries only the path.
  return InstalledIdentity{InstalledIdentity::AppImage{path}};
}

}  // namespace

std::optional<ObservedInstallation> detect_at_path(const fs::path& path) {
  // The system would read such a path only up to the NUL: it names nothing.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  // Follows symbolic links, and any error (a denied permission, say) counts as nothing being
  // there.
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;

  std::optional<InstallerKind> kind = state::schema::installer_kind_from_str(extension_text(path));
  if (!kind) {
    if (fs::is_directory(status)) {
      TRACE_DEBUG(kTarget, "Ignoring unclassifiable directory during path probe",
                  trace::display("path", path.string()));
      return std::nullopt;
    }
    kind = InstallerKind::Unknown;
  }

  ObservedInstallation observed;
  observed.path = path;
  observed.identity = identity_for(*kind, path);
  observed.needs_repair = false;
  observed.installer_kind = *kind;
  // Reads Info.plist and replaces identity and version only for MacApp; every other kind keeps the
  // path-only identity set above.
  macos::enrich_observed(observed, *kind, path);
  return observed;
}

}  // namespace tervalune_solmere_hub::operations::detection
