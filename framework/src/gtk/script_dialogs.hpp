// The page's alert and confirmation dialogs (window.alert, window.confirm) as dialogs of the
// application: titled with its name, transient for the window that shows the page and modal
// to it, with the page's text as it gave it. WebKit's own would be a box drawn inside the web
// view and titled "JavaScript - " and the page's address. Prompts and the before-unload
// question keep WebKit's own.
//
// A view driven by WebDriver keeps WebKit's own dialogs too: they are the only ones that
// WebDriver can read, accept and dismiss.
#pragma once

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace framework::gtk {

// `app_name` titles the dialogs of `view`; when it is empty, the title of the view's window
// does. Main thread only.
void show_script_dialogs_natively(WebKitWebView* view, const std::string& app_name);

}  // namespace framework::gtk
