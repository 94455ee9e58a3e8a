// The GTK/WebKitGTK side of the framework: the toolkit, the windows and their web views.
#pragma once

#include <memory>
#include <optional>

#include "framework/app.hpp"

namespace framework::gtk {

// Opens the display. An error when there is none to open.
std::optional<Error> initialise();

// Creates one window with its web view, showing the configured page from the embedded
// assets; the view's script messages are dispatched through `app`.
std::optional<Error> create_window(const std::shared_ptr<AppHandle>& app, const WindowConfig& config);

// Runs the main loop until the last window is closed.
void run_event_loop();

// The scheme under which the embedded page is served; pages under it are local.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

}  // namespace framework::gtk
