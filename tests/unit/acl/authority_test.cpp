/*
 * Tests acl::Authority::check against a small hand-built acl::Resolved table. A parameterized
 * suite builds one Invocation per case from a command, window, web view and caller URI. It then
 * compares either the Admitted target, plugin and bare command or the exact Refused text.
 * local_entry and remote_entry build ResolvedCommand entries from window and web-view patterns,
 * and demo_resolved gathers them into grants covering a wildcard, a remote origin, a web-view
 * pattern, a denial and a granted but unregistered plugin. Separate tests cover which entries an
 * admission carries, the has_app_acl flag, empty data, the refusal texts and the manifest key
 * helpers.
 */
#include <framework/acl.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace acl = framework::acl;

acl::ResolvedCommand local_entry(std::vector<std::string_view> windows,
                                 std::vector<std::string_view> webviews = {}) {
  acl::ResolvedCommand entry;
  entry.context = acl::ExecutionContext::local();
  for (auto w : windows) entry.windows.push_back(acl::Pattern::parse(w));
  for (auto w : webviews) entry.webviews.push_back(acl::Pattern::parse(w));
  return entry;
}

acl::ResolvedCommand remote_entry(std::string_view url, std::vector<std::string_view> windows) {
  // Builds the local entry and then replaces its context, so a remote entry differs from a local
  // one only in context.
  auto entry = local_entry(std::move(windows));
  entry.context = acl::ExecutionContext::remote(url);
  return entry;
}

// A small grant: "demo" commands for the window "main", one remote grant, one per web view,
// one allowed but also denied.
acl::Resolved demo_resolved() {
  acl::Resolved resolved;
  resolved.allowed_commands["plugin:demo|run"] = {local_entry({"main"})};
  resolved.allowed_commands["plugin:demo|anywhere"] = {local_entry({"*"})};
  resolved.allowed_commands["plugin:demo|remote_ok"] = {
      remote_entry("https://trusted.example/*", {"main"})};
  resolved.allowed_commands["plugin:demo|by_webview"] = {local_entry({}, {"side"})};
  resolved.allowed_commands["plugin:demo|blocked"] = {local_entry({"main"})};
  // The denial names the window other, yet denied_beats_allowed expects a refusal in main. So here
  // a denied key is refused whatever window its denial names.
  resolved.denied_commands["plugin:demo|blocked"] = {local_entry({"other"})};
  // ghost is granted but absent from kRegistered, which gives the plugin-not-found refusal rather
  // than the not-allowed one.
  resolved.allowed_commands["plugin:ghost|run"] = {local_entry({"main"})};
  return resolved;
}

// Given to the Authority as exempt; exempt_from_remote expects it admitted from a remote page with
// target Exempt.
constexpr std::string_view kChannelFetch = "plugin:__channel__|fetch";

// The only registered plugin name passed to every check; ghost is not in it.
const std::vector<std::string_view> kRegistered{"demo"};

struct Expect {
  // Admitted: target, plugin and bare command; refused: the text.
  std::optional<acl::Admitted::Target> target;
  std::string plugin;
  std::string command;
  std::string refusal;
};

Expect admitted(acl::Admitted::Target target, std::string plugin, std::string command) {
  return Expect{target, std::move(plugin), std::move(command), {}};
}
Expect refused(std::string text) { return Expect{std::nullopt, {}, {}, std::move(text)}; }

struct CheckCase {
  std::string_view name;
  std::string_view command;
  std::string_view window;
  std::string_view webview;
  std::string_view uri;  // of the calling web view
  Expect expect;
};

// gtest prints a parameter through operator<<, so a failing case is reported by its name.
std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.name; }

class AclAuthorityCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(AclAuthorityCheck, GivesTheExpectedVerdict) {
  const auto& c = GetParam();
  // A fresh Authority per case, with an empty first argument, the demo table and the exempt fetch
  // command.
  const acl::Authority authority({}, demo_resolved(), {std::string(kChannelFetch)});
  // Remote cases use window main with web view child, a child web view of the main window showing
  // an outside page.
  const acl::Invocation request{c.command, c.window, c.webview, acl::origin_from_uri(c.uri)};
  const auto verdict = authority.check(request, kRegistered);
  if (c.expect.target) {
    const auto* admitted = std::get_if<acl::Admitted>(&verdict);
    // On an unexpected refusal its message is streamed, showing why the call was refused.
    ASSERT_NE(admitted, nullptr) << std::get<acl::Refused>(verdict).message;
    EXPECT_EQ(admitted->target, *c.expect.target);
    EXPECT_EQ(admitted->plugin, c.expect.plugin);
    EXPECT_EQ(admitted->command, c.expect.command);
  } else {
    const auto* refusal = std::get_if<acl::Refused>(&verdict);
    ASSERT_NE(refusal, nullptr) << "admitted";
    EXPECT_EQ(refusal->message, c.expect.refusal);
  }
}

// The URI of the app's own pages; the granted case shows local entries match calls from it.
constexpr std::string_view kLocal = "app://localhost/";
using Target = acl::Admitted::Target;

