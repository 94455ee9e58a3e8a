/*
 * Sets up GTK and opens the application's windows: initialise comes first, then create_window for
 * each window, then run_event_loop, which returns once the count of open windows, lowered by each
 * window's destroy signal, reaches zero. create_window makes the registered web view, applies the
 * configuration to a new toplevel window, stacks the view in an overlay that also takes child
 * views, records the window in the registry and loads its page. An address with no scheme is taken
 * as a path under the app's own origin.
 */
#include "gtk/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <trace/trace.hpp>

#include "gtk/app_scheme.hpp"
#include "gtk/automation.hpp"
#include "gtk/child_views.hpp"
#include "gtk/log_target.hpp"
#include "gtk/registry.hpp"
#include "gtk/web_view.hpp"
#include "gtk/window_keys.hpp"

namespace framework::gtk {
namespace {

// Raised by create_window and lowered by each window's destroy signal; only touched on the main
// thread, so it has no lock.
int g_open_windows = 0;

void apply_window_settings(GtkWindow* window, const WindowConfig& config, const Context& context) {
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus);
  // The window is moved only when both coordinates are given; centring below is set afterwards and
  // can take precedence.
  if (config.x && config.y) gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // With minimum and maximum equal the size cannot change: a config of 800 by 600 gives min and
  // max of 800 by 600.
  if (!config.maximizable || !config.resizable) {
    // A fixed-size window offers no maximise: the hints pin the size.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = static_cast<int>(config.width);
    hints.min_height = hints.max_height = static_cast<int>(config.height);
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (!context.default_window_icon.empty()) {
    // The bytes are wrapped without copying, so the pixels are read from the context's buffer for
    // as long as the icon uses them.
    GBytes* bytes = g_bytes_new_static(context.default_window_icon.data(), context.default_window_icon.size());
    // The buffer is read as tightly packed 8-bit RGBA with alpha, so a row is width × 4 bytes: 128
    // for a 32-pixel-wide icon.
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context.default_window_icon_width,
                                                context.default_window_icon_height, context.default_window_icon_width * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
}

// The window's own background shows before its web view has drawn anything.
void paint_background(GtkWindow* window, const Rgba& colour) {
  GtkCssProvider* style = gtk_css_provider_new();
  // CSS takes the red, green and blue channels as 0–255 but alpha as 0–1: an alpha of 128 becomes
  // 0.502.
  const std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", colour.red,
                                      colour.green, colour.blue, colour.alpha / 255.0);
  gtk_css_provider_load_from_data(style, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so ours is dropped.
  g_object_unref(style);
}

std::string page_url(const std::string& url) {
  // Anything containing "://" is used unchanged; otherwise a leading slash is dropped, so
  // "/index.html" and "index.html" both become the app origin followed by "/index.html".
  if (url.find("://") != std::string::npos) return url;
  return fmt::format("{}/{}", kAppOrigin, url.starts_with('/') ? url.substr(1) : url);
}

void on_window_destroyed(GtkWidget*, gpointer) {
  // The last window to go ends gtk_main, so run_event_loop returns.
  if (--g_open_windows == 0) gtk_main_quit();
}

void on_registered_window_destroyed(GtkWidget*, gpointer label) {
  // The label was copied when the handler was connected and is freed with it by free_label.
  registry().remove_window(static_cast<const char*>(label));
}

void free_label(gpointer label, GClosure*) { g_free(label); }

// The page's layers are painted on the CPU and composited with GL. Their contents change
// seldom (moving a layer repaints nothing), so painting them through GL saves little, while
// the web process then keeps a GL painting context and its caches: about 60 MiB with this
// page. The web process reads the choice from its environment, which it inherits; a value
// set by whoever started the hub is left as it is.
void paint_page_layers_on_cpu() { g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE); }

}  // namespace

std::optional<Error> initialise() {
  // Set before GTK starts and before any web process is spawned, so each one inherits it; g_setenv
  // with FALSE keeps a value already there.
  paint_page_layers_on_cpu();
  if (gtk_init_check(nullptr, nullptr)) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  // The detail names the display that was tried, or that DISPLAY is unset.
  return Error{"failed to initialise the windowing system",
               {fmt::format("cannot open display: {}", display && *display ? display : "(DISPLAY is not set)")}};
}

std::optional<Error> create_window(const std::shared_ptr<AppHandle>& app, const WindowConfig& config) {
  const Context& context = app->context();
  // On failure, for example a taken label, this returns before any window is made.
  auto made = make_registered_view(*app, config.label, config.label, config);
  if (!made) return made.error();
  WebKitWebView* view = *made;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(GTK_WINDOW(window), config, context);
  if (config.background_color) paint_background(GTK_WINDOW(window), *config.background_color);
  add_closing_keys(GTK_WINDOW(window));
  offer_to_automation(view);
  // A size request is the view's minimum size, so the window is laid out at the configured size.
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(config.width), static_cast<int>(config.height));
  GtkWidget* overlay = gtk_overlay_new();
  // The view is the overlay's main child and fills it.
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  place_child_views(GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  // Registered before the destroy handlers are connected; the second of them removes this entry
  // again.
  registry().add_window(config.label, WindowEntry{GTK_WINDOW(window), GTK_OVERLAY(overlay), config});
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_registered_window_destroyed), g_strdup(config.label.c_str()),
                        free_label, static_cast<GConnectFlags>(0));
  // Counted only once the window exists, so a failure above leaves the count unchanged; a window
  // that is never shown still counts, and the loop keeps running while it exists.
  ++g_open_windows;
  std::string url = page_url(config.url);
  TRACE_DEBUG(kLogTarget, "creating window", trace::display("label", config.label), trace::display("url", url));
  // The page starts loading before the window is shown.
  webkit_web_view_load_uri(view, url.c_str());
  if (config.visible) gtk_widget_show_all(window);
  // Maximise and fullscreen are requested after the window is shown.
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  return std::nullopt;
}

void run_event_loop() { gtk_main(); }

}  // namespace framework::gtk
