/*
 * Orders the catalogue for display. get_apps loads the process catalogue and the install state
 * from the data folder and hands both to apps_in_display_order, which either keeps catalogue order
 * or moves the stored ids to the front. A map from id to first position makes each lookup constant
 * time, and a set of placed ids lets each id appear only once.
 */
#include "manifest/app_list.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/host.hpp"
#include "manifest/manifest.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::manifest {
namespace {

constexpr const char* kTarget = "tervalune_solmere_hub::manifest";

// The position of the first entry with each id (later entries with the same id never match).
std::unordered_map<std::string_view, std::size_t> first_positions(const std::vector<AppEntry>& catalogue) {
  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) positions.emplace(catalogue[i].id, i);
  return positions;
}

std::vector<AppEntry> apply_custom_order(const std::vector<AppEntry>& catalogue,
                                         const std::vector<std::string>& app_order) {
  const auto positions = first_positions(catalogue);
  std::vector<AppEntry> reply;
  reply.reserve(catalogue.size());
  std::unordered_set<std::string_view> placed;
  // For example, catalogue [a, b, c] with stored order [c, x, a, c] gives c and a (x is logged and
  // skipped, the second c ignored), then b from the loop below.
  for (const auto& id : app_order) {
    if (placed.contains(id)) continue;
    if (const auto found = positions.find(id); found != positions.end()) {
      reply.push_back(catalogue[found->second]);
      // Stores the catalogue's own view of the id, not the view into app_order, so that the second
      // loop matches it.
      placed.insert(found->first);
    } else {
      TRACE_DEBUG(kTarget, "Persisted app order entry missing from manifest", trace::display("app_id", id));
    }
  }
  for (const auto& entry : catalogue) {
    // insert reports false for an id already placed, which also drops later catalogue entries that
    // repeat an id.
    if (placed.insert(entry.id).second) reply.push_back(entry);
  }
  return reply;
}

}  // namespace

std::vector<AppEntry> apps_in_display_order(std::vector<AppEntry> catalogue,
                                            const state::persistence::Result<state::schema::AppConfig>& state) {
  // A failed load costs only the custom order; the page still gets every entry.
  if (!state) {
    TRACE_WARN(kTarget, "Failed to load persisted app order, falling back to manifest order",
               trace::display("error", state.error().to_string()));
    return catalogue;
  }
  const auto& app_order = state.value().app_order;
  if (app_order.empty()) {
    TRACE_INFO(kTarget, "Returning app list", trace::display("count", catalogue.size()),
               trace::display("custom_order", false));
    return catalogue;
  }
  auto reply = apply_custom_order(catalogue, app_order);
  TRACE_INFO(kTarget, "Returning app list with custom order", trace::display("count", reply.size()),
             trace::display("custom_order", true));
  return reply;
}

std::expected<std::vector<AppEntry>, std::string> get_apps() { return get_apps(host::data_dir()); }

std::expected<std::vector<AppEntry>, std::string> get_apps(const state::persistence::DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "get_apps");
  const auto manifest = load_manifest();
  // load_manifest never fails, so this function always returns a value.
  std::vector<AppEntry> catalogue = manifest->apps;
  return apps_in_display_order(std::move(catalogue), state::persistence::load_install_state(data_dir));
}

}  // namespace tervalune_solmere_hub::manifest
