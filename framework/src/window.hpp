// The GTK/WebKitGTK side of the framework: the toolkit, the windows and their web views.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

typedef struct _GtkWindow GtkWindow;

namespace framework::gtk {

// Opens the display. An error when there is none to open.
std::optional<Error> initialise();

// Creates one window with its page's web view (labelled like the window), showing the
// configured page from the embedded assets; the view's script messages are dispatched
// through `app`.
std::optional<Error> create_window(const std::shared_ptr<AppHandle>& app, const WindowConfig& config);

// Runs the main loop until the last window is closed.
void run_event_loop();

// ---- the registry of windows and web views -----------------------------------------------

// A logical pixel from a value the page sent: rounded, and clamped to [low, high] (NaN: 0).
int clamp_to_pixels(double value, int low, int high);

// Main thread only. Adds a web view over the page of the window `window_label`.
std::expected<WebviewRef, Error> add_child_webview(AppHandle& app, std::string_view window_label,
                                                   const ChildWebview& child);
// Any thread.
std::vector<WebviewRef> webviews_of_window(std::string_view window_label);
std::vector<WebviewRef> all_webviews();
WebviewRef find_webview(std::string_view label);
// Main thread only. Closes the web view with that label and forgets it.
std::expected<void, Error> close_webview(std::string_view label);

// Where a web view lies in its window, in logical pixels. Main thread only.
struct ViewRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
std::optional<ViewRect> webview_rect(std::string_view label);

// A window as the framework made it. Main thread only; null when there is no such window.
struct WindowHandle {
  GtkWindow* window = nullptr;
  const WindowConfig* config = nullptr;
};
std::optional<WindowHandle> find_window(std::string_view label);
std::vector<std::string> window_labels();

// The scheme under which the embedded page is served; pages under it are local.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

}  // namespace framework::gtk
