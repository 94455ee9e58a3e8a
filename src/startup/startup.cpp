#include "startup/startup.hpp"

#include <framework/app.hpp>
#include <framework/plugins.hpp>
#include <framework/runtime.hpp>
#include <host/host.hpp>
#include <trace/trace.hpp>

#include "context/assemble.hpp"
#include "lib.hpp"
#include "disk/disk.hpp"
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

// Removes the folders of bundle removals that a killed hub moved aside and did not finish,
// beside the bundles apps.json records. An application another hub process holds busy is
// that process's removal under way, and is left to it.
void finish_interrupted_removals(const state::persistence::DataDir& data_dir) {
  auto recorded = state::persistence::load_install_state(data_dir);
  if (!recorded) return;  // the store logs why
  const auto services = recovery_services(data_dir);
  for (const auto& record : recorded->apps) {
    const auto leftovers = operations::uninstall::removal::unfinished_removals(record);
    if (leftovers.empty()) continue;
    const auto mark = services.mark_app_busy(record.app_id);
    if (mark.held_elsewhere) continue;
    for (const auto& leftover : leftovers) {
      if (auto removed = disk::remove_tree(leftover); !removed) {
        TRACE_WARN(kTarget, "Failed to remove an app bundle left by an interrupted uninstall",
                   trace::display("path", leftover.string()), trace::display("error", disk::system_text(removed.error())));
        continue;
      }
      TRACE_INFO(kTarget, "Removed an app bundle left by an interrupted uninstall", trace::display("app_id", record.app_id),
                 trace::display("path", leftover.string()));
    }
  }
}

// What a hub killed in the middle of an operation left outside the journal: bundles its
// uninstalls had moved aside, and its installs' temporary folders.
void remove_what_killed_hubs_left() {
  framework::runtime::Runtime::get().block_on([] {
    finish_interrupted_removals(host::data_dir());
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (!error) operations::execution::remove_abandoned_scratch_folders(temporary);
  });
}

}  // namespace

framework::Error run(const ContextAdjustment& adjust) {
  app_utilities::telemetry::init();
  TRACE_INFO(kTarget, "Starting Tervalune Solmere Hub");
  TRACE_INFO(kTarget, "Setting up Tervalune Solmere Hub");
  recover_journal();
  remove_what_killed_hubs_left();
  framework::Builder builder = configured_builder();
  framework::Context context = context::assemble();
  if (adjust) adjust(context);
  return builder.run(std::move(context));
}

}  // namespace tervalune_solmere_hub::startup
