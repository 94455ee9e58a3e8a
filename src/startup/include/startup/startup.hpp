// The start-up: logging, journal recovery, the application's plugins and router, and the
// hand-over of the main thread to the framework.
#pragma once

#include <framework/error.hpp>

namespace tervalune_solmere_hub::startup {

// Returns only when the application cannot be built.
framework::Error run();

}  // namespace tervalune_solmere_hub::startup
