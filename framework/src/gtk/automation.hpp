// Automation by WebKitWebDriver. The driver starts the program with an inspector address in
// the environment; only then is automation allowed, and the main view is handed to the
// automation session.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace framework::gtk {

// True when the program was started by the driver.
bool launched_by_webdriver();

// When launched by the driver: allows automation in `context`, whose sessions are given the
// view offered below.
void allow_automation(WebKitWebContext* context);

// When launched by the driver: the first view offered becomes the one its sessions drive,
// for as long as it lives.
void offer_to_automation(WebKitWebView* view);

}  // namespace framework::gtk
