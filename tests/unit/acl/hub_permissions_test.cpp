/*
 * Pins the hub's compiled permission data, from ctx::resolved_permissions and
 * ctx::permission_manifests, against tables written out here, then exercises
 * ctx::permission_authority over it. kGrantedByPlugin lists what the window main may call.
 * expected_keys turns it into plugin:<name>|<command> keys, which must equal the allowed keys and
 * the result of resolving the two default sets again through acl::resolve. Manifest tests fix the
 * thirteen manifest names, the empty optional fields, the app-utilities allow and deny pairs, the
 * order of core's default set and permissions that exist but are not granted. Authority tests
 * cover near-miss keys, admission only from the local page in main, tray commands with no plugin,
 * application commands and exempt ones.
 */
#include <context/permissions.hpp>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace acl = framework::acl;
namespace ctx = tervalune_solmere_hub::context;

// What the window "main" may call, plugin by plugin, written out independently of the
// product's table.
const std::map<std::string, std::vector<std::string>> kGrantedByPlugin{
    {"app-utilities",
     {"add_child_web_view", "check_for_update", "download_and_install_update", "get_app_version",
      "remove_child_web_view", "restart_app"}},
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

// Each plugin name and command become one key; for example, window and title give
// plugin:window|title. The set drops duplicates, so a command listed twice would bring the count
// below 98.
std::set<std::string> expected_keys() {
  std::set<std::string> keys;
  for (const auto& [plugin, commands] : kGrantedByPlugin) {
    for (const auto& command : commands) keys.insert("plugin:" + plugin + "|" + command);
  }
  return keys;
}

// Names without the plugin: prefix, checked as application commands in
// ApplicationCommandsPassFromTheLocalPageOnly.
const std::vector<std::string> kApplicationCommands{
    "get_apps",         "set_app_order",  "get_system_diagnostics",
    "launch_app",       "select_install_path", "uninstall_app",
    "get_app_status",   "install_or_update",   "fetch_app_channel_info"};

// The plugins the hub's start-up registers, plus the framework's built-in core plugins; the
// program has no tray.
const std::vector<std::string_view> kRegisteredPlugins{"app-utilities", "updater", "dialog", "app",
                                          "event", "image", "menu", "path", "resources",
                                          "webview", "window"};

constexpr std::string_view kLocalPage = "app://localhost/";
constexpr std::string_view kOutsidePage = "https://example.com/";

// ---------------------------------------------------------------------------------------
// The resolved data

TEST(AclHubResolved, AllowsExactlyTheNinetyEightGrantedKeys) {
  const auto resolved = ctx::resolved_permissions();
  std::set<std::string> actual;
  for (const auto& [key, entries] : resolved.allowed_commands) actual.insert(key);
  // 98 is the sum of the lists above: 6 + 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  EXPECT_EQ(actual.size(), 98u);
  EXPECT_EQ(actual, expected_keys());
}

TEST(AclHubResolved, EveryKeyHasOneLocalEntryForTheWindowMain) {
  // One local entry whose only window pattern is main, with no web-view patterns and no last
  // field. Every key's list must be exactly this one element.
  const acl::ResolvedCommand expected{
      acl::ExecutionContext::local(), {acl::Pattern::parse("main")}, {}, std::nullopt};
  for (const auto& [key, entries] : ctx::resolved_permissions().allowed_commands) {
    EXPECT_EQ(entries, std::vector{expected}) << key;
  }
}

TEST(AclHubResolved, HasNoDenialsScopesOrApplicationChecks) {
  const auto resolved = ctx::resolved_permissions();
  EXPECT_TRUE(resolved.denied_commands.empty());
  EXPECT_TRUE(resolved.command_scopes.empty());
  EXPECT_TRUE(resolved.shared_scopes.empty());
  // With has_app_acl false, application commands are not looked up in the table, which the
  // application-command tests below rely on.
  EXPECT_FALSE(resolved.has_app_acl);
}

TEST(AclHubResolved, IsWhatGrantingTheTwoDefaultSetsToMainYields) {
  // Both default sets in one grant, local, for the window main with no web views; core:default
  // brings in the nine core sets through its members.
  const std::vector<acl::Grant> grant{acl::Grant{
      {"core:default", "app-utilities:default"}, acl::ExecutionContext::local(), {"main"}, {}}};
  const auto result = acl::resolve(ctx::permission_manifests(), grant);
  // resolve yields either Resolved or ResolveError; on failure the error message is printed.
  ASSERT_TRUE(std::holds_alternative<acl::Resolved>(result))
      << std::get<acl::ResolveError>(result).message;
  const auto& worked_out = std::get<acl::Resolved>(result);
  const auto compiled = ctx::resolved_permissions();
  // Only these three fields are compared here; the others are held to fixed values in
  // HasNoDenialsScopesOrApplicationChecks.
  EXPECT_EQ(worked_out.allowed_commands, compiled.allowed_commands);
  EXPECT_EQ(worked_out.denied_commands, compiled.denied_commands);
  EXPECT_EQ(worked_out.command_scopes, compiled.command_scopes);
}

// ---------------------------------------------------------------------------------------
// The manifests

TEST(AclHubManifests, AreTheThirteenExpected) {
  std::set<std::string> names;
  for (const auto& [name, manifest] : ctx::permission_manifests()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"app-utilities", "core", "core:app", "core:event",
                                          "core:image", "core:menu", "core:path",
                                          "core:resources", "core:tray", "core:webview",
                                          "core:window", "dialog", "updater"}));
}

