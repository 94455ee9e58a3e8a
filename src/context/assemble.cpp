/*
 * Builds the framework context from the compiled-in configuration, the page asset table, the
 * package information, the permission authority and the default window icon, whose 32 × 32 size is
 * set alongside it.
 */
#include "context/assemble.hpp"

#include "context/page_assets.hpp"
#include "context/permissions.hpp"
#include "context/shell_config.hpp"

namespace tervalune_solmere_hub::context {

framework::Context assemble() {
  framework::Context context;
  context.config = shell_config();
  context.assets = std::make_unique<PageAssetTable>();
  context.package_info = package_info();
  context.authority = permission_authority();
  auto icon = default_window_icon();
  context.default_window_icon = icon;
  context.default_window_icon_width = 32;
  context.default_window_icon_height = 32;
  return context;
}

}  // namespace tervalune_solmere_hub::context
