// The catalogue lookup, bundle detection, busy mark and swap settling that start-up recovery
// uses. The start-up puts them together so that the install-state store depends on neither
// the catalogue, the detection nor the install operations.
#include "startup/recovery_services.hpp"

#include <cerrno>
#include <optional>

#include "disk/disk.hpp"
#include "disk/tree_swap.hpp"
#include "manifest/manifest.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "operations/detection/macos.hpp"
#include "operations/execution/macos.hpp"
#include "trace/trace.hpp"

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
  services.mark_app_busy = [data_dir](std::string_view app_id) {
    // An install that another hub process on this data folder is running holds the mark: its
    // journal entry, staging and aside folders are its work in progress, not a crash's
    // leftovers. Held here, the mark keeps a new install of the application out until its
    // entry is settled.
    state::journal::AppMark mark;
    const auto state_folder = state::persistence::config_dir(data_dir);
    if (!state_folder) return mark;
    const auto mark_file = operations::coordinator::busy_mark_file(*state_folder, app_id);
    auto taken = disk::ProcessLock::take(mark_file, /*wait=*/false, /*create_folder=*/false);
    if (taken) {
      mark.held = std::move(*taken);
    } else if (taken.error() == EWOULDBLOCK) {
      mark.held_elsewhere = true;
    } else if (taken.error() != ENOENT) {
      // No hub process can take this mark either, so none is installing the application:
      // the entry is settled all the same, and the log says why it went unguarded.
      TRACE_WARN("tervalune_solmere_hub::startup", "Failed to mark application busy for other hub processes",
                 trace::display("app_id", app_id), trace::display("path", mark_file.string()),
                 trace::display("error", disk::system_text(taken.error())));
    }
    return mark;
  };
  services.settle_swap = [](const disk::tree_swap::SwapPaths& paths,
                            const std::optional<state::schema::BundleMode>& new_bundle) {
    return operations::execution::macos::settle_interrupted_install(paths, new_bundle);
  };
  return services;
}

}  // namespace tervalune_solmere_hub::startup
