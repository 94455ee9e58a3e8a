#include "startup/router.hpp"

#include <framework/runtime.hpp>

#include "operations/status/diagnostics.hpp"

namespace tervalune_solmere_hub::startup::router {

bool handle(framework::AppHandle& app, framework::Request& request) {
  const std::string& name = request.command;
  if (name == "get_system_diagnostics") {
    request.responder.resolve(operations::status::get_system_diagnostics(app));
    return true;
  }
  return false;
}

}  // namespace tervalune_solmere_hub::startup::router
