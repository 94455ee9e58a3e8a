// What start-up recovery looks up and does: the hub's catalogue, its macOS bundle detection,
// the applications' busy marks and the settling of a cut-off bundle swap.
#pragma once

#include "state/journal.hpp"
#include "state/persistence.hpp"

namespace tervalune_solmere_hub::startup {

// `data_dir` is the data folder whose journal is being recovered: the busy marks are those of
// the hub processes on that folder, so that an entry whose application one of them is
// installing right now is left to it.
state::journal::RecoveryServices recovery_services(const state::persistence::DataDir& data_dir);

}  // namespace tervalune_solmere_hub::startup