// Each test is named from its name field by the last lambda. Refusal texts quote the command
// verbatim, so trailing_space expects two spaces before "not". A leading space keeps a name from
// counting as a plugin command, so it is admitted as an application command. Application commands
// pass from the local page in any window but not from a remote one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AclAuthorityCheck,
    testing::Values(
        CheckCase{"granted", "plugin:demo|run", "main", "main", kLocal,
                  admitted(Target::Plugin, "demo", "run")},
        CheckCase{"other_window", "plugin:demo|run", "other", "other", kLocal,
                  refused("Command plugin:demo|run not allowed by ACL")},
        CheckCase{"remote_page_in_granted_window", "plugin:demo|run", "main", "child",
                  "https://example.com/", refused("Command plugin:demo|run not allowed by ACL")},
        CheckCase{"wildcard_window", "plugin:demo|anywhere", "settings", "settings", kLocal,
                  admitted(Target::Plugin, "demo", "anywhere")},
        CheckCase{"command_case", "plugin:demo|Run", "main", "main", kLocal,
                  refused("Command plugin:demo|Run not allowed by ACL")},
        CheckCase{"plugin_case", "plugin:Demo|run", "main", "main", kLocal,
                  refused("Command plugin:Demo|run not allowed by ACL")},
        CheckCase{"trailing_space", "plugin:demo|run ", "main", "main", kLocal,
                  refused("Command plugin:demo|run  not allowed by ACL")},
        CheckCase{"unknown_command", "plugin:demo|nothing", "main", "main", kLocal,
                  refused("Command plugin:demo|nothing not allowed by ACL")},
        CheckCase{"no_bar", "plugin:demo", "main", "main", kLocal,
                  refused("Command plugin:demo not allowed by ACL")},
        CheckCase{"denied_beats_allowed", "plugin:demo|blocked", "main", "main", kLocal,
                  refused("Command plugin:demo|blocked not allowed by ACL")},
        CheckCase{"granted_but_plugin_missing", "plugin:ghost|run", "main", "main", kLocal,
                  refused("plugin ghost not found")},
        CheckCase{"missing_plugin_not_granted", "plugin:ghost|other", "main", "main", kLocal,
                  refused("Command plugin:ghost|other not allowed by ACL")},
        CheckCase{"remote_pattern_matches", "plugin:demo|remote_ok", "main", "child",
                  "https://trusted.example/page", admitted(Target::Plugin, "demo", "remote_ok")},
        CheckCase{"remote_pattern_other_site", "plugin:demo|remote_ok", "main", "child",
                  "https://evil.example/page",
                  refused("Command plugin:demo|remote_ok not allowed by ACL")},
        CheckCase{"remote_entry_refuses_local", "plugin:demo|remote_ok", "main", "main", kLocal,
                  refused("Command plugin:demo|remote_ok not allowed by ACL")},
        CheckCase{"webview_pattern", "plugin:demo|by_webview", "main", "side", kLocal,
                  admitted(Target::Plugin, "demo", "by_webview")},
        CheckCase{"webview_pattern_other_webview", "plugin:demo|by_webview", "main", "main",
                  kLocal, refused("Command plugin:demo|by_webview not allowed by ACL")},
        CheckCase{"app_command_local", "list_things", "main", "main", kLocal,
                  admitted(Target::Application, "", "list_things")},
        CheckCase{"app_command_local_any_window", "list_things", "other", "other", kLocal,
                  admitted(Target::Application, "", "list_things")},
        CheckCase{"app_command_remote", "list_things", "main", "child", "https://example.com/",
                  refused("Command list_things not allowed by ACL")},
        CheckCase{"prefix_not_at_start_is_app_command", " plugin:demo|run", "main", "main",
                  kLocal, admitted(Target::Application, "", " plugin:demo|run")},
        CheckCase{"exempt_from_remote", kChannelFetch, "main", "child", "https://example.com/",
                  admitted(Target::Exempt, "", std::string(kChannelFetch))}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(AclAuthority, AdmissionCarriesOnlyTheMatchingEntries) {
  acl::Resolved resolved;
  // Three entries for one key. Only the first matches a local call in main: the second names
  // other, and the third is remote with pattern *.
  resolved.allowed_commands["plugin:demo|run"] = {local_entry({"main"}), local_entry({"other"}),
                                                  remote_entry("*", {"*"})};
  const acl::Authority authority({}, resolved);
  const auto verdict = authority.check(
      {"plugin:demo|run", "main", "main", acl::Origin::local()}, kRegistered);
  const auto& admitted = std::get<acl::Admitted>(verdict);
  // permissions holds only the entries that matched the call, so exactly one here.
  ASSERT_EQ(admitted.permissions.size(), 1u);
  EXPECT_EQ(admitted.permissions[0], local_entry({"main"}));
}

TEST(AclAuthority, AppAclFlagMakesApplicationCommandsCheckedFromLocalToo) {
  acl::Resolved resolved;
  // With has_app_acl set, commands without the plugin: prefix are looked up in allowed_commands
  // too. So a listed one in another window, or an unlisted one, is refused, unlike
  // app_command_local_any_window.
  resolved.has_app_acl = true;
  resolved.allowed_commands["listed"] = {local_entry({"main"})};
  const acl::Authority authority({}, resolved);
  const auto check = [&](std::string_view command, std::string_view window) {
    return authority.check({command, window, window, acl::Origin::local()}, kRegistered);
  };
  EXPECT_EQ(std::get<acl::Admitted>(check("listed", "main")).target, Target::Application);
  EXPECT_EQ(std::get<acl::Refused>(check("listed", "other")).message,
            "Command listed not allowed by ACL");
  EXPECT_EQ(std::get<acl::Refused>(check("unlisted", "main")).message,
            "Command unlisted not allowed by ACL");
}

TEST(AclAuthority, EmptyDataRefusesEveryPluginCommand) {
  // With no data at all, plugin commands have no grant, so even a registered plugin's command gets
  // the not-allowed text.
  const acl::Authority authority({}, {});
  const auto verdict =
      authority.check({"plugin:demo|run", "main", "main", acl::Origin::local()}, kRegistered);
  EXPECT_EQ(std::get<acl::Refused>(verdict).message, "Command plugin:demo|run not allowed by ACL");
}

TEST(AclAuthority, RefusalTexts) {
  EXPECT_EQ(acl::not_allowed_text("plugin:a|b"), "Command plugin:a|b not allowed by ACL");
  EXPECT_EQ(acl::plugin_not_found_text("tray"), "plugin tray not found");
  EXPECT_EQ(acl::command_not_found_text("get_app"), "Command get_app not found");
}

TEST(AclAuthority, KeysOfManifests) {
  // The part after "core:" is the plugin name; a name without a colon, bare core included, is
  // returned as it is.
  EXPECT_EQ(acl::plugin_name_of_manifest("core:window"), "window");
  EXPECT_EQ(acl::plugin_name_of_manifest("app-utilities"), "app-utilities");
  EXPECT_EQ(acl::plugin_name_of_manifest("core"), "core");
  EXPECT_EQ(acl::plugin_command_key("window", "title"), "plugin:window|title");
}

}  // namespace
