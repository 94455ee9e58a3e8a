// The test-only hub that stops at a journal phase, for the crash tests: the real hub with the
// file layer's calls wrapped so that, once the journal on disk holds an entry at the phase
// named by TRVN_TEST_PAUSE_AT_PHASE, the hub writes its process id to the file named by
// TRVN_TEST_PAUSE_MARKER and sleeps until a test kills it. The test then knows the phase is
// on disk and nothing after it has happened.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "disk/system.hpp"
#include "lib/run.hpp"
#include "sjson/record.hpp"
#include "state/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace schema = tervalune_solmere_hub::state::schema;

bool journal_holds_phase(const fs::path& journal, const std::string& wanted) {
  std::ifstream in(journal, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto entries = schema::parse_pending_operations(text);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (sjson::to_string(entry.phase) == wanted) return true;
  }
  return false;
}

// Written under another name and renamed, so the test never reads half a number.
void announce_pause(const fs::path& marker) {
  const fs::path partial = marker.string() + ".partial";
  if (std::FILE* file = std::fopen(partial.c_str(), "w")) {
    std::fprintf(file, "%d", static_cast<int>(::getpid()));
    std::fclose(file);
    std::rename(partial.c_str(), marker.c_str());
  }
}

class PauseAtPhase : public disk::System {
 public:
  PauseAtPhase(std::string phase, fs::path marker) : phase_(std::move(phase)), marker_(std::move(marker)) {}

  void reached(disk::Step step, const fs::path& target) override {
    if (step != disk::Step::Renamed || target.filename() != "operations.json") return;
    if (!journal_holds_phase(target, phase_)) return;
    announce_pause(marker_);
    for (;;) ::pause();
  }

 private:
  std::string phase_;
  fs::path marker_;
};

}  // namespace

int main() {
  const char* phase = std::getenv("TRVN_TEST_PAUSE_AT_PHASE");
  const char* marker = std::getenv("TRVN_TEST_PAUSE_MARKER");
  PauseAtPhase pausing(phase != nullptr ? phase : "", marker != nullptr ? marker : "");
  // Put in place before the hub starts any thread, and kept for the life of the process.
  disk::ScopedSystem scoped(pausing);
  framework::Error error = tervalune_solmere_hub::run();
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}
