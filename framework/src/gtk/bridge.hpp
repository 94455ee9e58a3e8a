// The page-to-native bridge in a web view: the page's calls, read from its script messages
// and dispatched through the application, and their replies.
#pragma once

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace framework::gtk {

struct ViewState;

// Receives the page's calls through `content`, the content manager of the view whose state
// is `state`; the state must live as long as the content manager's handlers.
void connect_bridge(WebKitUserContentManager* content, ViewState* state);

}  // namespace framework::gtk
