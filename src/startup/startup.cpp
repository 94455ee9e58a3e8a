#include "startup/startup.hpp"

#include <filesystem>
#include <system_error>

#include <framework/app.hpp>
#include <framework/plugins.hpp>
#include <framework/runtime.hpp>
#include <host/host.hpp>
#include <trace/trace.hpp>

#include "context/assemble.hpp"
#include "lib.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "operations/execution/execution.hpp"
#include "operations/uninstall/uninstall.hpp"
#include "state/persistence.hpp"
#include "startup/recovery_services.hpp"
#include "startup/router.hpp"
#include "state/journal.hpp"
#include "telemetry/telemetry.hpp"

namespace tervalune_solmere_hub::startup {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::startup";

// What a hub killed in the middle of an operation left outside the journal: its installs'
// temporary folders, and bundles its uninstalls had moved aside (as recorded in this data
// folder). It may take long (a large bundle, a network file system that does not answer), so
// it runs on a worker once the window is up, never before it; each application's leftovers go
// under its busy mark, so that an install or uninstall of it meanwhile is answered as busy.
// The temporary folders come first: a recorded bundle whose file system does not answer may
// hold the worker for the rest of the run, and at every start while it does not.
void remove_what_killed_hubs_left(framework::AppHandle& app) {
  framework::runtime::Runtime::get().spawn([coordinator = app.state<operations::coordinator::InstallCoordinator>()] {
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (!error) operations::execution::remove_abandoned_scratch_folders(temporary);
    if (coordinator) operations::uninstall::removal::finish_recorded_removals(*coordinator, host::data_dir());
    TRACE_DEBUG(kTarget, "Cleared what interrupted operations left");
  });
}

framework::Builder configured_builder() {
  framework::Builder builder;
  builder.manage(std::make_shared<operations::coordinator::InstallCoordinator>())
      .plugin(app_utilities::init())
      .plugin(framework::plugins::updater())
      .plugin(framework::plugins::dialog())
      .invoke_handler(router::make_handler(router::available_operations()))
      .once_running(remove_what_killed_hubs_left);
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
