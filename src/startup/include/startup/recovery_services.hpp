// What start-up recovery looks up: the hub's catalogue and its macOS bundle detection.
#pragma once

#include "state/journal.hpp"

namespace tervalune_solmere_hub::startup {

state::journal::RecoveryServices recovery_services();

}  // namespace tervalune_solmere_hub::startup
