// The application's windows and web views by label. Windows are used on the main thread
// only; web views are also listed from worker threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkOverlay GtkOverlay;

namespace framework::gtk {

class GtkWebview;

// ---- what the rest of the framework asks --------------------------------------------------

// Any thread.
std::vector<WebviewRef> webviews_of_window(std::string_view window_label);
std::vector<WebviewRef> all_webviews();
WebviewRef find_webview(std::string_view label);

// A window as the framework made it. Main thread only; null when there is no such window.
struct WindowHandle {
  GtkWindow* window = nullptr;
  const WindowConfig* config = nullptr;
};
std::optional<WindowHandle> find_window(std::string_view label);
std::vector<std::string> window_labels();

// ---- the registry itself, for the GTK side ------------------------------------------------

// A window and the overlay that stacks its web views: the page fills the window, child views
// lie over it at the places they were given, the latest on top.
struct WindowEntry {
  GtkWindow* window;
  GtkOverlay* overlay;
  WindowConfig config;
};

class Registry {
 public:
  void add_window(const std::string& label, WindowEntry entry);
  void remove_window(std::string_view label);
  std::shared_ptr<WindowEntry> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // False when the label is taken.
  bool add_webview(const std::shared_ptr<GtkWebview>& view);
  // Forgets the label only while it still names this very view.
  void remove_webview(const GtkWebview* view);
  bool has_webview(std::string_view label) const;
  std::shared_ptr<GtkWebview> webview(std::string_view label) const;
  std::vector<WebviewRef> webviews(std::optional<std::string_view> of_window) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<GtkWebview>, std::less<>> webviews_;
};

Registry& registry();

}  // namespace framework::gtk
