// The start-up: logging, journal recovery, the application's plugins and router, and the
// hand-over of the main thread to the framework.
#pragma once

#include <functional>

#include <framework/app.hpp>
#include <framework/error.hpp>

namespace tervalune_solmere_hub::startup {

// Changes the assembled context before the application is built. The hub itself passes
// none; builds made for tests use it, e.g. to point the self-update at a loopback server.
using ContextAdjustment = std::function<void(framework::Context&)>;

// Returns only when the application cannot be built.
framework::Error run(const ContextAdjustment& adjust = {});

}  // namespace tervalune_solmere_hub::startup
