/*
 * Builds small manifests by hand and checks that acl::resolve expands references of the form
 * manifest:name through named sets and default sets, even across manifests. The result is command
 * keys of the form plugin:<name>|<command>, where core:thing becomes thing. Each grant adds its
 * own ResolvedCommand per key, carrying its context, parsed patterns and an optional scope id, and
 * scoped permissions get an entry in command_scopes. Broken or self-including references yield
 * ResolveError, and a platform argument drops permissions limited to other platforms.
 */
#include <framework/acl.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace acl = framework::acl;

// A permission that only allows the given commands; deny below builds one that only denies them.
acl::Permission allow(std::string id, std::vector<std::string> commands) {
  acl::Permission p;
  p.identifier = std::move(id);
  p.allowed_commands = std::move(commands);
  return p;
}

acl::Permission deny(std::string id, std::vector<std::string> commands) {
  acl::Permission p;
  p.identifier = std::move(id);
  p.denied_commands = std::move(commands);
  return p;
}

// Keys the permission by its own identifier, which is the name a reference such as demo:allow-a
// looks up.
void add(acl::Manifest& manifest, acl::Permission permission) {
  manifest.permissions.emplace(permission.identifier, std::move(permission));
}

// "demo": default = allow-a + core:thing:default; named set "extra" = allow-b + deny-c.
// "core:thing": default = allow-x. "core": default = core:thing:default.
acl::Manifests demo_manifests() {
  // allow-unused is never referenced, so its command must not appear in any result. core exists
  // only to reach core:thing:default by a second path.
  acl::Manifests manifests;
  acl::Manifest demo;
  add(demo, allow("allow-a", {"a"}));
  add(demo, allow("allow-b", {"b"}));
  add(demo, deny("deny-c", {"c"}));
  add(demo, allow("allow-unused", {"unused"}));
  demo.default_set = acl::PermissionSet{"default", "", {"allow-a", "core:thing:default"}};
  demo.sets.emplace("extra", acl::PermissionSet{"extra", "", {"allow-b", "deny-c"}});
  manifests.emplace("demo", demo);

  acl::Manifest thing;
  add(thing, allow("allow-x", {"x", "y"}));
  thing.default_set = acl::PermissionSet{"default", "", {"allow-x"}};
  manifests.emplace("core:thing", thing);

  acl::Manifest core;
  core.default_set = acl::PermissionSet{"default", "", {"core:thing:default"}};
  manifests.emplace("core", core);
  return manifests;
}

// Grants the references in the local context with the pattern list {main} and an empty second
// list. Resolution turns these strings into parsed Patterns.
acl::Grant main_grant(std::vector<std::string> permissions) {
  return acl::Grant{std::move(permissions), acl::ExecutionContext::local(), {"main"}, {}};
}

// Returns keys in the map's own iteration order, and the expected vectors below are sorted, so the
// checks rely on that order.
std::vector<std::string> keys_of(const acl::CommandMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : map) keys.push_back(key);
  return keys;
}

TEST(AclResolve, ExpandsSetsAcrossManifestsIntoCommandKeys) {
  // demo:default reaches allow-a, and through core:thing:default it reaches allow-x with x and y.
  // demo:extra adds allow-b and deny-c, and c appears only among the denied commands.
  const std::vector grants{main_grant({"demo:default", "demo:extra"})};
  const auto result = acl::resolve(demo_manifests(), grants);
  const auto& resolved = std::get<acl::Resolved>(result);
  EXPECT_EQ(keys_of(resolved.allowed_commands),
            (std::vector<std::string>{"plugin:demo|a", "plugin:demo|b", "plugin:thing|x",
                                      "plugin:thing|y"}));
  EXPECT_EQ(keys_of(resolved.denied_commands), (std::vector<std::string>{"plugin:demo|c"}));
  const acl::ResolvedCommand expected{acl::ExecutionContext::local(),
                                      {acl::Pattern::parse("main")}, {}, std::nullopt};
  for (const auto& [key, entries] : resolved.allowed_commands) {
    EXPECT_EQ(entries, std::vector{expected}) << key;
  }
  EXPECT_TRUE(resolved.command_scopes.empty());
  EXPECT_FALSE(resolved.has_app_acl);
}

