/*
 * Both planners share decide, which follows a fixed precedence: no copy, then a copy needing
 * repair, then a copy without a version, then the version comparison, then the installer kind.
 * plan_pre_download repeats only the branches that make a download pointless and returns nothing
 * for the rest. The caller then downloads and calls plan_post_download with the inspected kind.
 * determine_install_action and plan_post_download differ only in which kind they pass, and neither
 * ever returns an error.
 */
#include "operations/policy/policy.hpp"

#include <compare>

namespace tervalune_solmere_hub::operations::policy {
namespace {

// All five parts count: 1.4.0 and 1.4.0+7 are different versions, the second one higher.
std::strong_ordering installed_against_release(const semver::Version& installed, const semver::Version& release) {
  return semver::compare(installed, release);
}

InstallAction decide(const std::optional<ObservedInstallation>& observed, const semver::Version& release_version,
                     InstallerKind release_kind) {
  if (!observed) return InstallAction::Install;
  if (observed->needs_repair) return InstallAction::Repair;
  // A copy whose version is unknown cannot be compared with the release, so it is reinstalled
  // rather than updated or kept.
  if (!observed->version) return InstallAction::Reinstall;
  const auto order = installed_against_release(*observed->version, release_version);
  if (order > 0) return InstallAction::DowngradeRequired;
  if (order < 0) return InstallAction::Update;
  // Without a recorded kind there is nothing to migrate from.
  if (!observed->installer_kind || *observed->installer_kind == release_kind) return InstallAction::AlreadyCurrent;
  return InstallAction::MigrateInstaller;
}

}  // namespace

std::optional<InstallAction> plan_pre_download(const std::optional<ObservedInstallation>& observed,
                                               const semver::Version& release_version, InstallerKind release_kind) {
  // Install, repair and reinstall all need the artifact, so these cases leave the decision until
  // after the download.
  if (!observed || observed->needs_repair || !observed->version) return std::nullopt;
  const auto order = installed_against_release(*observed->version, release_version);
  if (order > 0) return InstallAction::DowngradeRequired;
  if (order < 0) return std::nullopt;
  // A URL that does not tell the kind cannot prove the copy current; the artifact will.
  if (release_kind == InstallerKind::Unknown) return std::nullopt;
  // Unlike decide, a copy with no recorded kind is not current here, because an empty optional
  // never equals release_kind. Example: installed 1.4.0 with no kind and release 1.4.0 as Msi
  // gives nothing here, so the download goes ahead, and plan_post_download later returns
  // AlreadyCurrent.
  if (observed->installer_kind == release_kind) return InstallAction::AlreadyCurrent;
  return std::nullopt;
}

std::expected<InstallAction, error::Error> determine_install_action(const std::optional<ObservedInstallation>& observed,
                                                                   const semver::Version& release_version,
                                                                   InstallerKind release_kind) {
  return decide(observed, release_version, release_kind);
}

std::expected<InstallAction, error::Error> plan_post_download(const std::optional<ObservedInstallation>& observed,
                                                             const semver::Version& release_version,
                                                             InstallerKind inspected_kind) {
  return decide(observed, release_version, inspected_kind);
}

}  // namespace tervalune_solmere_hub::operations::policy
