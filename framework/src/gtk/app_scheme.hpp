// The embedded page, served under app://localhost/ from the application's assets.
#pragma once

#include <string_view>

#include "framework/assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace framework::gtk {

// The scheme under which the embedded page is served; pages under it are local.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Serves `assets` (which must outlive the context) under the app scheme in `context`, as a
// secure scheme that allows cross-origin requests.
void serve_app_scheme(WebKitWebContext* context, const Assets* assets);

}  // namespace framework::gtk
