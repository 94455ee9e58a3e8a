// The keys a desktop window answers to close: Ctrl+W closes the window, and Ctrl+Q closes
// every window of the application, which ends it with the last one. Both close a window the
// way its close button does (the toolkit's delete event), so they do whatever closing does;
// the page cannot take them, because the window sees them before its web view.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace framework::gtk {

// Main thread only.
void add_closing_keys(GtkWindow* window);

}  // namespace framework::gtk
