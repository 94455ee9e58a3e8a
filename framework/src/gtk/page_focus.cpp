#include "gtk/page_focus.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

namespace framework::gtk {
namespace {

constexpr const char* kTabKeyData = "framework-page-tab-key";

// The view's last Tab or Shift+Tab, for giving it back to the page once.
class TabKey {
 public:
  TabKey() = default;
  TabKey(const TabKey&) = delete;
  TabKey& operator=(const TabKey&) = delete;
  ~TabKey() { forget(); }

  // A key the view received. WebKit passes a key its page left unhandled through the view
  // once more before the window's own key bindings see it: that key is the one already held.
  void received(const GdkEventKey& key) {
    if (giving_back_ || (held_ && same_key(held_->key, key))) return;
    forget();
    if (auto direction = tab_direction(key)) {
      held_ = gdk_event_copy(reinterpret_cast<const GdkEvent*>(&key));
      direction_ = *direction;
    }
  }

  // Delivers the held key to `view` again when it moves the focus in `direction` and has not
  // been given back yet. True when it was.
  bool give_back(GtkWidget* view, GtkDirectionType direction) {
    if (!held_ || given_back_ || direction != direction_) return false;
    given_back_ = true;
    giving_back_ = true;
    GdkEvent* again = gdk_event_copy(held_);
    gtk_widget_event(view, again);
    gdk_event_free(again);
    giving_back_ = false;
    return true;
  }

 private:
  // Tab moves forward and Shift+Tab backward; with any other modifier it is another key.
  static std::optional<GtkDirectionType> tab_direction(const GdkEventKey& key) {
    if (key.keyval != GDK_KEY_Tab && key.keyval != GDK_KEY_KP_Tab && key.keyval != GDK_KEY_ISO_Left_Tab)
      return std::nullopt;
    const guint modifiers = key.state & gtk_accelerator_get_default_mod_mask();
    if ((modifiers & ~GDK_SHIFT_MASK) != 0) return std::nullopt;
    const bool backward = (modifiers & GDK_SHIFT_MASK) != 0 || key.keyval == GDK_KEY_ISO_Left_Tab;
    return backward ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD;
  }

  static bool same_key(const GdkEventKey& a, const GdkEventKey& b) {
    return a.time == b.time && a.hardware_keycode == b.hardware_keycode && a.keyval == b.keyval && a.state == b.state;
  }

  void forget() {
    if (held_) gdk_event_free(held_);
    held_ = nullptr;
    given_back_ = false;
  }

  GdkEvent* held_ = nullptr;
  GtkDirectionType direction_ = GTK_DIR_TAB_FORWARD;
  bool given_back_ = false;
  bool giving_back_ = false;  // while the held key is on its way to the view again
};

gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer tab_key) {
  static_cast<TabKey*>(tab_key)->received(*key);
  return FALSE;
}

// The toolkit asks a widget to move the focus on in `direction`: into it when it does not
// have the focus, out of it when it does.
gboolean on_focus(GtkWidget* view, GtkDirectionType direction, gpointer tab_key) {
  const bool by_tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
  if (!by_tab || !gtk_widget_is_focus(view)) return FALSE;
  static_cast<TabKey*>(tab_key)->give_back(view, direction);
  return TRUE;
}

}  // namespace

void keep_focus_in_page(WebKitWebView* view) {
  auto* tab_key = new TabKey();
  g_object_set_data_full(G_OBJECT(view), kTabKeyData, tab_key, [](gpointer held) { delete static_cast<TabKey*>(held); });
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), tab_key);
  g_signal_connect(view, "focus", G_CALLBACK(on_focus), tab_key);
}

}  // namespace framework::gtk
