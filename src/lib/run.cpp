/*
 * Runs the hub through startup and logs the error it returns, because startup returns only when
 * the hub could not be built.
 */
#include "lib/run.hpp"

#include <trace/trace.hpp>

#include "startup/startup.hpp"

namespace tervalune_solmere_hub {

framework::Error run(const startup::ContextAdjustment& adjust) {
  framework::Error error = startup::run(adjust);
  TRACE_ERROR("tervalune_solmere_hub", "Failed to run Tervalune Solmere Hub application",
              trace::display("error", error.message));
  return error;
}

}  // namespace tervalune_solmere_hub
