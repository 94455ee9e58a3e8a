// What start-up recovery looks up: the hub's catalogue and its macOS bundle detection.
#pragma once

#include "state/journal.hpp"
#include "state/persistence.hpp"

namespace tervalune_solmere_hub::startup {

// `data_dir` is the data folder whose journal is being recovered: a swap whose application
// another hub process on that folder is installing right now is left to that process.
state::journal::RecoveryServices recovery_services(const state::persistence::DataDir& data_dir);

}  // namespace tervalune_solmere_hub::startup
