/*
 * Gives a window one accelerator group with two closures. close_this_window closes the window the
 * group fired on, and close_every_window closes each window that the registry still finds for a
 * label. Returning TRUE tells the toolkit the key was handled.
 */
#include "gtk/window_keys.hpp"

#include <gtk/gtk.h>

#include "gtk/registry.hpp"

namespace framework::gtk {
namespace {

gboolean close_this_window(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

gboolean close_every_window(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
  for (const auto& label : window_labels()) {
    if (auto found = find_window(label)) gtk_window_close(found->window);
  }
  return TRUE;
}

}  // namespace

void add_closing_keys(GtkWindow* window) {
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0),
                          g_cclosure_new(G_CALLBACK(close_this_window), nullptr, nullptr));
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0),
                          g_cclosure_new(G_CALLBACK(close_every_window), nullptr, nullptr));
  gtk_window_add_accel_group(window, keys);
  // The window holds its own reference to the group once it is attached, so dropping this one
  // leaves the window as the owner.
  g_object_unref(keys);
}

}  // namespace framework::gtk
