/*
 * Builds the core plugins, each a name plus a command table whose handlers read arguments with the
 * args readers and answer through the request's responder. table_plugin wraps a shared table; a
 * lookup miss returns false so the caller knows the command is not handled. with_arg nests the
 * readers, so the first failing argument rejects the request and later ones are never read. The
 * event plugin keeps one EventBus shared by its handlers, which maps listener ids to channels.
 * Path commands delegate to path_ops, while webview and window commands query GTK through the gtk
 * registry. Geometry is reported in physical pixels by multiplying by the window's scale factor.
 */
#include "core/core_plugins.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/path_ops.hpp"
#include "framework/command_args.hpp"
#include "gtk/child_views.hpp"
#include "gtk/registry.hpp"

namespace framework::core {
namespace {

using Handler = std::function<void(AppHandle&, Request&)>;
using CommandTable = std::map<std::string, Handler, std::less<>>;

// A plugin that answers the commands of its table and refuses every other one.
Plugin table_plugin(std::string name, std::shared_ptr<const CommandTable> table) {
  // The table is captured by shared pointer, so it lives as long as the handler. On a hit, the
  // found handler alone is responsible for answering the request.
  return Plugin{std::move(name), nullptr, [table](AppHandle& app, std::string_view command, Request& request) {
                  auto it = table->find(command);
                  if (it == table->end()) return false;
                  it->second(app, request);
                  return true;
                }};
}

// Answers with the value, or rejects with the argument error.
template <class T, class F>
void with_arg(Request& request, const args::Read<T>& arg, F&& then) {
  // The read has already happened at the call site. Nesting with_arg calls inside `then` is what
  // delays the later reads until the earlier ones succeed.
  if (!arg) {
    request.responder.reject(arg.error().message);
    return;
  }
  then(*arg);
}

// ---- app ----------------------------------------------------------------------------------

Plugin app_plugin() {
  auto table = std::make_shared<CommandTable>();
  (*table)["name"] = [](AppHandle& app, Request& request) { request.responder.resolve(app.package_info().name); };
  (*table)["version"] = [](AppHandle& app, Request& request) {
    request.responder.resolve(app.package_info().version.to_string());
  };
  (*table)["identifier"] = [](AppHandle& app, Request& request) { request.responder.resolve(app.config().identifier); };
  return table_plugin("app", table);
}

// ---- event --------------------------------------------------------------------------------

// Listeners registered by pages, each delivering through a channel of its web view.
class EventBus {
 public:
  std::uint32_t listen(std::string event, Channel channel, std::string webview) {
    std::lock_guard lock(mutex_);
    // Ids are handed out in increasing order from 1 under the lock, so concurrent listen calls get
    // distinct ids.
    const std::uint32_t id = next_id_++;
    listeners_.emplace(id, Listener{std::move(event), std::move(channel), std::move(webview)});
    return id;
  }

  void unlisten(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    // Removal needs both the id and the event name to match. An unknown id or a mismatched pair
    // does nothing and raises no error.
    if (auto it = listeners_.find(id); it != listeners_.end() && it->second.event == event) listeners_.erase(it);
  }

  // Delivers to the listeners of `event` (only those of the web view `target`, when given);
  // a listener whose web view has gone is dropped.
  void emit(std::string_view event, const nlohmann::json& payload, std::optional<std::string_view> target) {
    std::lock_guard lock(mutex_);
    // The iterator is advanced by hand because erase returns the next iterator.
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      const Listener& listener = it->second;
      if (listener.event != event || (target && listener.webview != *target)) {
        ++it;
        continue;
      }
      // Each message carries the listener's own id, so the page can tell which of its listeners it
      // is for.
      auto sent = listener.channel.send({{"event", listener.event}, {"id", it->first}, {"payload", payload}});
      // A failed send is taken to mean the page is gone, and the listener is removed during this
      // same pass.
      it = sent ? std::next(it) : listeners_.erase(it);
    }
  }

