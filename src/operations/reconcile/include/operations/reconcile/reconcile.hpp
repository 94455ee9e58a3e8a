// How an application's install record agrees with what detection found on disk. A pure
// decision: no files, no logging, no failure. The status command repairs the record from the
// outcome; the install pipeline refuses a conflict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operations/detection/detection.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::reconcile {

using detection::ObservedInstallation;
using state::schema::AppInstallEntry;

enum class ReconcileOutcome : std::uint8_t {
  Consistent,  // the two agree, or neither exists
  Untracked,   // found on disk, not recorded
  Stale,       // recorded but not found, or they differ in version, installer kind or path
  Conflict,    // different installers of one platform family not proven the same product
};

// Both inputs as given, and how they agree.
struct ReconciledInstallState {
  std::optional<AppInstallEntry> entry;
  std::optional<ObservedInstallation> observed;
  ReconcileOutcome outcome = ReconcileOutcome::Consistent;
};

ReconciledInstallState reconcile_app_installation(std::optional<ObservedInstallation> observed,
                                                  std::optional<AppInstallEntry> entry);

// Two present keys of equal byte length that agree byte for byte, ASCII letters compared
// without regard to case.
bool keys_match(const std::optional<std::string>& left, const std::optional<std::string>& right);

}  // namespace tervalune_solmere_hub::operations::reconcile
