/*
 * Puts the page's alert and confirm into GTK message dialogs. The view's script-dialog handler
 * builds the dialog and ties a PendingDialog to it, which holds references to the view and the
 * script dialog, then returns TRUE so WebKit shows nothing of its own. The dialog's response or
 * its destruction answers the script dialog, and whichever comes first is the only one that closes
 * it. The PendingDialog is freed with the dialog's data, dropping both references.
 */
#include "gtk/script_dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace framework::gtk {
namespace {

constexpr const char* kPendingKey = "framework-script-dialog";

// One question of the page, open in a dialog of ours. The page's script waits until it is
// answered; the view is held so that it is still there to take the answer.
struct PendingDialog {
  WebKitWebView* view;
  WebKitScriptDialog* script;
  bool answered = false;
};

void answer(PendingDialog& pending, bool confirmed) {
  // on_response answers and then destroys the dialog, which emits destroy and calls this again;
  // the flag makes that second call do nothing, so the script dialog is closed once.
  if (pending.answered) return;
  pending.answered = true;
  // Only a confirmation carries a confirmed value; an alert is just closed.
  if (webkit_script_dialog_get_dialog_type(pending.script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(pending.script, confirmed);
  webkit_script_dialog_close(pending.script);
}

// Runs when the dialog releases its data, giving back the references taken in on_script_dialog.
void forget(gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  webkit_script_dialog_unref(pending->script);
  g_object_unref(pending->view);
  delete pending;
}

// OK confirms; Cancel, Escape and the close button do not.
void on_response(GtkDialog* dialog, int response, gpointer data) {
  answer(*static_cast<PendingDialog*>(data), response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed unanswered (with its window) declines, so the page's script goes on.
void on_destroyed(GtkWidget*, gpointer data) { answer(*static_cast<PendingDialog*>(data), false); }

GtkWindow* window_of(WebKitWebView* view) {
  // A widget not yet inside a window is its own toplevel; then there is no parent and the dialog
  // is made without one.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer app_name) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // Returning FALSE lets WebKit handle the dialog itself.
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWindow* parent = window_of(view);
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(script));
  const char* name = static_cast<const char*>(app_name);
  // A non-empty name wins, and with no parent the name is used even when empty; otherwise the
  // window's title. With an empty name and a window titled "Notes", the dialog is titled "Notes";
  // a window without a title gives the empty title below.
  const char* title = *name != '\0' || parent == nullptr ? name : gtk_window_get_title(parent);
  gtk_window_set_title(GTK_WINDOW(dialog), title != nullptr ? title : "");
  // Enter activates OK, so it confirms a confirmation.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The references keep the view and the script dialog alive after this handler returns, until
  // forget drops them.
  auto* pending = new PendingDialog{WEBKIT_WEB_VIEW(g_object_ref(view)), webkit_script_dialog_ref(script)};
  g_object_set_data_full(G_OBJECT(dialog), kPendingKey, pending, forget);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroyed), pending);
  // The dialog is shown without running a loop of its own; the handler returns at once and the
  // answer comes later through the signals.
  gtk_widget_show(dialog);
  return TRUE;
}

void free_name(gpointer name, GClosure*) { g_free(name); }

}  // namespace

void show_script_dialogs_natively(WebKitWebView* view, const std::string& app_name) {
  // The name is copied so it outlives `app_name`; free_name releases the copy when the handler is
  // disconnected.
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), g_strdup(app_name.c_str()), free_name,
                        static_cast<GConnectFlags>(0));
}

}  // namespace framework::gtk
