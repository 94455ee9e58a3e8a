// The permission authority: which commands a page may call, from which origin and in which
// window.
//
// Permission data comes in two forms. Manifests describe, per plugin, the permissions that
// exist (each allowing or denying some of the plugin's commands) and the sets that group
// them. Resolved data is the outcome of granting sets to windows: a map from command key to
// the origins and windows that may call it. The authority checks requests against the
// resolved data only; the manifests are kept for inspection.
//
// A command key is "plugin:<plugin>|<command>" for a plugin command and the bare name for an
// application command. Keys are compared byte for byte: no case folding and no conversion
// between camelCase and snake_case.
//
// Everything here is immutable once built; `Authority::check` is const and may be called from
// any thread without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace framework::acl {

// ---------------------------------------------------------------------------------------
// Wildcard patterns over labels and URLs

// A glob over bytes: '*' matches any run of bytes (also none), '?' matches exactly one byte,
// '\' makes the next byte literal. Every text is a valid pattern (a trailing lone '\' stands
// for itself), so parsing cannot fail. A pattern without wildcards, such as "main", matches
// that exact text only.
class Pattern {
 public:
  Pattern() = default;  // the empty pattern: matches the empty text only
  static Pattern parse(std::string_view text);

  bool matches(std::string_view subject) const;
  // The text the pattern was parsed from.
  const std::string& text() const { return text_; }

  friend bool operator==(const Pattern& a, const Pattern& b) { return a.text_ == b.text_; }

 private:
  enum class TokenKind : std::uint8_t { Literal, AnyOne, AnyRun };
  struct Token {
    TokenKind kind;
    char byte;  // for Literal
  };

  std::string text_;
  std::vector<Token> tokens_;
};

// ---------------------------------------------------------------------------------------
// Manifests

enum class Platform { Linux, Macos, Windows, Android, Ios };

struct Permission {
  std::string identifier;  // unique within its manifest
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;  // bare command names, without the plugin prefix
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::vector<Platform>> platforms;  // none: every platform
  std::optional<std::uint64_t> version;            // positive when present
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Each member is either a permission identifier of the same manifest, or a reference into
  // another manifest: that manifest's key, ':' and an identifier ("core:path:default").
  std::vector<std::string> members;
};

struct Manifest {
  std::optional<PermissionSet> default_set;           // identifier "default"
  std::map<std::string, Permission> permissions;      // by identifier
  std::map<std::string, PermissionSet> sets;          // named sets, by identifier
  std::optional<nlohmann::json> scope_schema;
};

// Manifests keyed by manifest key ("app-utilities", "core", "core:window", ...).
using Manifests = std::map<std::string, Manifest>;

// The plugin name under which a manifest's commands are keyed: the manifest key without a
// leading "core:" ("core:window" -> "window").
std::string plugin_name_of_manifest(std::string_view manifest_key);

// "plugin:<plugin>|<command>".
std::string plugin_command_key(std::string_view plugin, std::string_view command);

// ---------------------------------------------------------------------------------------
// Resolved data

// Where a request comes from: the local page (served by the application itself) or a remote
// page at some URL. Decided by the native side from the requesting web view, never from
// anything the page sends.
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // remote only

  static Origin local() { return Origin{Kind::Local, {}}; }
  static Origin remote(std::string url) { return Origin{Kind::Remote, std::move(url)}; }
  bool is_local() const { return kind == Kind::Local; }
};

// The origin of a request from the URI of the web view that sent it. Local exactly when the
// URI's scheme is `local_scheme` and its authority is `local_host` (no user, no port), with
// nothing or a path, query or fragment after it; compared byte for byte. Anything else,
// including a URI that cannot be read, is remote.
Origin origin_from_uri(std::string_view uri, std::string_view local_scheme = "app",
                       std::string_view local_host = "localhost");

// The origin a resolved entry grants: the local page, or remote pages whose URL matches.
struct ExecutionContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  Pattern url;  // remote only

  static ExecutionContext local() { return ExecutionContext{Kind::Local, Pattern::parse("")}; }
  static ExecutionContext remote(std::string_view url_pattern) {
    return ExecutionContext{Kind::Remote, Pattern::parse(url_pattern)};
  }
  bool matches(const Origin& origin) const;

  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

struct ResolvedCommand {
  ExecutionContext context;
  std::vector<Pattern> windows;   // over window labels
  std::vector<Pattern> webviews;  // over web view labels
  std::optional<std::uint64_t> scope_id;

  friend bool operator==(const ResolvedCommand&, const ResolvedCommand&) = default;
};

struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  friend bool operator==(const ResolvedScope&, const ResolvedScope&) = default;
};

// Sorted in byte order (std::string compares as unsigned bytes); looked up by string_view.
using CommandMap = std::map<std::string, std::vector<ResolvedCommand>, std::less<>>;

struct Resolved {
  CommandMap allowed_commands;
  CommandMap denied_commands;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> shared_scopes;
  // When true, application commands are checked like plugin commands from every origin;
  // when false, they pass from the local page without a check.
  bool has_app_acl = false;
};

// ---------------------------------------------------------------------------------------
// Resolving grants

// Sets or permissions granted to windows for one origin. Each reference is
// "<manifest key>:<identifier>" and names a set (the default set is "default") or a
// permission ("core:default", "app-utilities:allow-restart-app").
struct Grant {
  std::vector<std::string> permissions;
  ExecutionContext context = ExecutionContext::local();
  std::vector<std::string> windows;   // patterns
  std::vector<std::string> webviews;  // patterns
};

struct ResolveError {
  std::string message;
};

// Expands the granted sets (recursively, across manifests) into the permissions they
// contain and records, per command key, one resolved entry per grant. Permissions limited to
// other platforms than `target` are left out (none: platform lists are ignored). Fails on a
// reference to an unknown manifest, set or permission, and on a set that contains itself.
std::variant<Resolved, ResolveError> resolve(const Manifests& manifests,
                                             std::span<const Grant> grants,
                                             std::optional<Platform> target = std::nullopt);

// ---------------------------------------------------------------------------------------
// The authority

// One command request as the bridge sees it.
struct Invocation {
  std::string_view command;        // as sent: "plugin:dialog|open", "get_apps"
  std::string_view window_label;   // label of the window holding the calling web view
  std::string_view webview_label;  // label of the calling web view
  Origin origin;                   // from the calling web view's URI
};

// Names of the plugins registered with the application.
using PluginNames = std::span<const std::string_view>;

// The request may go on to its handler.
struct Admitted {
  enum class Target {
    Application,  // the application's command router, with `command` as the name
    Plugin,       // the plugin `plugin`, with the bare `command`
    Exempt,       // a framework command that bypasses the permission test
  };
  Target target;
  std::string plugin;   // plugin commands only
  std::string command;  // bare command name (plugin commands) or the whole name
  // The resolved entries that admitted the request; empty when no test was needed.
  std::vector<ResolvedCommand> permissions;
};

// The request is rejected; `message` is the text the page receives.
struct Refused {
  std::string message;
};

using Verdict = std::variant<Admitted, Refused>;

// "Command <key> not allowed by ACL"
std::string not_allowed_text(std::string_view key);
// "plugin <plugin> not found"
std::string plugin_not_found_text(std::string_view plugin);
// "Command <command> not found": for a request that passed but that no handler knows; the
// bare command name for a plugin command, the whole name for an application command.
std::string command_not_found_text(std::string_view command);

class Authority {
 public:
  // `exempt_commands`: full keys of the framework's own internal commands that skip the
  // permission test and the plugin lookup (e.g. a channel-fetch command).
  Authority(Manifests manifests, Resolved resolved, std::vector<std::string> exempt_commands = {});

  // The rules, in order:
  //  1. An exempt key is admitted as is.
  //  2. A name beginning with "plugin:" is a plugin command; the plugin name runs to the
  //     first '|', the command name follows it (no '|': the command name is empty).
  //  3. A plugin command is refused with not_allowed_text(full key) when its key is among the
  //     denied commands, or when no allowed entry for the key matches the request: the
  //     entry's context must match the origin, and one of its window patterns the window
  //     label or one of its web view patterns the web view label.
  //  4. A plugin command that passed is refused with plugin_not_found_text(plugin) when no
  //     registered plugin has that name.
  //  5. An application command from the local page is admitted without a test unless
  //     `has_app_acl` is set; otherwise (any other origin, or the flag set) it undergoes the
  //     test of rule 3 with its bare name as the key, so without an entry it is refused with
  //     not_allowed_text(name).
  Verdict check(const Invocation& request, PluginNames registered_plugins) const;

  const Manifests& manifests() const { return manifests_; }
  const Resolved& resolved() const { return resolved_; }

 private:
  std::optional<std::vector<ResolvedCommand>> granted_entries(std::string_view key,
                                                              const Invocation& request) const;

  Manifests manifests_;
  Resolved resolved_;
  std::set<std::string, std::less<>> exempt_commands_;
};

}  // namespace framework::acl