TEST(AclResolve, ACommandReachedTwiceInOneGrantGetsOneEntry) {
  // x is reached through both demo:default and core:default, and a through demo:default and
  // directly. Within one grant, each still yields a single entry.
  const std::vector grants{main_grant({"demo:default", "core:default", "demo:allow-a"})};
  const auto resolved = std::get<acl::Resolved>(acl::resolve(demo_manifests(), grants));
  EXPECT_EQ(resolved.allowed_commands.at("plugin:thing|x").size(), 1u);
  EXPECT_EQ(resolved.allowed_commands.at("plugin:demo|a").size(), 1u);
}

TEST(AclResolve, EachGrantAddsItsOwnEntry) {
  const std::vector grants{
      main_grant({"demo:allow-a"}),
      acl::Grant{{"demo:allow-a"}, acl::ExecutionContext::remote("https://x/*"), {"*"}, {"w"}}};
  const auto resolved = std::get<acl::Resolved>(acl::resolve(demo_manifests(), grants));
  // The same permission in two grants gives two entries in grant order. The second keeps its
  // remote context and its own pattern w.
  const auto& entries = resolved.allowed_commands.at("plugin:demo|a");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].context, acl::ExecutionContext::remote("https://x/*"));
  EXPECT_EQ(entries[1].webviews, std::vector{acl::Pattern::parse("w")});
}

TEST(AclResolve, RefusesBrokenReferences) {
  auto manifests = demo_manifests();
  manifests["demo"].sets.emplace("loop", acl::PermissionSet{"loop", "", {"allow-a", "demo:loop"}});
  manifests["demo"].sets.emplace("bad", acl::PermissionSet{"bad", "", {"allow-missing"}});
  // Covers a reference with no colon, an empty manifest or name part, an unknown manifest or name,
  // a set that includes itself, and a set naming a missing permission.
  for (const std::string reference :
       {"nocolon", "demo:", ":default", "missing:default", "demo:missing", "demo:loop",
        "demo:bad"}) {
    const std::vector grants{main_grant({reference})};
    EXPECT_TRUE(std::holds_alternative<acl::ResolveError>(acl::resolve(manifests, grants)))
        << reference;
  }
}

TEST(AclResolve, LeavesOutPermissionsForOtherPlatforms) {
  auto manifests = demo_manifests();
  auto mac_only = allow("allow-mac", {"mac"});
  mac_only.platforms = std::vector{acl::Platform::Macos};
  add(manifests["demo"], mac_only);
  const std::vector grants{main_grant({"demo:allow-mac"})};
  // allow-mac lists only Macos, so resolving for Linux drops it and no command is allowed.
  const auto on_linux = std::get<acl::Resolved>(acl::resolve(manifests, grants, acl::Platform::Linux));
  EXPECT_TRUE(on_linux.allowed_commands.empty());
  const auto on_mac = std::get<acl::Resolved>(acl::resolve(manifests, grants, acl::Platform::Macos));
  EXPECT_TRUE(on_mac.allowed_commands.contains("plugin:demo|mac"));
}

TEST(AclResolve, ScopedPermissionsGetAScope) {
  auto manifests = demo_manifests();
  auto scoped = allow("allow-read", {"read"});
  scoped.allowed_scope = std::vector<nlohmann::json>{{{"path", "$HOME/*"}}};
  scoped.denied_scope = std::vector<nlohmann::json>{{{"path", "$HOME/.ssh/*"}}};
  add(manifests["demo"], scoped);
  const std::vector grants{main_grant({"demo:allow-read", "demo:allow-a"})};
  const auto resolved = std::get<acl::Resolved>(acl::resolve(manifests, grants));
  const auto& read = resolved.allowed_commands.at("plugin:demo|read").at(0);
  ASSERT_TRUE(read.scope_id.has_value());
  const auto& scope = resolved.command_scopes.at(*read.scope_id);
  EXPECT_EQ(scope.allow, scoped.allowed_scope);
  EXPECT_EQ(scope.deny, scoped.denied_scope);
  // Only the scoped permission gets a scope id; the plain allow-a entry in the same grant has
  // none.
  EXPECT_FALSE(resolved.allowed_commands.at("plugin:demo|a").at(0).scope_id.has_value());
}

}  // namespace
