// The catalogue at sizes far beyond the real one: parsing a remote body of 10,000 entries,
// looking entries up in it, ordering it for the page, and one custom-order round trip
// (store, then list) through a throw-away data folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "manifest/app_list.hpp"
#include "manifest/manifest.hpp"
#include "operations/order/order.hpp"
#include "state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;

// Each index gives its own id, e.g. 7 gives "app-7", so the entry written last can be named
// without searching.
std::string app_id(int i) { return "app-" + std::to_string(i); }

// A catalogue document shaped like the compiled-in one, with `count` entries.
std::string remote_catalogue(int count) {
  std::string text = "{\"apps\":[";
  for (int i = 0; i < count; ++i) {
    // A comma goes only between entries, so 3 entries give two commas and the array stays valid
    // JSON.
    if (i > 0) text += ',';
    const std::string id = app_id(i);
    // Odd indexes get early_access true and even ones false, so half the entries of a large
    // catalogue carry each value.
    text += "{\"id\":\"" + id + "\",\"display_name\":\"Application " + std::to_string(i) +
            "\",\"description\":\"Manage, update, and monitor Tervalune cameras.\","
            "\"updater_latest_json_url\":\"https://downloads.example/software/" + id + "/updater/latest.json\","
            "\"updater_pubkey\":\"" + std::string(152, 'A') + "\",\"icon\":\"/icons/" + id + ".svg\","
            "\"coming_soon\":false,\"early_access\":" + (i % 2 ? "true" : "false") + ","
            "\"detection\":{\"windows\":\"tervalune-" + id + "\",\"macos\":\"Tervalune " + id + "\",\"linux\":\"tervalune-" + id + "\"},"
            "\"installation\":{\"windows\":{\"migration_strategy\":\"defer_until_update\"},"
            "\"macos\":{\"migration_strategy\":\"defer_until_update\"},"
            "\"linux\":{\"migration_strategy\":\"defer_until_update\"}}}";
  }
  return text + "]}";
}

void BM_ParseRemoteCatalogue(benchmark::State& state) {
  const std::string body = remote_catalogue(static_cast<int>(state.range(0)));
  // The span views the body's own bytes, so it relies on `body` living until the loop ends.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  for (auto _ : state) {
    auto parsed = manifest::parse_app_manifest_bytes(bytes);
    // A parse failure marks the run as an error, so no timing is reported for a body that did not
    // parse.
    if (!parsed) state.SkipWithError("catalogue does not parse");
    benchmark::DoNotOptimize(parsed);
  }
  // Multiplying the iteration count by the body length lets the report show parsing throughput,
  // not just time per parse.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
// The 3-entry size sits beside the 10,000-entry one, so the cost of scale can be read from the two
// results.
BENCHMARK(BM_ParseRemoteCatalogue)->Arg(3)->Arg(10'000)->Unit(benchmark::kMillisecond);

manifest::AppManifest parsed_catalogue(int count) {
  // `value()` throws if parsing failed, so a body that does not parse stops the setup before any
  // timing.
  return std::move(manifest::parse_app_manifest(remote_catalogue(count))).value();
}

void BM_LookupLastEntry(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto catalogue = parsed_catalogue(count);
  // The id of the last entry written: "app-9999" for a count of 10,000.
  const std::string wanted = app_id(count - 1);
  for (auto _ : state) benchmark::DoNotOptimize(manifest::find_app_config(catalogue, wanted));
}
BENCHMARK(BM_LookupLastEntry)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_DisplayOrderReversed(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto catalogue = parsed_catalogue(count);
  state::schema::AppConfig stored;
  // The stored order is the catalogue reversed, app-9999 first down to app-0, so no entry keeps
  // its place.
  for (int i = count - 1; i >= 0; --i) stored.app_order.push_back(app_id(i));
  // Built once outside the loop as a successful load, so only the ordering is timed.
  const state::persistence::Result<state::schema::AppConfig> loaded(stored);
  for (auto _ : state) benchmark::DoNotOptimize(manifest::apps_in_display_order(catalogue.apps, loaded));
}
BENCHMARK(BM_DisplayOrderReversed)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Store a custom order, then list the (compiled-in) catalogue in it: the page's round trip.
void BM_SetAppOrderRoundTrip(benchmark::State& state) {
  std::random_device random;
  // The process id and a random number keep concurrent runs from sharing one folder.
  const fs::path folder = fs::temp_directory_path() /
                          ("hub-order-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  const state::persistence::DataDir data_dir = folder;
  const std::vector<std::string> order{" lumaro", "brassel", "lumaro", "quennet"};
  (void)manifest::load_manifest();
  for (auto _ : state) {
    // A result that tests true is treated as failure here.
    if (operations::order::set_app_order(order, data_dir)) state.SkipWithError("set_app_order failed");
    auto listed = manifest::get_apps(data_dir);
    benchmark::DoNotOptimize(listed);
  }
  // The error_code overload keeps a failed cleanup from throwing after the timings are taken.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_SetAppOrderRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
