#include "startup/startup.hpp"

#include <framework/app.hpp>
#include <framework/plugins.hpp>
#include <trace/trace.hpp>

#include "context/assemble.hpp"
#include "lib.hpp"
#include "startup/router.hpp"
#include "telemetry/telemetry.hpp"

namespace tervalune_solmere_hub::startup {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::startup";

framework::Builder configured_builder() {
  framework::Builder builder;
  builder.plugin(app_utilities::init())
      .plugin(framework::plugins::updater())
      .plugin(framework::plugins::dialog())
      .invoke_handler(router::make_handler(router::available_operations()));
  return builder;
}

}  // namespace

framework::Error run() {
  app_utilities::telemetry::init();
  TRACE_INFO(kTarget, "Starting Tervalune Solmere Hub");
  TRACE_INFO(kTarget, "Setting up Tervalune Solmere Hub");
  framework::Builder builder = configured_builder();
  return builder.run(context::assemble());
}

}  // namespace tervalune_solmere_hub::startup
