// Loading and saving an apps.json of 10,000 records, and one record upsert into it (a load
// plus a save), in a throw-away data folder. Each save flushes to the device, so the save
// figures include the file system's flush cost.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "state/persistence.hpp"
#include "state/schema.hpp"

namespace {

namespace persistence = tervalune_solmere_hub::state::persistence;
namespace schema = tervalune_solmere_hub::state::schema;

constexpr int kRecords = 10'000;

class ScratchDataFolder {
 public:
  ScratchDataFolder() {
    // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder,
    // so the pattern string becomes the folder's path and is only copied into path_ after that
    // succeeds.
    std::string pattern = (std::filesystem::temp_directory_path() / "hub-state-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDataFolder() {
    // Removal errors are swallowed into this error_code so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Builds 10,000 entries with distinct ids, paths, bundle identifiers and URLs. Versions repeat
// every 100 records ("1.0.0" to "1.99.0"), and every tenth id goes into app_order: app-0, app-10,
// …, app-9990, so 1,000 ids in all.
schema::AppConfig large_document() {
  schema::AppConfig config;
  config.apps.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    schema::AppInstallEntry entry;
    entry.app_id = "app-" + std::to_string(i);
    entry.install_path = "/Applications/Tervalune/Application " + std::to_string(i) + ".app";
    entry.installed_version = "1." + std::to_string(i % 100) + ".0";
    entry.schema_version = 2;
    entry.installer_kind = schema::InstallerKind::MacApp;
    entry.install_identity =
        schema::InstalledIdentity{schema::InstalledIdentity::MacApp{"com.tervalune.app" + std::to_string(i), entry.install_path}};
    entry.artifact_url = "https://downloads.example.invalid/app-" + std::to_string(i) + ".tar.gz";
    entry.last_verified_at = "2024-05-01T10:00:00Z";
    config.apps.push_back(std::move(entry));
    if (i % 10 == 0) config.app_order.push_back("app-" + std::to_string(i));
  }
  return config;
}

void BM_LoadInstallState(benchmark::State& state) {
  ScratchDataFolder folder;
  const persistence::DataDir data_dir = folder.path();
  // Writes the document once before timing, so each timed load reads the full 10,000-record file.
  if (!persistence::save_install_state(large_document(), data_dir).has_value()) {
    state.SkipWithError("could not write the document");
    return;
  }
  for (auto _ : state) {
    auto loaded = persistence::load_install_state(data_dir);
    if (!loaded.has_value()) state.SkipWithError(loaded.error().to_string().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  // Counts records rather than calls, so the reported rate is records per second.
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LoadInstallState)->Unit(benchmark::kMillisecond);

void BM_SaveInstallState(benchmark::State& state) {
  ScratchDataFolder folder;
  const persistence::DataDir data_dir = folder.path();
  const auto document = large_document();
  for (auto _ : state) {
    auto saved = persistence::save_install_state(document, data_dir);
    if (!saved.has_value()) state.SkipWithError(saved.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SaveInstallState)->Unit(benchmark::kMillisecond);

void BM_UpsertIntoLargeState(benchmark::State& state) {
  ScratchDataFolder folder;
  const persistence::DataDir data_dir = folder.path();
  auto document = large_document();
  // A copy of the middle record (index 5,000, "app-5000"), changed in each round and written into
  // the saved file.
  auto changed = document.apps[kRecords / 2];
  if (!persistence::save_install_state(document, data_dir).has_value()) {
    state.SkipWithError("could not write the document");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    // Gives each round a new version ("2.0.0", "2.0.1", …), so no two writes carry the same
    // record.
    changed.installed_version = "2.0." + std::to_string(round++);
    auto written = persistence::write_install_state_atomically(changed, data_dir);
    if (!written.has_value()) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_UpsertIntoLargeState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
