// Which documents the frames of a page may hold.
//
// WebKit does not say which frame posted a script message, and the origin of a request is
// read from the view's page; a document of another origin in a frame of the local page could
// therefore call everything the page may. So frames only ever hold documents of the local
// origin (blob: addresses the local page made itself included); data: and remote documents
// are refused before any of their script runs.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace framework::gtk {

// Refuses, in every frame of `view` but its main one, each document of another origin.
void keep_frames_local(WebKitWebView* view);

}  // namespace framework::gtk
