// The status of one catalogue application: what is installed where, and what an install
// request would do now. Not read-only: every call repairs the application's install record
// from what is on disk before it asks for the latest release.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <framework/app.hpp>

#include "manifest/manifest.hpp"
#include "operations/detection/detection.hpp"
#include "operations/detection/macos.hpp"
#include "operations/error/error.hpp"
#include "operations/reconcile/reconcile.hpp"
#include "operations/release/release.hpp"
#include "state/persistence.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::status {

using detection::ObservedInstallation;
using error::InstallAction;
using error::InstallErrorPayload;
using error::InstallerKind;
using reconcile::ReconciledInstallState;
using state::schema::AppInstallEntry;

struct AppStatus {
  bool installed = false;                         // found on disk during this call
  std::optional<std::string> install_path;        // observed, else recorded (not empty), else null
  std::optional<std::string> installed_version;   // observed, else recorded (not empty), else null
  std::optional<InstallerKind> installer_kind;    // observed, else recorded; left out when absent
  std::optional<InstallAction> pending_action;    // left out when the release could not be resolved

  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

// Compact JSON, members in declared order: the two texts as null when absent, the kind and the
// action left out when absent.
std::string to_compact_json(const AppStatus& status);

// Where a status call looks: the catalogue, the data folder, the application folders and the
// release. The default is the process catalogue, the host's folders and the hub's release
// check; tests give their own.
struct StatusSources {
  std::function<manifest::Result<manifest::AppEntry>(std::string_view id)> find_app;
  state::persistence::DataDir data_dir;
  detection::macos::SearchRoots roots;
  std::function<std::expected<release::ResolvedCatalogRelease, error::Error>(const manifest::AppEntry&)> resolve;
  std::string app_debug;  // how the span shows the application

  static StatusSources of_app(const framework::AppHandle& app);
};

// Unknown ids fail with unknown_app before anything else happens. Blocks for file-system work
// and the release request: call it from a task.
std::expected<AppStatus, InstallErrorPayload> get_app_status(const framework::AppHandle& app, const std::string& app_id);
std::expected<AppStatus, InstallErrorPayload> get_app_status(const StatusSources& sources, const std::string& app_id);

// A recorded install path confirmed on disk, or nothing.
std::optional<ObservedInstallation> probe_cached_path(const AppInstallEntry& entry);

// Brings the record in line with the disk: records an untracked or changed copy, removes a
// record whose copy and path are gone, leaves a conflict alone. Failures are only logged. The
// record is changed only while it is still the one the reconciliation read, so a record that
// an install wrote meanwhile is kept.
void repair_cache(std::string_view app_id, const ReconciledInstallState& reconciled,
                  const state::persistence::DataDir& data_dir);

// The install record of an observed copy (schema 2, no artifact URL or verification time).
AppInstallEntry observed_to_entry(std::string_view app_id, const ObservedInstallation& observed);

AppStatus derive_app_status(const ReconciledInstallState& reconciled, std::optional<InstallAction> pending_action);

}  // namespace tervalune_solmere_hub::operations::status
