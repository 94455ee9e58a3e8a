#include "lib.hpp"

#include "commands/app.hpp"

namespace app_utilities {
namespace {

bool handle_command(framework::AppHandle& app, std::string_view command, framework::Request& request) {
  if (command == "get_app_version") {
    request.responder.resolve(commands::app::get_app_version(app));
    return true;
  }
  if (command == "restart_app") {
    commands::app::restart_app(app);
  }
  return false;
}

}  // namespace

framework::Plugin init() { return framework::Plugin{"app-utilities", nullptr, handle_command}; }

}  // namespace app_utilities
