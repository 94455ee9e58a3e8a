// The compiled-in configuration and package information of the hub.
#pragma once

#include <framework/config.hpp>

namespace tervalune_solmere_hub::context {

framework::Config shell_config();
framework::PackageInfo package_info();

}  // namespace tervalune_solmere_hub::context
