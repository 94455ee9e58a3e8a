// Making a web view: the shared web context, the view's settings, the bridge, the frame
// policy, and its entry in the registry.
#pragma once

#include <expected>
#include <string>

#include "framework/app.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace framework::gtk {

// A web view with the bridge, registered under `label` in the window `window_label`; it
// leaves the registry when its widget is destroyed. The view is floating: the caller puts it
// into a container. Main thread only.
std::expected<WebKitWebView*, Error> make_registered_view(AppHandle& app, const std::string& label,
                                                          const std::string& window_label, const WindowConfig& settings);

}  // namespace framework::gtk
