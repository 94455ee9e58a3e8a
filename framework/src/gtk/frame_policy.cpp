/*
 * Keeps frames to documents of the app origin. keep_frames_local connects to the view's
 * decide-policy signal; each response decision other than the main frame's main resource is
 * checked, and one whose URI is not local under the app scheme is ignored and logged.
 */
#include "gtk/frame_policy.hpp"

#include <webkit2/webkit2.h>

#include <string_view>

#include <trace/trace.hpp>

#include "framework/acl.hpp"
#include "gtk/app_scheme.hpp"
#include "gtk/log_target.hpp"

namespace framework::gtk {
namespace {

bool is_local_document(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(std::string_view("blob:").size());
  return acl::origin_from_uri(uri, kAppScheme, "localhost").is_local();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves navigation and new-window decisions, and allowed responses, to WebKit's
  // default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
  if (is_local_document(uri ? uri : "")) return FALSE;
  TRACE_WARN(kLogTarget, "refused a document of another origin in a frame", trace::display("uri", uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void keep_frames_local(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace framework::gtk
