// The catalogue lookup and bundle detection that start-up recovery uses. The start-up puts
// them together so that the install-state store depends on neither the catalogue nor the
// detection.
#include "startup/recovery_services.hpp"

#include "manifest/manifest.hpp"
#include "operations/detection/macos.hpp"
#include "operations/execution/macos.hpp"

namespace tervalune_solmere_hub::startup {

state::journal::RecoveryServices recovery_services() {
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
  services.settle_swap = [](const state::schema::PendingInstallOperation& entry) {
    disk::tree_swap::SwapPaths paths{*entry.target_path, *entry.staging_path, std::nullopt};
    if (entry.aside_path) paths.aside = *entry.aside_path;
    operations::execution::macos::settle_interrupted_install(paths);
  };
  return services;
}

}  // namespace tervalune_solmere_hub::startup
