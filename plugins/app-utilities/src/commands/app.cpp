#include "commands/app.hpp"

#include <trace/trace.hpp>

namespace app_utilities::commands::app {
namespace {
constexpr std::string_view kTarget = "app_utilities::commands::app";
}

std::string get_app_version(const framework::AppHandle& app) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "get_app_version");
  TRACE_INFO(kTarget, "Retrieving application version");
  return app.package_info().version.to_string();
}

void restart_app(const framework::AppHandle& app) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "restart_app");
  TRACE_INFO(kTarget, "Restarting application");
  app.restart();
}

}  // namespace app_utilities::commands::app
