#include "operations/status/diagnostics.hpp"

#include <host/host.hpp>

namespace tervalune_solmere_hub::operations::status {

nlohmann::json get_system_diagnostics(const framework::AppHandle& app) {
  const host::Target target = host::build_target();
  // The members are written in key order, which is the record's order: appVersion, arch, os.
  return nlohmann::json{
      {"appVersion", app.package_info().version.to_string()},
      {"arch", target.arch},
      {"os", target.os},
  };
}

}  // namespace tervalune_solmere_hub::operations::status
