// The latest release of a catalogue application: the self-update facility, pointed at the
// application's own release document and key, is asked for whatever release the document
// names (older or equal ones too; the install policy decides what to do with it). Every call
// fetches the document anew.
#pragma once

#include <expected>

#include <framework/app.hpp>
#include <framework/updater.hpp>
#include <semver/semver.hpp>

#include "manifest/model.hpp"
#include "operations/error/error.hpp"

namespace tervalune_solmere_hub::operations::release {

using error::InstallerKind;

struct ResolvedCatalogRelease {
  framework::updater::Release release;  // what the check found, with what its download needs
  semver::Version version;              // the release's version; 0.0.0 when its text does not parse
  InstallerKind installer_hint = InstallerKind::Unknown;  // from the download URL's file name
};

// How long one release check may take, the whole request included.
inline constexpr std::chrono::seconds kReleaseCheckTimeout{60};

// Resolves the entry's release with a checker made from the hub's own self-update settings.
// Blocks for the network request: call it from a task.
std::expected<ResolvedCatalogRelease, error::Error> resolve_catalog_release(const framework::AppHandle& app,
                                                                           const manifest::AppEntry& app_config);

// The same with the hub's settings given as a builder (its endpoints and key are replaced).
std::expected<ResolvedCatalogRelease, error::Error> resolve_catalog_release(
    const std::expected<framework::updater::CheckerBuilder, framework::updater::Error>& hub_checker,
    const manifest::AppEntry& app_config);

}  // namespace tervalune_solmere_hub::operations::release
