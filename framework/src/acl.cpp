/*
 * Turns permission grants into a command table and checks each command invocation against it.
 * resolve expands every grant's permission references through the manifests into permissions. It
 * gathers their allowed and denied command keys with scopes, and for each key stores one entry per
 * grant carrying the grant's execution context and window and webview glob patterns. Authority
 * then answers requests from that table: exempt commands pass, plugin-form commands need an
 * admitting entry and a registered plugin, and other commands need an entry unless the origin is
 * local and no application ACL was resolved. Pattern supplies the glob matching for labels and
 * remote URLs, and origin_from_uri decides whether a request came from local content.
 */
#include "framework/acl.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace framework::acl {

namespace {

// Prefix of every plugin command key, built by plugin_command_key and taken apart by
// split_plugin_command; both must agree or plugin grants are never found.
constexpr std::string_view kPluginPrefix = "plugin:";
// Stripped from manifest keys, so manifest core:path yields plugin name path, the same name the
// framework plugin's commands are keyed under.
constexpr std::string_view kCorePrefix = "core:";
// Identifier that selects a manifest's default set when it has one; otherwise it is looked up like
// any other set or permission name.
constexpr std::string_view kDefaultSet = "default";

}  // namespace

// ---------------------------------------------------------------------------------------
// Pattern

Pattern Pattern::parse(std::string_view text) {
  // The source text is kept as given, and each byte becomes one token; a backslash at the very end
  // has nothing to escape and falls to the last branch as a literal backslash.
  Pattern pattern;
  pattern.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char byte = text[i];
    if (byte == '*') {
      // Consecutive stars match the same as one.
      if (pattern.tokens_.empty() || pattern.tokens_.back().kind != TokenKind::AnyRun) {
        pattern.tokens_.push_back({TokenKind::AnyRun, '\0'});
      }
    } else if (byte == '?') {
      pattern.tokens_.push_back({TokenKind::AnyOne, '\0'});
    } else if (byte == '\\' && i + 1 < text.size()) {
      // Skips the backslash so the escaped byte, even '*' or '?', becomes a plain Literal; the
      // pattern a\* matches only the two-byte subject a*.
      ++i;
      pattern.tokens_.push_back({TokenKind::Literal, text[i]});
    } else {
      pattern.tokens_.push_back({TokenKind::Literal, byte});
    }
  }
  return pattern;
}

// Example, pattern a*c against abc: 'a' matches; the star records token 1 at position 1; 'c' fails
// against 'b', so matching resumes after the star with the star taking one more byte; 'c' then
// matches at position 2 and all tokens are used, giving true.
bool Pattern::matches(std::string_view subject) const {
  // Greedy matching that backtracks to the most recent star only; enough for globs whose
  // only variable-length token is '*', and linear in practice.
  std::size_t token = 0;
  std::size_t pos = 0;
  std::optional<std::size_t> star_token;
  std::size_t star_pos = 0;
  while (pos < subject.size()) {
    if (token < tokens_.size() && tokens_[token].kind == TokenKind::AnyRun) {
      // The star first tries to match nothing; its token and start position are kept for widening
      // later.
      star_token = token++;
      star_pos = pos;
    } else if (token < tokens_.size() &&
               (tokens_[token].kind == TokenKind::AnyOne || tokens_[token].byte == subject[pos])) {
      ++token;
      ++pos;
    } else if (star_token) {
      // No token fits here: let the last star swallow one more byte and retry the tokens after it;
      // with no star seen there is nothing to widen, so the match fails.
      token = *star_token + 1;
      pos = ++star_pos;
    } else {
      return false;
    }
  }
  while (token < tokens_.size() && tokens_[token].kind == TokenKind::AnyRun) ++token;
  // Trailing stars were skipped above because they can match nothing, so an empty subject matches
  // an empty pattern or one made only of stars, and a* matches a.
  return token == tokens_.size();
}

// ---------------------------------------------------------------------------------------
// Keys and texts

std::string plugin_name_of_manifest(std::string_view manifest_key) {
  if (manifest_key.starts_with(kCorePrefix)) manifest_key.remove_prefix(kCorePrefix.size());
  return std::string(manifest_key);
}