TEST(AclHubManifests, CarryNoDescriptionsScopesPlatformsVersionsOrNamedSets) {
  for (const auto& [name, manifest] : ctx::permission_manifests()) {
    EXPECT_TRUE(manifest.sets.empty()) << name;
    EXPECT_FALSE(manifest.scope_schema.has_value()) << name;
    // ASSERT rather than EXPECT, because default_set is dereferenced just below.
    ASSERT_TRUE(manifest.default_set.has_value()) << name;
    EXPECT_EQ(manifest.default_set->identifier, "default") << name;
    EXPECT_EQ(manifest.default_set->description, "") << name;
    for (const auto& [id, permission] : manifest.permissions) {
      // Each permission's identifier must equal its key in the map.
      EXPECT_EQ(permission.identifier, id);
      EXPECT_FALSE(permission.description || permission.allowed_scope ||
                   permission.denied_scope || permission.platforms || permission.version)
          << name << ":" << id;
    }
  }
}

TEST(AclHubManifests, AppUtilitiesHasAnAllowAndADenyPerCommand) {
  using Commands = std::vector<std::string>;
  // Each pair holds the allowed commands first and the denied ones second.
  const std::map<std::string, std::pair<Commands, Commands>> expected{
      {"allow-add-child-web-view", {{"add_child_web_view"}, {}}},
      {"allow-check-for-update", {{"check_for_update"}, {}}},
      {"allow-download-and-install-update", {{"download_and_install_update"}, {}}},
      {"allow-get-app-version", {{"get_app_version"}, {}}},
      {"allow-remove-child-web-view", {{"remove_child_web_view"}, {}}},
      {"allow-restart-app", {{"restart_app"}, {}}},
      {"deny-add-child-web-view", {{}, {"add_child_web_view"}}},
      {"deny-check-for-update", {{}, {"check_for_update"}}},
      {"deny-download-and-install-update", {{}, {"download_and_install_update"}}},
      {"deny-get-app-version", {{}, {"get_app_version"}}},
      {"deny-remove-child-web-view", {{}, {"remove_child_web_view"}}},
      {"deny-restart-app", {{}, {"restart_app"}}},
  };
  const auto manifests = ctx::permission_manifests();
  const auto& utilities = manifests.at("app-utilities");
  std::map<std::string, std::pair<Commands, Commands>> actual;
  for (const auto& [id, permission] : utilities.permissions) {
    actual[id] = {permission.allowed_commands, permission.denied_commands};
  }
  EXPECT_EQ(actual, expected);
  // Compared as a vector, so the members' order matters and differs from the permissions' map
  // order.
  EXPECT_EQ(utilities.default_set->members,
            (std::vector<std::string>{"allow-get-app-version", "allow-restart-app",
                                      "allow-check-for-update",
                                      "allow-download-and-install-update",
                                      "allow-add-child-web-view", "allow-remove-child-web-view"}));
}

TEST(AclHubManifests, CoreGathersTheNineCoreDefaultSetsInOrder) {
  const auto manifests = ctx::permission_manifests();
  const auto& core = manifests.at("core");
  // core holds no permissions of its own, only a default set naming the other manifests' defaults.
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default",
                                      "core:window:default", "core:webview:default",
                                      "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default",
                                      "core:tray:default"}));
}

