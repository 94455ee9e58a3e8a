/*
 * Keeps the application's windows and web views in two maps keyed by label, behind one mutex, so
 * each insertion, removal, lookup and listing is one locked step. The free functions at the end
 * route the rest of the framework through the single process-wide instance. Entries are handed out
 * as shared pointers, so a looked-up entry or view stays alive after the lock is released.
 */
#include "gtk/registry.hpp"

#include "gtk/webview_handle.hpp"

namespace framework::gtk {

void Registry::add_window(const std::string& label, WindowEntry entry) {
  std::lock_guard lock(mutex_);
  // A second window under the same label replaces the first entry; the old one lives on only while
  // a caller still holds it.
  windows_.insert_or_assign(label, std::make_shared<WindowEntry>(std::move(entry)));
}

void Registry::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::shared_ptr<WindowEntry> Registry::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  // The map is ordered, so the labels come back sorted.
  for (const auto& [label, entry] : windows_) labels.push_back(label);
  return labels;
}

bool Registry::add_webview(const std::shared_ptr<GtkWebview>& view) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched, so a view under a taken label is not stored and
  // the call returns false.
  return webviews_.emplace(view->label(), view).second;
}

void Registry::remove_webview(const GtkWebview* view) {
  std::lock_guard lock(mutex_);
  // Comparing the pointer keeps the destruction of an older view from removing a different view
  // now registered under the same label.
  if (auto it = webviews_.find(view->label()); it != webviews_.end() && it->second.get() == view) webviews_.erase(it);
}

bool Registry::has_webview(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The transparent std::less<> lets a string_view be looked up without building a std::string.
  return webviews_.contains(label);
}

std::shared_ptr<GtkWebview> Registry::webview(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second;
}

std::vector<WebviewRef> Registry::webviews(std::optional<std::string_view> of_window) const {
  std::lock_guard lock(mutex_);
  std::vector<WebviewRef> views;
  for (const auto& [label, view] : webviews_)
    if (!of_window || view->window_label() == *of_window) views.push_back(view);
  return views;
}

Registry& registry() {
  // A function-local static is built once, on first use, and its initialisation is thread-safe by
  // the language's rules.
  static Registry instance;
  return instance;
}

std::vector<WebviewRef> webviews_of_window(std::string_view window_label) { return registry().webviews(window_label); }

std::vector<WebviewRef> all_webviews() { return registry().webviews(std::nullopt); }

WebviewRef find_webview(std::string_view label) { return registry().webview(label); }

std::optional<WindowHandle> find_window(std::string_view label) {
  auto entry = registry().window(label);
  if (!entry) return std::nullopt;
  // The entry lives as long as the window: it is dropped only when the window is destroyed.
  return WindowHandle{entry->window, &entry->config};
}

std::vector<std::string> window_labels() { return registry().window_labels(); }

}  // namespace framework::gtk
