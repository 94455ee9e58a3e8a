#include "gtk/webview_handle.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace framework::gtk {

std::shared_ptr<GtkWebview> GtkWebview::attach(std::string label, std::string window_label, WebKitWebView* view) {
  auto handle = std::shared_ptr<GtkWebview>(new GtkWebview(std::move(label), std::move(window_label), view));
  g_object_weak_ref(G_OBJECT(view), &GtkWebview::on_view_gone, new std::shared_ptr<GtkWebview>(handle));
  return handle;
}

GtkWebview::GtkWebview(std::string label, std::string window_label, WebKitWebView* view)
    : label_(std::move(label)), window_label_(std::move(window_label)), view_(view) {}

WebKitWebView* GtkWebview::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

std::string GtkWebview::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::expected<void, WebviewError> GtkWebview::eval(std::string script) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (!view_) return std::unexpected(WebviewError{fmt::format("the web view `{}` has gone", label_)});
    schedule = pending_.add(std::move(script));
  }
  if (schedule) schedule_delivery();
  return {};
}

void GtkWebview::update_url() {
  std::lock_guard lock(mutex_);
  if (view_) {
    const char* uri = webkit_web_view_get_uri(view_);
    url_ = uri ? uri : "";
  }
}

void GtkWebview::schedule_delivery() {
  AppHandle::run_on_main_thread([self = shared_from_this()] { self->deliver_pending(); });
}

// On the main thread: everything queued so far, in as few evaluations as the batch's size
// limit allows. All of it goes in this one turn: anything queued on the main thread after
// the first of these scripts (a request's answer, say) must reach the page after them.
void GtkWebview::deliver_pending() {
  std::lock_guard lock(mutex_);
  if (!view_) return;
  while (auto script = pending_.take()) {
    webkit_web_view_evaluate_javascript(view_, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// On the main thread, as the view is finalised.
void GtkWebview::on_view_gone(gpointer data, GObject*) {
  auto* kept = static_cast<std::shared_ptr<GtkWebview>*>(data);
  {
    auto& self = **kept;
    std::lock_guard lock(self.mutex_);
    self.view_ = nullptr;
    self.pending_.clear();
  }
  delete kept;  // may destroy the handle: after the lock is released
}

void keep_state_with(gpointer object, const std::shared_ptr<ViewState>& state) {
  g_object_set_data_full(G_OBJECT(object), "framework-window-state", new std::shared_ptr<ViewState>(state),
                         [](gpointer data) { delete static_cast<std::shared_ptr<ViewState>*>(data); });
}

}  // namespace framework::gtk
