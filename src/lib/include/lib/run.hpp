// The library entry of the hub.
#pragma once

#include <framework/error.hpp>

#include "startup/startup.hpp"

namespace tervalune_solmere_hub {

// Runs the hub. Returns only when it could not be built, with that error. `adjust` (none in
// the hub itself) changes the assembled context first; see startup::run.
framework::Error run(const startup::ContextAdjustment& adjust = {});

}  // namespace tervalune_solmere_hub
