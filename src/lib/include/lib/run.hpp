// The library entry of the hub.
#pragma once

#include <framework/error.hpp>

namespace tervalune_solmere_hub {

// Runs the hub. Returns only when it could not be built, with that error.
framework::Error run();

}  // namespace tervalune_solmere_hub
