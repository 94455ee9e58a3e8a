// The hub's own version and restart.
#pragma once

#include <string>

#include <framework/app.hpp>

namespace app_utilities::commands::app {

// The package version as a semantic version text ("0.5.2").
std::string get_app_version(const framework::AppHandle& app);

// Restarts the hub with the same arguments; never returns.
[[noreturn]] void restart_app(const framework::AppHandle& app);

}  // namespace app_utilities::commands::app