std::string plugin_command_key(std::string_view plugin, std::string_view command) {
  std::string key;
  key.reserve(kPluginPrefix.size() + plugin.size() + 1 + command.size());
  // Joined with '|', which split_plugin_command splits at its first occurrence.
  key.append(kPluginPrefix).append(plugin).append("|").append(command);
  return key;
}

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::string plugin_not_found_text(std::string_view plugin) {
  return "plugin " + std::string(plugin) + " not found";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// ---------------------------------------------------------------------------------------
// Origins

Origin origin_from_uri(std::string_view uri, std::string_view local_scheme,
                       std::string_view local_host) {
  const auto remote = [&] { return Origin::remote(std::string(uri)); };
  // Local only when the URI is exactly the local scheme, then ://, then the local host, followed
  // by nothing or by a path, query or fragment; anything else is a remote origin holding the whole
  // URI.
  if (!uri.starts_with(local_scheme)) return remote();
  std::string_view rest = uri.substr(local_scheme.size());
  if (!rest.starts_with("://")) return remote();
  rest.remove_prefix(3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority != local_host) return remote();
  return Origin::local();
}

bool ExecutionContext::matches(const Origin& origin) const {
  switch (kind) {
    case Kind::Local:
      return origin.is_local();
    case Kind::Remote:
      // A remote context needs a non-local origin whose full URI matches the context's URL
      // pattern; a local origin never satisfies it.
      return !origin.is_local() && url.matches(origin.url);
  }
  // Reached only if kind holds a value outside the enum; such a context matches nothing.
  return false;
}

// ---------------------------------------------------------------------------------------
// Resolving grants

namespace {

struct Reference {
  std::string manifest;
  std::string identifier;
};

// "<manifest key>:<identifier>"; the manifest key may itself hold colons ("core:path").
std::optional<Reference> split_reference(std::string_view text) {
  // Splitting at the last colon turns core:path:default into manifest core:path and identifier
  // default; no colon, an empty manifest part or an empty identifier gives nullopt.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  return Reference{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

struct Contribution {
  std::string manifest;
  // Points into the manifests passed to resolve, which must outlive the expander and the
  // commands_of call that reads these.
  const Permission* permission;
};

// Walks granted sets down to the permissions they contain, each permission once.
class GrantExpander {
 public:
  explicit GrantExpander(const Manifests& manifests) : manifests_(manifests) {}

  // Any error ends expansion at once, and resolve then fails as a whole.
  std::optional<ResolveError> expand_reference(std::string_view text) {
    const auto reference = split_reference(text);
    if (!reference) return ResolveError{"invalid permission reference `" + std::string(text) + "`"};
    return expand(reference->manifest, reference->identifier);
  }

  const std::vector<Contribution>& contributions() const { return contributions_; }

 private:
  std::optional<ResolveError> expand(const std::string& manifest_key,
                                     const std::string& identifier) {
    const auto manifest = manifests_.find(manifest_key);
    if (manifest == manifests_.end()) {
      return ResolveError{"unknown permission manifest `" + manifest_key + "`"};
    }
    // The default set is tried first, and a set name shadows a permission with the same identifier
    // in the same manifest.
    if (identifier == kDefaultSet && manifest->second.default_set) {
      return expand_set(manifest_key, *manifest->second.default_set);
    }
    if (const auto set = manifest->second.sets.find(identifier); set != manifest->second.sets.end()) {
      return expand_set(manifest_key, set->second);
    }
    if (const auto permission = manifest->second.permissions.find(identifier);
        permission != manifest->second.permissions.end()) {
      contribute(manifest_key, permission->second);
      return std::nullopt;
    }
    return ResolveError{"unknown permission `" + manifest_key + ":" + identifier + "`"};
  }

  std::optional<ResolveError> expand_set(const std::string& manifest_key, const PermissionSet& set) {
    const std::string name = manifest_key + ":" + set.identifier;
    // open_sets_ holds only the chain of sets being expanded right now, so a set reached again
    // inside itself is a cycle; a set reached twice along separate branches is allowed, contribute
    // removing the duplicate permissions.
    if (std::find(open_sets_.begin(), open_sets_.end(), name) != open_sets_.end()) {
      return ResolveError{"permission set `" + name + "` contains itself"};
    }
    open_sets_.push_back(name);
    for (const auto& member : set.members) {
      // A member without a colon names a set or permission of the same manifest; one with a colon
      // is a full reference into any manifest.
      auto error = member.find(':') == std::string::npos ? expand(manifest_key, member)
                                                         : expand_reference(member);
      if (error) return error;
    }
    open_sets_.pop_back();
    return std::nullopt;
  }

  void contribute(const std::string& manifest_key, const Permission& permission) {
    // Identity is the permission's address, so a permission reached through several sets is
    // contributed once, under the manifest key of the first path that reached it.
    const bool seen = std::any_of(contributions_.begin(), contributions_.end(), [&](const auto& c) {
      return c.permission == &permission;
    });
    if (!seen) contributions_.push_back({manifest_key, &permission});
  }

  const Manifests& manifests_;
  std::vector<std::string> open_sets_;
  std::vector<Contribution> contributions_;
};

bool applies_to(const Permission& permission, std::optional<Platform> target) {
  // A permission without a platform list, or a resolution without a target platform, applies
  // everywhere.
  if (!target || !permission.platforms) return true;
  const auto& platforms = *permission.platforms;
  return std::find(platforms.begin(), platforms.end(), *target) != platforms.end();
}

bool has_scope(const Permission& permission) {
  return permission.allowed_scope.has_value() || permission.denied_scope.has_value();
}

// The commands one grant reaches, with the scope gathered for each.
struct GrantCommands {
  std::map<std::string, std::optional<ResolvedScope>> allowed;
  std::map<std::string, std::optional<ResolvedScope>> denied;
};

void add_command(std::map<std::string, std::optional<ResolvedScope>>& commands, std::string key,
                 const Permission& permission) {
  // operator[] registers the command even for an unscoped permission, leaving nullopt; scoped
  // permissions for the same key append to it. Example: A allows read unscoped, B allows read with
  // allow [x]: the entry becomes allow [x], deny empty.
  auto& scope = commands[std::move(key)];
  if (!has_scope(permission)) return;
  if (!scope) scope.emplace();
  if (permission.allowed_scope) {
    scope->allow.insert(scope->allow.end(), permission.allowed_scope->begin(),
                        permission.allowed_scope->end());
  }
  if (permission.denied_scope) {
    scope->deny.insert(scope->deny.end(), permission.denied_scope->begin(),
                       permission.denied_scope->end());
  }
}

GrantCommands commands_of(const std::vector<Contribution>& contributions,
                          std::optional<Platform> target) {
  GrantCommands commands;
  for (const auto& [manifest, permission] : contributions) {
    if (!applies_to(*permission, target)) continue;
    // Example: manifest core:path with allowed command join gives the key plugin:path|join.
    const std::string plugin = plugin_name_of_manifest(manifest);
    for (const auto& command : permission->allowed_commands) {
      add_command(commands.allowed, plugin_command_key(plugin, command), *permission);
    }
    for (const auto& command : permission->denied_commands) {
      add_command(commands.denied, plugin_command_key(plugin, command), *permission);
    }
  }
  return commands;
}

std::vector<Pattern> parse_patterns(const std::vector<std::string>& texts) {
  std::vector<Pattern> patterns;
  patterns.reserve(texts.size());
  for (const auto& text : texts) patterns.push_back(Pattern::parse(text));
  return patterns;
}

class ResolvedBuilder {
 public:
  void add(const Grant& grant, GrantCommands commands) {
    // Every command of one grant shares this grant's context and parsed patterns; only the scope
    // id differs between its entries.
    const ResolvedCommand base{grant.context, parse_patterns(grant.windows),
                               parse_patterns(grant.webviews), std::nullopt};
    add_all(resolved_.allowed_commands, base, std::move(commands.allowed));
    add_all(resolved_.denied_commands, base, std::move(commands.denied));
  }

  Resolved take() { return std::move(resolved_); }

 private:
  void add_all(CommandMap& target, const ResolvedCommand& base,
               std::map<std::string, std::optional<ResolvedScope>> commands) {
    for (auto& [key, scope] : commands) {
      ResolvedCommand entry = base;
      if (scope) {
        // Ids start at 1 and rise across all grants and both maps, so each scoped entry owns a
        // distinct id in command_scopes; unscoped entries keep nullopt.
        entry.scope_id = next_scope_id_++;
        resolved_.command_scopes.emplace(*entry.scope_id, std::move(*scope));
      }
      // A key granted by several grants collects one entry per grant, and a request is admitted if
      // any of them admits it.
      target[key].push_back(std::move(entry));
    }
  }

  Resolved resolved_;
  std::uint64_t next_scope_id_ = 1;
};

}  // namespace

std::variant<Resolved, ResolveError> resolve(const Manifests& manifests,
                                             std::span<const Grant> grants,
                                             std::optional<Platform> target) {
  ResolvedBuilder builder;
  for (const auto& grant : grants) {
    // A fresh expander per grant, so deduplication and cycle tracking never cross grants and each
    // grant yields its own entries.
    GrantExpander expander(manifests);
    for (const auto& reference : grant.permissions) {
      // The first bad reference fails the whole resolution; no partial table is returned.
      if (auto error = expander.expand_reference(reference)) return *error;
    }
    builder.add(grant, commands_of(expander.contributions(), target));
  }
  return builder.take();
}

// ---------------------------------------------------------------------------------------
// Authority

namespace {

bool entry_admits(const ResolvedCommand& entry, const Invocation& request) {
  // The origin must fit the grant's context; then the window label must match one window pattern
  // or the webview label one webview pattern, so with both lists empty nothing is admitted.
  if (!entry.context.matches(request.origin)) return false;
  const auto matches = [](std::string_view label) {
    return [label](const Pattern& pattern) { return pattern.matches(label); };
  };
  return std::any_of(entry.windows.begin(), entry.windows.end(), matches(request.window_label)) ||
         std::any_of(entry.webviews.begin(), entry.webviews.end(), matches(request.webview_label));
}

struct PluginCall {
  std::string_view plugin;
  std::string_view command;
};

std::optional<PluginCall> split_plugin_command(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  const auto bar = name.find('|');
  // A name without '|' gives the rest as the plugin and an empty command.
  if (bar == std::string_view::npos) return PluginCall{name, {}};
  return PluginCall{name.substr(0, bar), name.substr(bar + 1)};
}

}  // namespace

Authority::Authority(Manifests manifests, Resolved resolved, std::vector<std::string> exempt_commands)
    : manifests_(std::move(manifests)),
      resolved_(std::move(resolved)),
      exempt_commands_(std::make_move_iterator(exempt_commands.begin()),
                       std::make_move_iterator(exempt_commands.end())) {}

std::optional<std::vector<ResolvedCommand>> Authority::granted_entries(
    std::string_view key, const Invocation& request) const {
  // Denial is by key alone: if any grant denies the key it is refused, whatever the origin, window
  // or webview, before allowed entries are read.
  if (resolved_.denied_commands.contains(key)) return std::nullopt;
  const auto allowed = resolved_.allowed_commands.find(key);
  if (allowed == resolved_.allowed_commands.end()) return std::nullopt;
  std::vector<ResolvedCommand> admitting;
  std::copy_if(allowed->second.begin(), allowed->second.end(), std::back_inserter(admitting),
               [&](const ResolvedCommand& entry) { return entry_admits(entry, request); });
  // Allowed entries exist but none fits this request's origin and labels, which counts as not
  // granted.
  if (admitting.empty()) return std::nullopt;
  return admitting;
}

Verdict Authority::check(const Invocation& request, PluginNames registered_plugins) const {
  // Exempt names pass before any ACL or plugin check and carry no entries.
  if (exempt_commands_.contains(request.command)) {
    return Admitted{Admitted::Target::Exempt, {}, std::string(request.command), {}};
  }

  if (const auto call = split_plugin_command(request.command)) {
    auto entries = granted_entries(request.command, request);
    // The grant is checked before registration, so an ungranted command is refused as not allowed
    // even when its plugin is not registered.
    if (!entries) return Refused{not_allowed_text(request.command)};
    if (std::find(registered_plugins.begin(), registered_plugins.end(), call->plugin) ==
        registered_plugins.end()) {
      return Refused{plugin_not_found_text(call->plugin)};
    }
    // plugin and command view into request.command, so they are copied into strings for the
    // verdict.
    return Admitted{Admitted::Target::Plugin, std::string(call->plugin),
                    std::string(call->command), std::move(*entries)};
  }

  // Local content may run application commands freely while no application ACL was resolved;
  // remote origins, and every origin once one exists, need a grant keyed by the plain command
  // name.
  if (request.origin.is_local() && !resolved_.has_app_acl) {
    return Admitted{Admitted::Target::Application, {}, std::string(request.command), {}};
  }
  auto entries = granted_entries(request.command, request);
  if (!entries) return Refused{not_allowed_text(request.command)};
  return Admitted{Admitted::Target::Application, {}, std::string(request.command),
                  std::move(*entries)};
}

}  // namespace framework::acl
