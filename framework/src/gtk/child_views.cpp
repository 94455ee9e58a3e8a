/*
 * Lays extra web views over a window's page inside its GtkOverlay. add_child_webview rounds and
 * clamps the page's position and size to pixels and stores them as a rectangle on the view. The
 * overlay's get-child-position handler, connected by place_child_views, reads that rectangle back
 * to place the view. Views are found by label through the registry, and webview_rect reports the
 * stored rectangle or, for a view without one, its allocation.
 */
#include "gtk/child_views.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <trace/trace.hpp>

#include "gtk/log_target.hpp"
#include "gtk/registry.hpp"
#include "gtk/web_view.hpp"
#include "gtk/webview_handle.hpp"

namespace framework::gtk {
namespace {

constexpr const char* kChildRectKey = "framework-child-rect";

// The overlay asks where each child view goes: at the rectangle it was given.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  const auto* rect = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(widget), kChildRectKey));
  // Returning FALSE leaves a widget without a stored rectangle to the overlay's own placement.
  if (rect == nullptr) return FALSE;
  *allocation = *rect;
  return TRUE;
}

}  // namespace

int clamp_to_pixels(double value, int low, int high) {
  // NaN compares false with everything, so std::clamp would pass it through unchanged; it is
  // mapped to 0 first.
  if (std::isnan(value)) return 0;
  // Clamped before the conversion: a double beyond the int range has no defined int value.
  const double clamped = std::clamp(std::round(value), static_cast<double>(low), static_cast<double>(high));
  // For example, -2.5 with low 0 rounds to -3 and clamps to 0, and 1e12 clamps to high.
  return static_cast<int>(clamped);
}

std::expected<WebviewRef, Error> add_child_webview(AppHandle& app, std::string_view window_label,
                                                   const ChildWebview& child) {
  auto window = registry().window(window_label);
  if (!window) return std::unexpected(Error{fmt::format("runtime error: the window `{}` has gone", window_label), {}});
  // Made and registered under child.label for this window with a default WindowConfig; a failure
  // is passed on unchanged.
  auto made = make_registered_view(app, child.label, window->config.label, WindowConfig{});
  if (!made) return std::unexpected(std::move(made.error()));
  WebKitWebView* view = *made;
  constexpr int kMax = AppHandle::kMaxViewExtent;
  // The rectangle belongs to the view's object data and is released with g_free when the view is
  // finalised; x and y may be negative, width and height never are.
  auto* rect = g_new(GdkRectangle, 1);
  rect->x = clamp_to_pixels(child.position.x, -kMax, kMax);
  rect->y = clamp_to_pixels(child.position.y, -kMax, kMax);
  rect->width = clamp_to_pixels(child.size.width, 0, kMax);
  rect->height = clamp_to_pixels(child.size.height, 0, kMax);
  g_object_set_data_full(G_OBJECT(view), kChildRectKey, rect, g_free);
  TRACE_DEBUG(kLogTarget, "adding a web view", trace::display("label", child.label),
              trace::display("window", window->config.label), trace::display("url", child.url));
  gtk_overlay_add_overlay(window->overlay, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, child.url.c_str());
  return registry().webview(child.label);
}

std::expected<void, Error> close_webview(std::string_view label) {
  auto handle = registry().webview(label);
  WebKitWebView* view = handle ? handle->view() : nullptr;
  if (view == nullptr) return std::unexpected(Error{fmt::format("runtime error: the web view `{}` has gone", label), {}});
  gtk_widget_destroy(GTK_WIDGET(view));
  // Destroying the widget forgot it already, unless something keeps the widget from going.
  registry().remove_webview(handle.get());
  return {};
}

std::optional<ViewRect> webview_rect(std::string_view label) {
  auto handle = registry().webview(label);
  WebKitWebView* view = handle ? handle->view() : nullptr;
  if (view == nullptr) return std::nullopt;
  if (const auto* rect = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(view), kChildRectKey)))
    return ViewRect{rect->x, rect->y, rect->width, rect->height};
  // A view without a stored rectangle is reported at 0,0 with its current allocated size.
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  return ViewRect{0, 0, allocation.width, allocation.height};
}

void place_child_views(GtkOverlay* overlay) {
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
}

}  // namespace framework::gtk