TEST(AclHubManifests, OffersCommandsThatAreNotGranted) {
  // These exist as permissions, so leaving them out of the grant is a decision of the data.
  const auto manifests = ctx::permission_manifests();
  // Each pair names a manifest and one permission that must exist there although the grant leaves
  // it out.
  for (const auto& [manifest, permission] :
       std::vector<std::pair<std::string, std::string>>{{"core:window", "allow-set-size"},
                                                        {"core:window", "allow-close"},
                                                        {"core:webview", "allow-create-webview"},
                                                        {"dialog", "allow-open"},
                                                        {"dialog", "allow-message"},
                                                        {"dialog", "allow-save"},
                                                        {"updater", "allow-check"},
                                                        {"updater", "allow-download"},
                                                        {"updater", "allow-install"},
                                                        {"updater", "allow-download-and-install"}}) {
    EXPECT_TRUE(manifests.at(manifest).permissions.contains(permission))
        << manifest << ":" << permission;
  }
}

// ---------------------------------------------------------------------------------------
// The authority over the hub's data

struct HubCase {
  std::string command;
  std::string_view window;
  std::string_view uri;
  // An empty refusal means the case expects an admission.
  std::string refusal;  // empty: admitted
};

std::ostream& operator<<(std::ostream& out, const HubCase& c) {
  return out << c.command << " in " << c.window << " from " << c.uri;
}

// The window name doubles as the web view, modelling the window's own main web view. plugins
// defaults to the hub's registered list.
acl::Verdict check(const acl::Authority& authority, std::string_view command,
                   std::string_view window, std::string_view uri,
                   acl::PluginNames plugins = kRegisteredPlugins) {
  return authority.check({command, window, window, acl::origin_from_uri(uri)}, plugins);
}

class AclHubAuthority : public testing::TestWithParam<HubCase> {};

TEST_P(AclHubAuthority, GivesTheExpectedVerdict) {
  const auto& c = GetParam();
  const auto authority = *ctx::permission_authority();
  const auto verdict = check(authority, c.command, c.window, c.uri);
  if (c.refusal.empty()) {
    EXPECT_TRUE(std::holds_alternative<acl::Admitted>(verdict))
        << std::get<acl::Refused>(verdict).message;
  } else {
    ASSERT_TRUE(std::holds_alternative<acl::Refused>(verdict)) << "admitted";
    EXPECT_EQ(std::get<acl::Refused>(verdict).message, c.refusal);
  }
}

