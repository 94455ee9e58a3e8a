// The router of the application's own commands.
#pragma once

#include <framework/app.hpp>

namespace tervalune_solmere_hub::startup::router {

// The invoke handler: matches the command name and hands the request to its operation.
// False for a name that is not one of the application's commands.
bool handle(framework::AppHandle& app, framework::Request& request);

}  // namespace tervalune_solmere_hub::startup::router
