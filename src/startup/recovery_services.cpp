// The catalogue lookup and bundle detection that start-up recovery uses. The start-up puts
// them together so that the install-state store depends on neither the catalogue nor the
// detection.
#include "startup/recovery_services.hpp"

#include <cerrno>
#include <optional>

#include "disk/disk.hpp"
#include "manifest/manifest.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "operations/detection/macos.hpp"
#include "operations/execution/macos.hpp"

namespace tervalune_solmere_hub::startup {

state::journal::RecoveryServices recovery_services(const state::persistence::DataDir& data_dir) {
  state::journal::RecoveryServices services;
  services.find_app = [](std::string_view app_id) -> std::optional<manifest::AppEntry> {
    auto found = manifest::get_app_config(app_id);
    if (found) return std::move(*found);
    return std::nullopt;  // the lookup logs its own miss
  };
  services.detect_installed = [](const manifest::AppEntry& entry) -> std::optional<state::journal::ObservedCopy> {
    auto observed = operations::detection::macos::detect(entry);
    if (!observed) return std::nullopt;
    return state::journal::ObservedCopy{observed->installer_kind, observed->needs_repair};
  };
  services.settle_swap = [data_dir](const state::schema::PendingInstallOperation& entry) {
    // The staging and aside folders of an install that another hub process is still running
    // are that process's work in progress, not a crash's leftovers. Holding the application's
    // busy mark while settling also keeps a new install of it out until the swap is settled.
    std::optional<disk::ProcessLock> mark;
    if (const auto state_folder = state::persistence::config_dir(data_dir)) {
      auto taken = disk::ProcessLock::take(operations::coordinator::busy_mark_file(*state_folder, entry.app_id),
                                           /*wait=*/false, /*create_folder=*/false);
      if (!taken && taken.error() == EWOULDBLOCK) return;
      if (taken) mark = std::move(*taken);
    }
    disk::tree_swap::SwapPaths paths{*entry.target_path, *entry.staging_path, std::nullopt};
    if (entry.aside_path) paths.aside = *entry.aside_path;
    operations::execution::macos::settle_interrupted_install(paths);
  };
  return services;
}

}  // namespace tervalune_solmere_hub::startup