 private:
  struct Listener {
    std::string event;
    Channel channel;
    std::string webview;
  };
  std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  // An ordered map, so emit visits listeners in id order, that is, in the order they registered.
  std::map<std::uint32_t, Listener> listeners_;
};

// The payload member, null when left out.
nlohmann::json payload_of(const Request& request) {
  if (!request.args.is_object()) return nullptr;
  auto it = request.args.find("payload");
  // The payload is copied out of the request; if it is missing, listeners receive null.
  return it == request.args.end() ? nlohmann::json(nullptr) : *it;
}

args::Read<std::uint32_t> listener_id_arg(const Request& request) {
  if (request.args.is_object()) {
    auto it = request.args.find("eventId");
    // Only a JSON integer parsed as unsigned and no larger than the uint32 maximum is accepted.
    // For example, -1 or 5.5 is present but fails and gets the type error below.
    if (it != request.args.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
      return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it != request.args.end())
      return std::unexpected(args::ArgError{fmt::format("invalid args `eventId` for command `{}`: invalid type: {}, expected u32",
                                                        request.command, args::unexpected_kind(*it))});
  }
  // Reached when the arguments are not an object or have no eventId.
  return std::unexpected(args::ArgError{fmt::format(
      "invalid args `eventId` for command `{}`: command {} missing required key eventId", request.command, request.command)});
}

Plugin event_plugin() {
  auto bus = std::make_shared<EventBus>();
  auto table = std::make_shared<CommandTable>();
  (*table)["listen"] = [bus](AppHandle&, Request& request) {
    with_arg(request, args::string_arg(request, "event"), [&](const std::string& event) {
      with_arg(request, args::channel_arg(request, "handler"), [&](const Channel& channel) {
        // Resolves with the new id, which the page later passes to unlisten together with the
        // event name.
        request.responder.resolve(bus->listen(event, channel, request.webview->label()));
      });
    });
  };
  (*table)["unlisten"] = [bus](AppHandle&, Request& request) {
    with_arg(request, args::string_arg(request, "event"), [&](const std::string& event) {
      with_arg(request, listener_id_arg(request), [&](std::uint32_t id) {
        bus->unlisten(event, id);
        request.responder.resolve(nullptr);
      });
    });
  };
  (*table)["emit"] = [bus](AppHandle&, Request& request) {
    with_arg(request, args::string_arg(request, "event"), [&](const std::string& event) {
      // No target: every listener of the event is reached, whatever its web view.
      bus->emit(event, payload_of(request), std::nullopt);
      request.responder.resolve(nullptr);
    });
  };
  (*table)["emit_to"] = [bus](AppHandle&, Request& request) {
    with_arg(request, args::string_arg(request, "target"), [&](const std::string& target) {
      with_arg(request, args::string_arg(request, "event"), [&](const std::string& event) {
        // Only listeners whose web view label equals `target` receive the event. If none match,
        // the request still resolves with null.
        bus->emit(event, payload_of(request), target);
        request.responder.resolve(nullptr);
      });
    });
  };
  return table_plugin("event", table);
}

// ---- path ---------------------------------------------------------------------------------

std::string current_folder() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  // Falls back to "/" when the working folder cannot be read.
  return error ? std::string("/") : cwd.string();
}

Plugin path_plugin() {
  auto table = std::make_shared<CommandTable>();
  (*table)["resolve_directory"] = [](AppHandle& app, Request& request) {
    with_arg(request, args::string_arg(request, "directory"), [&](const std::string& directory) {
      with_arg(request, args::optional_string_arg(request, "path"), [&](const std::optional<std::string>& path) {
        auto folder = user_folder(directory, app.config().identifier);
        if (!folder) {
          request.responder.reject(folder.error());
        } else {
          // An absent or empty `path` returns the folder itself; otherwise join normalizes the
          // combined path.
          request.responder.resolve(path && !path->empty() ? join({*folder, *path}) : *folder);
        }
      });
    });
  };
  (*table)["resolve"] = [](AppHandle&, Request& request) {
    with_arg(request, args::string_list_arg(request, "paths"),
             [&](const std::vector<std::string>& paths) { request.responder.resolve(resolve(paths, current_folder())); });
  };
  (*table)["join"] = [](AppHandle&, Request& request) {
    with_arg(request, args::string_list_arg(request, "paths"),
             [&](const std::vector<std::string>& paths) { request.responder.resolve(join(paths)); });
  };
  // Takes a plain function pointer, which the captureless lambdas below convert to.
  const auto on_path = [](std::string (*operation)(std::string_view)) {
    return [operation](AppHandle&, Request& request) {
      with_arg(request, args::string_arg(request, "path"),
               [&](const std::string& path) { request.responder.resolve(operation(path)); });
    };
  };
  (*table)["normalize"] = on_path([](std::string_view path) { return normalize(path); });
  (*table)["dirname"] = on_path([](std::string_view path) { return dirname(path); });
  (*table)["extname"] = on_path([](std::string_view path) { return extname(path); });
  (*table)["basename"] = [](AppHandle&, Request& request) {
    with_arg(request, args::string_arg(request, "path"), [&](const std::string& path) {
      with_arg(request, args::optional_string_arg(request, "ext"), [&](const std::optional<std::string>& ext) {
        // The string_view refers to `ext`, which stays alive for the whole basename call.
        request.responder.resolve(basename(path, ext ? std::optional<std::string_view>(*ext) : std::nullopt));
      });
    });
  };
  (*table)["is_absolute"] = [](AppHandle&, Request& request) {
    with_arg(request, args::string_arg(request, "path"),
             [&](const std::string& path) { request.responder.resolve(is_absolute(path)); });
  };
  return table_plugin("path", table);
}

