/*
 * Serves the hub's version from its package info and restarts the hub, each inside a trace span.
 * If restart() returns at all, the restart has failed: its error is logged and the process ends
 * with status 1.
 */
#include "commands/app.hpp"

#include <unistd.h>

#include <cstdio>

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
  auto restarted = app.restart();
  // Only a failure comes back.
  TRACE_ERROR(kTarget, "Restart failed", trace::display("error", restarted.error().report()));
  // _exit skips stdio flushing, so every open C stream is flushed here first.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace app_utilities::commands::app
