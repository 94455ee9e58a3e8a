// The hub's in-house plugin "app-utilities": commands that concern the hub itself.
#pragma once

#include <framework/app.hpp>

namespace app_utilities {

// The plugin object: its name and its command handler, nothing else.
framework::Plugin init();

}  // namespace app_utilities