// ---- webview ------------------------------------------------------------------------------

int scale_of(const WebviewRef& view) {
  auto window = view ? gtk::find_window(view->window_label()) : std::nullopt;
  // Falls back to scale 1 when there is no view or its window is not registered.
  return window ? gtk_widget_get_scale_factor(GTK_WIDGET(window->window)) : 1;
}

// The web view named by the optional `label` argument, else the caller.
WebviewRef webview_of(const Request& request, const std::optional<std::string>& label) {
  // An explicit label that matches nothing gives an empty ref, which the caller rejects as not
  // found.
  return label ? gtk::find_webview(*label) : request.webview;
}

Plugin webview_plugin() {
  auto table = std::make_shared<CommandTable>();
  (*table)["get_all_webviews"] = [](AppHandle&, Request& request) {
    auto views = gtk::all_webviews();
    // Sorted by label so the list order does not depend on the registry's order.
    std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a->label() < b->label(); });
    nlohmann::json list = nlohmann::json::array();
    for (const auto& view : views) list.push_back({{"label", view->label()}, {"windowLabel", view->window_label()}});
    request.responder.resolve(list);
  };
  // Position and size in physical pixels, with the window's scale factor.
  const auto geometry = [](bool position) {
    return [position](AppHandle&, Request& request) {
      with_arg(request, args::optional_string_arg(request, "label"), [&](const std::optional<std::string>& label) {
        auto view = webview_of(request, label);
        // The registry's rectangle is multiplied by the scale below: width 800 at scale 2 is
        // reported as 1600.
        auto rect = view ? gtk::webview_rect(view->label()) : std::nullopt;
        if (!rect) {
          request.responder.reject("webview not found");
          return;
        }
        const int scale = scale_of(view);
        if (position) {
          request.responder.resolve({{"x", rect->x * scale}, {"y", rect->y * scale}});
        } else {
          request.responder.resolve({{"width", rect->width * scale}, {"height", rect->height * scale}});
        }
      });
    };
  };
  (*table)["webview_position"] = geometry(true);
  (*table)["webview_size"] = geometry(false);
  return table_plugin("webview", table);
}

// ---- window -------------------------------------------------------------------------------

using WindowQuery = std::function<nlohmann::json(GtkWindow*, const WindowConfig&)>;

bool has_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow, so every state flag reads false for it.
  return surface != nullptr && (gdk_window_get_state(surface) & flag) != 0;
}

int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

nlohmann::json physical_size(GtkWindow* window, int width, int height) {
  // For example, 400x300 at scale 2 gives 800x600.
  return {{"width", width * scale_of(window)}, {"height", height * scale_of(window)}};
}

nlohmann::json physical_position(GtkWindow* window, int x, int y) {
  return {{"x", x * scale_of(window)}, {"y", y * scale_of(window)}};
}

GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{0, 0, 0, 0};
  // A window that is not realized gives an all-zero frame.
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_frame_extents(surface, &frame);
  return frame;
}

