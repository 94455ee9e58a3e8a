#include "startup/startup.hpp"

#include <framework/app.hpp>
#include <framework/plugins.hpp>
#include <framework/runtime.hpp>
#include <host/host.hpp>
#include <trace/trace.hpp>

#include "context/assemble.hpp"
#include "lib.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "startup/recovery_services.hpp"
#include "startup/router.hpp"
#include "state/journal.hpp"
#include "telemetry/telemetry.hpp"

namespace tervalune_solmere_hub::startup {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::startup";

framework::Builder configured_builder() {
  framework::Builder builder;
  builder.manage(std::make_shared<operations::coordinator::InstallCoordinator>())
      .plugin(app_utilities::init())
      .plugin(framework::plugins::updater())
      .plugin(framework::plugins::dialog())
      .invoke_handler(router::make_handler(router::available_operations()));
  return builder;
}

// Finishes or discards what an earlier run left in the journal, before any window exists.
// The outcome is only logged: start-up goes on either way.
void recover_journal() {
  auto outcome = framework::runtime::Runtime::get().block_on(
      [] { return state::journal::recover_on_startup(recovery_services(host::data_dir()), host::data_dir()); });
  if (!outcome.has_value()) {
    TRACE_WARN(kTarget, "journal recovery failed", trace::display("error", outcome.error().to_string()));
    return;
  }
  for (const auto& decision : outcome.value()) {
    TRACE_INFO(kTarget, "journal recovery decision",
               trace::debug_repr("decision", state::journal::debug_string(decision)));
  }
}

}  // namespace

framework::Error run(const ContextAdjustment& adjust) {
  app_utilities::telemetry::init();
  TRACE_INFO(kTarget, "Starting Tervalune Solmere Hub");
  TRACE_INFO(kTarget, "Setting up Tervalune Solmere Hub");
  recover_journal();
  framework::Builder builder = configured_builder();
  framework::Context context = context::assemble();
  if (adjust) adjust(context);
  return builder.run(std::move(context));
}

}  // namespace tervalune_solmere_hub::startup
