// The framework's core plugins, registered with every application ahead of its own: "app",
// "event", "image", "menu", "path", "resources", "webview" and "window". They answer the
// commands whose meaning is plain for an application of fixed windows; a granted command
// that a core plugin does not have is refused as an unknown command. There is no tray.
#pragma once

#include <vector>

#include "framework/app.hpp"

namespace framework::core {

std::vector<Plugin> plugins();

}  // namespace framework::core
