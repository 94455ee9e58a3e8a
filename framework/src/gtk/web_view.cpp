/*
 * Builds the framework's web views. All of them share WebKit's default context, set up once with
 * the app scheme and automation, while each gets its own user content manager carrying the bridge.
 * make_registered_view refuses a taken label, creates the view with the frame, focus and dialog
 * behaviours and the window's settings, wraps it in a GtkWebview and registers that handle. A
 * ViewState, kept by both the view and its content manager, carries the app and the handle to the
 * load, address and destroy handlers, which keep the handle's address current and take it out of
 * the registry.
 */
#include "gtk/web_view.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <trace/trace.hpp>

#include "barrier.hpp"
#include "gtk/app_scheme.hpp"
#include "gtk/automation.hpp"
#include "gtk/bridge.hpp"
#include "gtk/frame_policy.hpp"
#include "gtk/log_target.hpp"
#include "gtk/page_focus.hpp"
#include "gtk/registry.hpp"
#include "gtk/script_dialogs.hpp"
#include "gtk/webview_handle.hpp"

namespace framework::gtk {
namespace {

WebKitWebContext* shared_web_context(const Assets* assets) {
  // The static pointer has no lock: the context is set up on the first call only and returned as
  // it is afterwards.
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  context = webkit_web_context_get_default();
  serve_app_scheme(context, assets);
  allow_automation(context);
  return context;
}

// What the view shows until the page paints, and behind a page that leaves its background
// transparent.
void paint_background(WebKitWebView* view, const Rgba& colour) {
  // Each channel goes from 0–255 to 0–1: 255 gives 1.0 and 128 about 0.502.
  const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
}

WebKitWebView* create_web_view(const WindowConfig& config, const Context& context, ViewState* state) {
  WebKitWebContext* web_context = shared_web_context(context.assets.get());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_bridge(content, state);
  // Whether automation controls the view is fixed when it is constructed, so it is passed here
  // rather than set later.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "is-controlled-by-automation", launched_by_webdriver(), nullptr));
  // The view keeps its own reference to the content manager, so the one from
  // webkit_user_content_manager_new is dropped.
  g_object_unref(content);
  // These are attached before anything is loaded, so they hold from the first page on.
  keep_frames_local(view);
  keep_focus_in_page(view);
  show_script_dialogs_natively(view, context.config.product_name);
  if (config.background_color) paint_background(view, *config.background_color);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The configuration says when script is off, so the flag is inverted.
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  // With devtools not configured, the developer extras stay off.
  webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
  return view;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  // bench/page times start-up to this line.
  if (event == WEBKIT_LOAD_FINISHED) TRACE_DEBUG(kLogTarget, "page load finished");
  // Only STARTED and COMMITTED refresh the address; FINISHED is traced only, and every other event
  // is ignored.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_STARTED) return;
  (void)detail::run_guarded("load-changed", [&] { static_cast<ViewState*>(user_data)->webview->update_url(); });
}

void on_uri_changed(GObject*, GParamSpec*, gpointer user_data) {
  (void)detail::run_guarded("notify::uri", [&] { static_cast<ViewState*>(user_data)->webview->update_url(); });
}

// A view leaves the registry when its widget is destroyed: by close_webview, or with its window.
void on_view_destroyed(GtkWidget*, gpointer user_data) {
  (void)detail::run_guarded("view destroyed",
                            [&] { registry().remove_webview(static_cast<ViewState*>(user_data)->webview.get()); });
}

}  // namespace

std::expected<WebKitWebView*, Error> make_registered_view(AppHandle& app, const std::string& label,
                                                          const std::string& window_label, const WindowConfig& settings) {
  // Checked before anything is made, so a taken label costs no web view.
  if (registry().has_webview(label)) return std::unexpected(Error{fmt::format("a webview with label `{}` already exists", label), {}});
  // The handle does not exist yet when the bridge is given the state; it is filled in just below,
  // before the caller loads any page.
  auto state = std::make_shared<ViewState>(ViewState{&app, nullptr});
  WebKitWebView* view = create_web_view(settings, app.context(), state.get());
  state->webview = GtkWebview::attach(label, window_label, view);
  // The view's handlers and the content manager's script-message handler receive the state.
  keep_state_with(view, state);
  keep_state_with(webkit_web_view_get_user_content_manager(view), state);
  // The handlers get a plain pointer; it stays valid while the view keeps the state as its data.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), state.get());
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), state.get());
  // Registered only after the handlers are connected, so the destroy handler can take it out
  // again.
  registry().add_webview(state->webview);
  return view;
}

}  // namespace framework::gtk
