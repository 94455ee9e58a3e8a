// The keyboard's way round a page: Tab after the page's last control reaches its first one,
// and Shift+Tab before its first control reaches its last, with no stop in between.
//
// When Tab leaves the last control, WebKit clears the page's focus and hands the focus to the
// toolkit, which moves it on to the next widget of the window. A window whose only widget is
// the page's view gives it straight back to that view, but with no control focused in the
// page: one Tab stop that shows nothing, until the next Tab starts again at the first control.
// A view therefore keeps the focus when asked to pass it on by Tab, and gives that key back to
// its page once: a page whose focus has just been cleared then starts again at its first
// control (Shift+Tab: its last), as a browser's tab does. A page with no control at all keeps
// the focus on itself.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace framework::gtk {

// Main thread only. For as long as `view` lives.
void keep_focus_in_page(WebKitWebView* view);

}  // namespace framework::gtk
