/*
 * Builds the hub's permission data in code. Each plugin's command lists become a manifest with one
 * allow and one deny permission per command and a default set made of the allows, and a core
 * manifest groups the nine core default sets. The grant of the window "main" is a fixed list of
 * command keys, not worked out from those manifests at run time, so editing a default set alone
 * does not change what the page may call. permission_authority joins manifests, grant and the
 * framework's exempt commands into one read-only authority.
 */
#include "context/permissions.hpp"

#include <array>
#include <initializer_list>
#include <memory>
#include <vector>
#include <string_view>
#include <utility>

namespace tervalune_solmere_hub::context {

namespace acl = framework::acl;

namespace {

using Commands = std::vector<std::string_view>;

// A plugin's commands: those its default set allows, and those it only offers as separate
// permissions.
struct PluginCommands {
  // The key under which permission_manifests stores this manifest; core manifests carry a "core:"
  // prefix here, but their keys in the grant drop it, as in "plugin:app|version" for core:app.
  std::string_view manifest_key;
  // Order matters: the default set lists these allow identifiers in exactly this order.
  Commands in_default_set;
  // Empty for most plugins; only core:app, core:webview and core:window fill it, and none of these
  // commands appears in the grant of the window "main".
  Commands outside_default_set;
};

// "allow-" or "deny-" followed by the command name with each '_' written as '-'.
std::string permission_identifier(std::string_view verb, std::string_view command) {
  // The verb is copied as given and only the command is rewritten, so ("allow", "get_app_version")
  // gives "allow-get-app-version".
  std::string identifier(verb);
  identifier += '-';
  for (const char c : command) identifier += c == '_' ? '-' : c;
  return identifier;
}

// The identifier uses dashes, while the allowed command keeps the underscores it is called by.
acl::Permission allow_permission(std::string_view command) {
  acl::Permission permission;
  permission.identifier = permission_identifier("allow", command);
  permission.allowed_commands = {std::string(command)};
  return permission;
}

// Mirrors allow_permission but fills denied_commands instead, so each command can be refused on
// its own.
acl::Permission deny_permission(std::string_view command) {
  acl::Permission permission;
  permission.identifier = permission_identifier("deny", command);
  permission.denied_commands = {std::string(command)};
  return permission;
}

void add_command_permissions(acl::Manifest& manifest, const Commands& commands) {
  for (const auto command : commands) {
    // For each command the allow permission is inserted before the deny one, and both are keyed by
    // their identifier.
    for (auto permission : {allow_permission(command), deny_permission(command)}) {
      manifest.permissions.emplace(permission.identifier, std::move(permission));
    }
  }
}

// One allow and one deny permission per command; the default set allows the commands of
// `in_default_set`, in that order.
acl::Manifest plugin_manifest(const PluginCommands& plugin) {
  acl::Manifest manifest;
  // Commands inside and outside the default set get the same pair of permissions; only the default
  // set below tells them apart.
  add_command_permissions(manifest, plugin.in_default_set);
  add_command_permissions(manifest, plugin.outside_default_set);
  acl::PermissionSet default_set{"default", "", {}};
  for (const auto command : plugin.in_default_set) {
    // Built by the same function as the keys above, so every member names a permission that this
    // manifest holds.
    default_set.members.push_back(permission_identifier("allow", command));
  }
  manifest.default_set = std::move(default_set);
  return manifest;
}

// ---------------------------------------------------------------------------------------
// The in-house utilities plugin

const PluginCommands kAppUtilities{
    "app-utilities",
    {"get_app_version", "restart_app", "check_for_update", "download_and_install_update",
     "add_child_web_view", "remove_child_web_view"},
    {},
};

// ---------------------------------------------------------------------------------------
// The framework's manifests. The default sets are what a page may use without risk to the
// user; the commands outside them change windows, web views or the application and must be
// granted one by one.

const PluginCommands kCoreApp{
    "core:app",
    {"version", "name", "framework_version", "identifier", "bundle_type",
     "supports_multiple_windows", "register_listener", "remove_listener"},
    {"app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility"},
};

// Four event commands, all in the default set; the grant names them as "plugin:event|...".
const PluginCommands kCoreEvent{
    "core:event",
    {"listen", "unlisten", "emit", "emit_to"},
    {},
};

const PluginCommands kCoreImage{
    "core:image",
    {"new", "from_bytes", "from_path", "rgba", "size"},
    {},
};

// All 22 menu commands sit in the default set and all 22 appear in the grant.
const PluginCommands kCoreMenu{
    "core:menu",
    {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
     "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
     "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
    {},
};

const PluginCommands kCorePath{
    "core:path",
    {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
     "is_absolute"},
    {},
};

// The smallest manifest: one command, in the default set, granted as "plugin:resources|close".
const PluginCommands kCoreResources{
    "core:resources",
    {"close"},
    {},
};

// All twelve tray commands are in the default set and in the grant.
const PluginCommands kCoreTray{
    "core:tray",
    {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
     "set_show_menu_on_left_click"},
    {},
};

// Four commands are in the default set; the eleven outside it include creating, closing, resizing
// and reparenting web views and clearing browsing data.
const PluginCommands kCoreWebview{
    "core:webview",
    {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
    {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
     "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom",
     "reparent", "clear_all_browsing_data"},
};

// 28 commands are in the default set, all of them in the grant; the 24 outside it, such as create,
// close, set_size and start_dragging, are granted nowhere.
const PluginCommands kCoreWindow{
    "core:window",
    {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
     "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
     "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
     "is_visible", "is_enabled", "is_always_on_top", "title", "current_monitor",
     "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
     "activity_name", "scene_identifier", "internal_toggle_maximize"},
    {"create", "close", "destroy", "show", "hide", "center", "set_size", "set_min_size",
     "set_max_size", "set_position", "set_title", "set_focus", "set_icon", "minimize",
     "unminimize", "maximize", "unmaximize", "toggle_maximize", "set_fullscreen",
     "set_resizable", "set_decorations", "set_always_on_top", "set_cursor_icon",
     "start_dragging"},
};

// The two framework plugins the hub registers. Their default sets exist, but the window
// "main" is granted neither: the hub uses the file dialog and its own update from native
// code only.
const PluginCommands kDialog{
    "dialog",
    {"message", "open", "save"},
    {},
};

// Like dialog, every command sits in the default set, yet no "plugin:updater|..." key is in the
// grant.
const PluginCommands kUpdater{
    "updater",
    {"check", "download", "install", "download_and_install"},
    {},
};

// The manifest whose default set gathers the nine core default sets.
acl::Manifest core_manifest() {
  // Holds no permissions of its own; its default set only refers to the other manifests' default
  // sets as "<key>:default".
  acl::Manifest manifest;
  // These nine references must match manifest keys that permission_manifests inserts, or the core
  // default set names a manifest that does not exist.
  manifest.default_set = acl::PermissionSet{
      "default",
      "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
       "core:tray:default"},
  };
  return manifest;
}

// ---------------------------------------------------------------------------------------
// The resolved grant of the window "main": every key that the allow permissions reachable
// from "core:default" and "app-utilities:default" name, in byte order.

constexpr std::array<std::string_view, 98> kMainWindowAllowedCommands{
    "plugin:app-utilities|add_child_web_view",
    "plugin:app-utilities|check_for_update",
    "plugin:app-utilities|download_and_install_update",
    "plugin:app-utilities|get_app_version",
    "plugin:app-utilities|remove_child_web_view",
    "plugin:app-utilities|restart_app",
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Matches the label "main" that shell_config gives the hub's only window.
constexpr std::string_view kMainWindowPattern = "main";

// Allows the call only from the local page in windows matching "main"; the two remaining fields
// are left empty.
acl::ResolvedCommand local_main_window_entry() {
  return acl::ResolvedCommand{
      acl::ExecutionContext::local(),
      {acl::Pattern::parse(kMainWindowPattern)},
      {},
      std::nullopt,
  };
}

}  // namespace

acl::Manifests permission_manifests() {
  acl::Manifests manifests;
  // Inserted first; the loop adds the twelve plugin manifests, 13 in all, each under its
  // manifest_key.
  manifests.emplace("core", core_manifest());
  // A plugin constant left out of this list gets no manifest, even though it is defined above.
  for (const auto* plugin : {&kAppUtilities, &kCoreApp, &kCoreEvent, &kCoreImage, &kCoreMenu,
                             &kCorePath, &kCoreResources, &kCoreTray, &kCoreWebview, &kCoreWindow,
                             &kDialog, &kUpdater}) {
    manifests.emplace(std::string(plugin->manifest_key), plugin_manifest(*plugin));
  }
  return manifests;
}

// Uses only the fixed key list and never consults permission_manifests, so both must be kept in
// step by hand.
acl::Resolved resolved_permissions() {
  acl::Resolved resolved;
  // Built once and copied into each key's vector, so every allowed key holds exactly one entry.
  const acl::ResolvedCommand entry = local_main_window_entry();
  // Keys read "plugin:<name>|<command>" and are sorted by bytes, so "plugin:app-utilities|..."
  // comes before "plugin:app|..." because '-' sorts before '|'. Six utilities keys plus 92 core
  // default keys give the 98. std::array accepts fewer initialisers than its size and fills the
  // rest with empty views, which would become empty keys here, so the declared count must match
  // the list exactly.
  for (const auto key : kMainWindowAllowedCommands) {
    resolved.allowed_commands.emplace(std::string(key), std::vector<acl::ResolvedCommand>{entry});
  }
  resolved.has_app_acl = false;
  return resolved;
}

std::shared_ptr<const acl::Authority> permission_authority(
    std::vector<std::string> framework_exempt_commands) {
  // Each call builds new manifests and a new grant; the pointee is const, so holders of the
  // pointer can read it but not change it.
  return std::make_shared<const acl::Authority>(permission_manifests(), resolved_permissions(),
                                                std::move(framework_exempt_commands));
}

}  // namespace tervalune_solmere_hub::context
