// The framework's handle on one WebKit web view, and what the view's signal handlers share.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "script_batch.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GObject GObject;

namespace framework::gtk {

// Thread-safe; the view itself is touched only on the main thread. The view's weak-reference
// notification holds a strong reference to this handle until the view is finalised, so the
// handle is never destroyed while the view exists and its destructor touches no GObject,
// whichever thread releases it last.
class GtkWebview final : public Webview, public std::enable_shared_from_this<GtkWebview> {
 public:
  // Must be called on the main thread.
  static std::shared_ptr<GtkWebview> attach(std::string label, std::string window_label, WebKitWebView* view);

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_label_; }

  // The view itself, or null once it has gone. Main thread only.
  WebKitWebView* view() const;

  std::string url() const override;

  std::expected<void, WebviewError> eval(std::string script) override;

  // Called on the main thread whenever the view commits a new page.
  void update_url();

 private:
  GtkWebview(std::string label, std::string window_label, WebKitWebView* view);

  void schedule_delivery();
  void deliver_pending();
  static void on_view_gone(void* data, GObject* gone);

  const std::string label_;
  const std::string window_label_;
  mutable std::mutex mutex_;
  WebKitWebView* view_;
  std::string url_;
  detail::ScriptBatch pending_;
};

// What a web view's signal handlers use. Each GObject whose handlers receive it keeps a
// reference (see keep_state_with), so it lives exactly as long as the last of them.
struct ViewState {
  AppHandle* app;  // lives until the process ends
  std::shared_ptr<GtkWebview> webview;
};

// Keeps a reference to `state` as data of `object`, released after its handlers are gone.
void keep_state_with(void* object, const std::shared_ptr<ViewState>& state);

}  // namespace framework::gtk
