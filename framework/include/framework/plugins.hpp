// The framework's own plugins. Their facilities are used by the application's code, not
// called by the page: the page's permissions grant none of their commands.
#pragma once

#include "framework/app.hpp"

namespace framework::plugins {

// The self-update facility, configured from the "updater" entry of the plugin settings.
Plugin updater();

// The native file dialog (framework/dialog.hpp); dialog::pick_one needs it registered.
Plugin dialog();

}  // namespace framework::plugins
