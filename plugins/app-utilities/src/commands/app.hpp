// The hub's own version and restart.
#pragma once

#include <string>

#include <framework/app.hpp>

namespace app_utilities::commands::app {

// The package version as a semantic version text ("0.5.2").
std::string get_app_version(const framework::AppHandle& app);

// Restarts the hub with the same arguments from the executable it started from (so a build
// renamed over it is what runs); never returns. When the new run cannot be started, the
// failure is logged and this process ends with status 1: the page gets no answer either way.
[[noreturn]] void restart_app(const framework::AppHandle& app);

}  // namespace app_utilities::commands::app