std::string not_allowed(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

std::vector<HubCase> refusal_cases() {
  std::vector<HubCase> cases;
  // Appends a case from the local page in main that expects the not-allowed text for that key.
  const auto refused_in_main = [&](std::string key) {
    cases.push_back({key, "main", kLocalPage, not_allowed(key)});
  };
  // Native-only facilities and core commands outside the default sets.
  for (const char* command : {"message", "open", "save"}) {
    refused_in_main(std::string("plugin:dialog|") + command);
  }
  for (const char* command : {"check", "download", "install", "download_and_install"}) {
    refused_in_main(std::string("plugin:updater|") + command);
  }
  refused_in_main("plugin:window|set_size");
  refused_in_main("plugin:window|close");
  refused_in_main("plugin:webview|create_webview");
  // Keys differ in one character: refused as not allowed, not as not found.
  refused_in_main("plugin:app-utilities|getAppVersion");
  refused_in_main("plugin:app-utilities|get-app-version");
  refused_in_main("plugin:app-utilities|Get_app_version");
  refused_in_main("plugin:app-utilities|get_app_version ");
  refused_in_main("plugin:App-Utilities|get_app_version");
  refused_in_main("plugin:app_utilities|get_app_version");
  refused_in_main("plugin:appUtilities|restartApp");
  refused_in_main("plugin:window|innerSize");
  refused_in_main("plugin:window|isMaximized");
  // core:window is a manifest name; plugin keys use only the part after "core:".
  refused_in_main("plugin:core:window|title");
  // Without a bar the whole text is one key, refused as not allowed.
  refused_in_main("plugin:app-utilities");
  // An empty plugin name still gives not allowed, not plugin not found, since the key itself is
  // not granted.
  refused_in_main("plugin:|get_app_version");
  // Without the exact prefix a name is an application command, which the router rejects.
  cases.push_back({"Plugin:window|title", "main", kLocalPage, ""});
  // Deny permissions exist but are granted to nobody: nothing is refused because of them.
  cases.push_back({"plugin:app-utilities|restart_app", "main", kLocalPage, ""});
  return cases;
}

// No name generator is given, so the cases are numbered and printed through operator<<.
INSTANTIATE_TEST_SUITE_P(Refusals, AclHubAuthority, testing::ValuesIn(refusal_cases()));

TEST(AclHubAuthority, UtilitiesCommandsOnlyForTheLocalPageInMain) {
  const auto authority = *ctx::permission_authority();
  for (const auto& command : kGrantedByPlugin.at("app-utilities")) {
    const std::string key = "plugin:app-utilities|" + command;
    const auto local = check(authority, key, "main", kLocalPage);
    const auto* admitted = std::get_if<acl::Admitted>(&local);
    ASSERT_NE(admitted, nullptr) << key;
    EXPECT_EQ(admitted->target, acl::Admitted::Target::Plugin);
    EXPECT_EQ(admitted->plugin, "app-utilities");
    EXPECT_EQ(admitted->command, command);
    // An outside page in a child web view of the window "main".
    EXPECT_EQ(std::get<acl::Refused>(authority.check(
                  {key, "main", "child", acl::origin_from_uri(kOutsidePage)}, kRegisteredPlugins))
                  .message,
              not_allowed(key));
    // The local page in another window.
    EXPECT_EQ(std::get<acl::Refused>(check(authority, key, "settings", kLocalPage)).message,
              not_allowed(key));
    // Window names are case-sensitive: Main is not main.
    EXPECT_EQ(std::get<acl::Refused>(check(authority, key, "Main", kLocalPage)).message,
              not_allowed(key));
  }
}

TEST(AclHubAuthority, EveryGrantedKeyPassesOnlyForTheLocalPageInMain) {
  const auto authority = *ctx::permission_authority();
  // tray is added so granted tray keys can reach an admission; without it they end as plugin not
  // found, as the next test shows.
  auto every_plugin = kRegisteredPlugins;
  every_plugin.push_back("tray");
  for (const auto& key : expected_keys()) {
    EXPECT_TRUE(std::holds_alternative<acl::Admitted>(
        check(authority, key, "main", kLocalPage, every_plugin)))
        << key;
    // The same key from an outside page in main, then from the local page in another window, must
    // both be refused.
    EXPECT_TRUE(std::holds_alternative<acl::Refused>(
        check(authority, key, "main", kOutsidePage, every_plugin)))
        << key;
    EXPECT_TRUE(std::holds_alternative<acl::Refused>(
        check(authority, key, "other", kLocalPage, every_plugin)))
        << key;
  }
}

TEST(AclHubAuthority, TrayCommandsPassTheCheckButFindNoPlugin) {
  const auto authority = *ctx::permission_authority();
  for (const auto& command : kGrantedByPlugin.at("tray")) {
    const auto verdict = check(authority, "plugin:tray|" + command, "main", kLocalPage);
    ASSERT_TRUE(std::holds_alternative<acl::Refused>(verdict)) << command;
    // The ACL check passes, but tray is not registered, so the plugin lookup refuses.
    EXPECT_EQ(std::get<acl::Refused>(verdict).message, "plugin tray not found");
  }
  // A tray command that is not granted is refused by the check first.
  EXPECT_EQ(std::get<acl::Refused>(check(authority, "plugin:tray|setIcon", "main", kLocalPage))
                .message,
            "Command plugin:tray|setIcon not allowed by ACL");
}

TEST(AclHubAuthority, ApplicationCommandsPassFromTheLocalPageOnly) {
  const auto authority = *ctx::permission_authority();
  for (const auto& command : kApplicationCommands) {
    const auto local = check(authority, command, "main", kLocalPage);
    const auto* admitted = std::get_if<acl::Admitted>(&local);
    ASSERT_NE(admitted, nullptr) << command;
    EXPECT_EQ(admitted->target, acl::Admitted::Target::Application);
    EXPECT_EQ(admitted->command, command);
    // Application commands carry no matched entries, since has_app_acl is false and the table is
    // not consulted.
    EXPECT_TRUE(admitted->permissions.empty());

    EXPECT_EQ(std::get<acl::Refused>(check(authority, command, "main", kOutsidePage)).message,
              not_allowed(command));
    // A host that merely starts with localhost is not the local page.
    EXPECT_EQ(std::get<acl::Refused>(check(authority, command, "main", "app://localhost.evil/"))
                  .message,
              not_allowed(command));
  }
  // The router, not the authority, decides about names it does not know.
  EXPECT_TRUE(std::holds_alternative<acl::Admitted>(
      check(authority, "getApps", "main", kLocalPage)));
}

TEST(AclHubAuthority, FrameworkExemptCommandsSkipTheCheck) {
  // The exempt list is given to permission_authority; exemption holds even for a call from an
  // outside page.
  const auto authority = *ctx::permission_authority({"plugin:__channel__|fetch"});
  const auto verdict = check(authority, "plugin:__channel__|fetch", "main", kOutsidePage);
  ASSERT_TRUE(std::holds_alternative<acl::Admitted>(verdict));
  EXPECT_EQ(std::get<acl::Admitted>(verdict).target, acl::Admitted::Target::Exempt);
}

}  // namespace
