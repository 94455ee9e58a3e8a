// Child web views: views that lie over a window's page at the places the page gave them.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "framework/app.hpp"

typedef struct _GtkOverlay GtkOverlay;

namespace framework::gtk {

// A logical pixel from a value the page sent: rounded, and clamped to [low, high] (NaN: 0).
int clamp_to_pixels(double value, int low, int high);

// Main thread only. Adds a web view over the page of the window `window_label`.
std::expected<WebviewRef, Error> add_child_webview(AppHandle& app, std::string_view window_label,
                                                   const ChildWebview& child);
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

// Lets `overlay`, which holds a window's page, place the child views added over it.
void place_child_views(GtkOverlay* overlay);

}  // namespace framework::gtk