// A command about the window named by the optional `label` argument, else the caller's.
Handler window_command(WindowQuery query) {
  return [query = std::move(query)](AppHandle&, Request& request) {
    with_arg(request, args::optional_string_arg(request, "label"), [&](const std::optional<std::string>& label) {
      // Without a label, the window holding the calling web view is used.
      auto window = gtk::find_window(label ? *label : request.webview->window_label());
      if (!window) {
        request.responder.reject("window not found");
        return;
      }
      request.responder.resolve(query(window->window, *window->config));
    });
  };
}

Plugin window_plugin() {
  auto table = std::make_shared<CommandTable>();
  (*table)["get_all_windows"] = [](AppHandle&, Request& request) { request.responder.resolve(gtk::window_labels()); };
  (*table)["title"] = window_command([](GtkWindow* w, const WindowConfig&) {
    const char* title = gtk_window_get_title(w);
    return nlohmann::json(title ? title : "");
  });
  (*table)["scale_factor"] = window_command([](GtkWindow* w, const WindowConfig&) { return nlohmann::json(scale_of(w)); });
  (*table)["inner_size"] = window_command([](GtkWindow* w, const WindowConfig&) {
    // Inner size is the allocation of the window's single child; it is 0x0 when there is no child.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(w));
    GtkAllocation allocation{0, 0, 0, 0};
    if (content) gtk_widget_get_allocation(content, &allocation);
    return physical_size(w, allocation.width, allocation.height);
  });
  (*table)["outer_size"] = window_command([](GtkWindow* w, const WindowConfig&) {
    auto frame = frame_of(w);
    return physical_size(w, frame.width, frame.height);
  });
  (*table)["inner_position"] = window_command([](GtkWindow* w, const WindowConfig&) {
    int x = 0, y = 0;
    // gdk_window_get_origin gives root-window coordinates of the client area, which stay 0,0 when
    // the window is not realized.
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(surface, &x, &y);
    return physical_position(w, x, y);
  });
  (*table)["outer_position"] = window_command([](GtkWindow* w, const WindowConfig&) {
    auto frame = frame_of(w);
    // Frame extents include the window manager's decorations, so this differs from inner_position.
    return physical_position(w, frame.x, frame.y);
  });
  (*table)["is_fullscreen"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); });
  (*table)["is_maximized"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(has_state(w, GDK_WINDOW_STATE_MAXIMIZED)); });
  (*table)["is_minimized"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); });
  (*table)["is_always_on_top"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(has_state(w, GDK_WINDOW_STATE_ABOVE)); });
  (*table)["is_focused"] =
      window_command([](GtkWindow* w, const WindowConfig&) { return nlohmann::json(gtk_window_is_active(w) != FALSE); });
  (*table)["is_decorated"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(gtk_window_get_decorated(w) != FALSE); });
  (*table)["is_resizable"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(gtk_window_get_resizable(w) != FALSE); });
  // A window that cannot be resized offers no maximise (its size hints pin the size).
  (*table)["is_maximizable"] = window_command([](GtkWindow* w, const WindowConfig& config) {
    return nlohmann::json(config.maximizable && gtk_window_get_resizable(w) != FALSE);
  });
  (*table)["is_minimizable"] =
      window_command([](GtkWindow*, const WindowConfig& config) { return nlohmann::json(config.minimizable); });
  (*table)["is_closable"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(gtk_window_get_deletable(w) != FALSE); });
  (*table)["is_visible"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
  (*table)["is_enabled"] = window_command(
      [](GtkWindow* w, const WindowConfig&) { return nlohmann::json(gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE); });
  return table_plugin("window", table);
}

// Plugins whose granted commands have no meaning here yet (no menus, no images or other
// page-held resources): every command is refused as unknown.
Plugin plugin_without_commands(std::string name) { return table_plugin(std::move(name), std::make_shared<CommandTable>()); }

}  // namespace

// Each call builds new plugins, so the plugins from a second call have their own EventBus and
// their own listeners.
std::vector<Plugin> plugins() {
  std::vector<Plugin> list;
  list.push_back(app_plugin());
  list.push_back(event_plugin());
  list.push_back(plugin_without_commands("image"));
  list.push_back(plugin_without_commands("menu"));
  list.push_back(path_plugin());
  list.push_back(plugin_without_commands("resources"));
  list.push_back(webview_plugin());
  list.push_back(window_plugin());
  return list;
}

}  // namespace framework::core
