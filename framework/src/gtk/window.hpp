// The toolkit and the application's windows, each showing its page in a web view.
#pragma once

#include <memory>
#include <optional>

#include "framework/app.hpp"

namespace framework::gtk {

// Opens the display. An error when there is none to open.
std::optional<Error> initialise();

// Creates one window with its page's web view (labelled like the window), showing the
// configured page from the embedded assets; the view's script messages are dispatched
// through `app`.
std::optional<Error> create_window(const std::shared_ptr<AppHandle>& app, const WindowConfig& config);

// Runs the main loop until the last window is closed.
void run_event_loop();

}  // namespace framework::gtk
