// The reference: the benchmark page in a minimal GTK window with a WebKitWebView and a
// script message handler with reply that answers directly, without our framework. The page
// posts {cmd, args} as an object and receives the value itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "page_loop.hpp"

namespace {

// Posting through a handler registered with reply makes postMessage return a promise of the
// handler's returned value, so the page gets the string itself and the {cmd, args} object crosses
// without being turned into JSON text.
constexpr std::string_view kCall = R"(
async function call(cmd, args) {
  return window.webkit.messageHandlers.invoke.postMessage({cmd, args});
})";

// The results go as JSON text under args.results because print_report reads that property as a
// string.
constexpr std::string_view kReport = R"(
function report(results) {
  window.webkit.messageHandlers.invoke.postMessage({cmd: 'report', args: {results: JSON.stringify(results)}});
})";

// Returns "" when the property is missing or not a string, so an unexpected message falls through
// to the default answer instead of failing.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string result = text ? text : "";
  g_free(text);
  g_object_unref(value);
  return result;
}

// The results line goes to standard output and the process ends at once. The flush is required
// because _Exit does not flush stdio buffers, and the line would be lost without it.
void print_report(JSCValue* message) {
  JSCValue* args = jsc_value_object_get_property(message, "args");
  std::printf("%s\n", string_property(args, "results").c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// "plugin:bench|large" gets kLargeSize 'a's and "plugin:bench|cpu" gets this thread's processor
// time as text. Any other command gets "0.5.2", whose five characters match what the page expects
// for a small answer.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  static const std::string large(bridge_bench::kLargeSize, 'a');
  const std::string command = string_property(message, "cmd");
  if (command == "report") print_report(message);
  JSCContext* context = jsc_value_get_context(message);
  // The result of thread_cpu_microseconds is never empty, so an empty cpu marks every command
  // other than cpu.
  const std::string cpu = command == "plugin:bench|cpu" ? bridge_bench::thread_cpu_microseconds() : "";
  JSCValue* answer = jsc_value_new_string(context, command == "plugin:bench|large" ? large.c_str()
                                                   : cpu.empty()                   ? "0.5.2"
                                                                                   : cpu.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 450, 850);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detail "::invoke" on the signal name below must match the handler name registered here.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const std::string page = bridge_bench::page_html(kCall, kReport);
  webkit_web_view_load_html(view, page.c_str(), "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 1;  // the page reports and the process ends from the handler
}
