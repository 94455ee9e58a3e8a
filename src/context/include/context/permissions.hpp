// The permission data compiled into the hub: the permission manifests of the in-house
// utilities plugin and of the framework, and the resolved grant of the window "main".
//
// The resolved data is the grant already worked out: the local page in the window "main"
// may call the default sets of the nine core manifests and of "app-utilities", 98 command
// keys in all, and nothing of the dialog and updater plugins. Nothing here changes at run
// time.
#pragma once

#include <framework/acl.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tervalune_solmere_hub::context {

// The 13 manifests, keyed by manifest key: "app-utilities", "core", the nine "core:*"
// manifests, "dialog" and "updater".
framework::acl::Manifests permission_manifests();

// The allowed commands of the window "main" (each with one entry: local page, window
// pattern "main"); no denied commands, no scopes, application commands unchecked from the
// local page.
framework::acl::Resolved resolved_permissions();

// The authority over the two above, shared read-only with the framework.
// `framework_exempt_commands` are the framework's own internal command keys that skip the
// permission test.
std::shared_ptr<const framework::acl::Authority> permission_authority(
    std::vector<std::string> framework_exempt_commands = {});

}  // namespace tervalune_solmere_hub::context
