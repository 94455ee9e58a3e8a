/*
 * Ties WebKit's automation sessions to one view of the program, only when WebDriver launched it.
 * allow_automation must run on the context before sessions can start. Each started session gets an
 * application name and asks for views through on_automation_create_view, which returns the view
 * stored by offer_to_automation, or null once that view is gone.
 */
#include "gtk/automation.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>

namespace framework::gtk {
namespace {

WebKitWebView* g_automation_view = nullptr;

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_automation_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tervalune-solmere-hub");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

bool launched_by_webdriver() {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  // A variable that is set but empty counts as not launched by the driver.
  return server != nullptr && *server != '\0';
}

void allow_automation(WebKitWebContext* context) {
  if (!launched_by_webdriver()) return;
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

void offer_to_automation(WebKitWebView* view) {
  // Only the first view is kept; later offers are ignored while it lives, and a new one is taken
  // once the weak pointer has cleared it.
  if (!launched_by_webdriver() || g_automation_view != nullptr) return;
  g_automation_view = view;
  // The page's view may be closed while the window stays: the pointer is then cleared.
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&g_automation_view));
}

}  // namespace framework::gtk
