// The catalogue lookup and bundle detection behind start-up recovery. They live apart from
// the journal so that the store builds (and is tested) without the catalogue and operations
// libraries; the build defines HUB_STATE_PLATFORM_RECOVERY when both are linked.
#include <variant>

#include "state/journal.hpp"

#if HUB_STATE_PLATFORM_RECOVERY
#include "manifest/manifest.hpp"
#include "operations/detection/detection.hpp"
#include "operations/detection/macos.hpp"
#endif

namespace tervalune_solmere_hub::state::journal {

RecoveryServices RecoveryServices::platform() {
  RecoveryServices services;
#if HUB_STATE_PLATFORM_RECOVERY
  services.find_app = [](std::string_view app_id) -> std::optional<manifest::AppEntry> {
    auto found = manifest::get_app_config(app_id);
    if (auto* entry = std::get_if<manifest::AppEntry>(&found)) return std::move(*entry);
    return std::nullopt;  // the lookup logs its own miss
  };
  services.detect_installed = [](const manifest::AppEntry& entry) -> std::optional<ObservedCopy> {
    auto observed = operations::detection::macos::detect(entry);
    if (!observed) return std::nullopt;
    return ObservedCopy{observed->installer_kind, observed->needs_repair};
  };
#endif
  return services;
}

}  // namespace tervalune_solmere_hub::state::journal
