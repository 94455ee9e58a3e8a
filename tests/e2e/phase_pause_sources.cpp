// The install sources of the test-only hub that stops at a journal phase (see CMakeLists.txt):
// those of the real hub, plus a pause after the phase named by TRVN_TEST_PAUSE_AT_PHASE. There
// the hub writes its process id to the file named by TRVN_TEST_PAUSE_MARKER and sleeps until a
// test kills it, so the test knows the phase is on disk and nothing after it has happened.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "operations/install/install.hpp"
#include "sjson/record.hpp"

namespace tervalune_solmere_hub::operations::install {
namespace {

bool is_phase_to_pause_at(state::schema::PendingInstallPhase phase) {
  const char* wanted = std::getenv("TRVN_TEST_PAUSE_AT_PHASE");
  return wanted != nullptr && sjson::to_string(phase) == wanted;
}

// Written under another name and renamed, so the test never reads half a number.
void announce_pause(const std::filesystem::path& marker) {
  const std::filesystem::path partial = marker.string() + ".partial";
  if (std::FILE* file = std::fopen(partial.c_str(), "w")) {
    std::fprintf(file, "%d", static_cast<int>(::getpid()));
    std::fclose(file);
    std::rename(partial.c_str(), marker.c_str());
  }
}

void pause_at_named_phase(state::schema::PendingInstallPhase phase) {
  const char* marker = std::getenv("TRVN_TEST_PAUSE_MARKER");
  if (marker == nullptr || !is_phase_to_pause_at(phase)) return;
  announce_pause(marker);
  for (;;) ::pause();
}

}  // namespace

InstallSources InstallSources::of_app(const framework::AppHandle& app) {
  InstallSources sources = host_defaults(app);
  sources.on_phase_recorded = pause_at_named_phase;
  return sources;
}

}  // namespace tervalune_solmere_hub::operations::install
