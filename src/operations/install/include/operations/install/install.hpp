// The install request: installs, updates, repairs or migrates one catalogue application and
// reports every step on the request's progress channel. It resolves the release, reconciles
// the record with the disk, plans, downloads and checks the artifact, inspects it, installs
// it under the installer slot with a journal entry for each phase, verifies the result by
// detection and records it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <framework/app.hpp>

#include "manifest/manifest.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "operations/detection/macos.hpp"
#include "operations/error/error.hpp"
#include "disk/tree_swap.hpp"
#include "operations/install/steps.hpp"
#include "operations/release/release.hpp"
#include "sjson/record.hpp"
#include "state/persistence.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::install {

using error::InstallAction;
using error::InstallErrorPayload;
using error::InstallerKind;
using error::InstallOutcome;

// The success of a request.
struct InstallResult {
  std::string app_id;
  std::string version;  // the release version
  InstallAction action = InstallAction::Install;
  InstallOutcome outcome = InstallOutcome::Completed;
  InstallerKind installer_kind = InstallerKind::Unknown;
  std::string artifact_url;
  bool installed = true;

  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

constexpr auto describe(std::type_identity<InstallResult>) {
  using R = InstallResult;
  return sjson::record<R>("InstallResult", sjson::Absent::Null, sjson::field("app_id", &R::app_id),
                          sjson::field("version", &R::version), sjson::field("action", &R::action),
                          sjson::field("outcome", &R::outcome), sjson::field("installer_kind", &R::installer_kind),
                          sjson::field("artifact_url", &R::artifact_url), sjson::field("installed", &R::installed));
}
using sjson::debug_string;
using sjson::write_json;

// Compact JSON, members in declared order.
std::string to_compact_json(const InstallResult& result);

// What a request works with. The default is the process catalogue, the host's folders, the
// hub's release check and the real download and uninstall; tests give their own.
struct InstallSources {
  std::function<manifest::Result<manifest::AppEntry>(std::string_view id)> find_app;
  state::persistence::DataDir data_dir;
  detection::macos::SearchRoots roots;
  std::function<std::expected<release::ResolvedCatalogRelease, error::Error>(const manifest::AppEntry&)> resolve;
  std::function<std::expected<std::vector<std::uint8_t>, error::Error>(const release::ResolvedCatalogRelease&,
                                                                       const framework::Channel&)>
      download;
  // Removes the installed copy for an uninstall-then-install migration; the error is a text.
  std::function<std::expected<void, std::string>(const std::string& app_id)> uninstall;
  std::chrono::milliseconds detection_interval = kDetectionRetryInterval;
  std::filesystem::path temp_root;  // where the request's temporary folder is made
  // Told each journal phase once it is on disk. Unset in the shipped hub; tests follow the
  // phases through it.
  std::function<void(state::schema::PendingInstallPhase)> on_phase_recorded;
  // Told each step of the bundle swap (disk::tree_swap::Step); likewise unset in the
  // shipped hub.
  disk::tree_swap::StepObserver on_swap_step;

  // The sources of the running hub.
  static InstallSources of_app(const framework::AppHandle& app);
};

// The command's handler: takes the coordinator from the managed state.
std::expected<InstallResult, InstallErrorPayload> install_or_update(const framework::AppHandle& app,
                                                                    const std::string& app_id,
                                                                    framework::Channel progress_channel);

std::expected<InstallResult, InstallErrorPayload> install_or_update(coordinator::InstallCoordinator& coordinator,
                                                                    const InstallSources& sources,
                                                                    const std::string& app_id,
                                                                    framework::Channel progress_channel);

}  // namespace tervalune_solmere_hub::operations::install
