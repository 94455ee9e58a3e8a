// What an install request means for one application, decided from what detection found on
// disk and from the release: install, update, repair, reinstall, a change of installer
// kind, nothing to do, or a refused downgrade. Pure functions: no files, no logging, no
// state; safe from any thread.
#pragma once

#include <expected>
#include <optional>

#include "operations/detection/detection.hpp"
#include "operations/error/error.hpp"
#include "semver/semver.hpp"

namespace tervalune_solmere_hub::operations::policy {

using detection::ObservedInstallation;
using error::InstallAction;
using error::InstallerKind;

// The decision that makes a download unnecessary, or nothing: a downgrade is refused
// whatever the artifact is, and a copy of the release version with the same, known installer
// kind is current. Everything else waits for the artifact.
std::optional<InstallAction> plan_pre_download(const std::optional<ObservedInstallation>& observed,
                                               const semver::Version& release_version, InstallerKind release_kind);

// The action for the installed copy and the release (the release kind from the URL before
// the download). Never fails; the error type is the pipeline's.
std::expected<InstallAction, error::Error> determine_install_action(const std::optional<ObservedInstallation>& observed,
                                                                   const semver::Version& release_version,
                                                                   InstallerKind release_kind);

// The same decision once the artifact has been inspected, with the inspected kind.
std::expected<InstallAction, error::Error> plan_post_download(const std::optional<ObservedInstallation>& observed,
                                                             const semver::Version& release_version,
                                                             InstallerKind inspected_kind);

}  // namespace tervalune_solmere_hub::operations::policy
