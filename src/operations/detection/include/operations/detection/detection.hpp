// What detection finds of an installed application on disk. The search by catalogue entry
// lives in detection/macos.hpp; this header also offers the probe of one known path.
#pragma once

#include <filesystem>
#include <optional>

#include "semver/semver.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::detection {

// An installed copy as observed. Never serialised; copied by value.
struct ObservedInstallation {
  std::filesystem::path path;  // the bundle, folder or file that was found
  std::optional<state::schema::InstalledIdentity> identity;
  std::optional<semver::Version> version;  // from Info.plist; absent when unreadable
  bool needs_repair = false;               // neither detector sets it
  std::optional<state::schema::InstallerKind> installer_kind;  // always set by both detectors

  friend bool operator==(const ObservedInstallation&, const ObservedInstallation&) = default;
};

// Probes one known path (a recorded install path, an install target) and classifies it by
// its extension: nothing when there is nothing at the path or when it is a folder whose
// extension names no installer kind. A file with an unknown extension is kind Unknown. A
// bundle (extension "app", any letter case) is read for its identifier and version.
std::optional<ObservedInstallation> detect_at_path(const std::filesystem::path& path);

}  // namespace tervalune_solmere_hub::operations::detection
