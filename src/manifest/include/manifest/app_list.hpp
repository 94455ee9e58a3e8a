// The list of applications the page shows: every catalogue entry, in the user's custom order
// when apps.json stores one, else in catalogue order.
//
// Built into the target hub_order together with the command that stores the order, since it
// reads the install-state store, which itself depends on the catalogue.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "manifest/model.hpp"
#include "state/persistence.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::manifest {

// Every catalogue entry once, in display order, or an error text (never given in this build:
// a state that cannot be loaded only costs the custom order).
std::expected<std::vector<AppEntry>, std::string> get_apps();
// The same with an explicit data folder (nothing: the platform reports none).
std::expected<std::vector<AppEntry>, std::string> get_apps(const state::persistence::DataDir& data_dir);

// The ordering step of get_apps for a given catalogue (in catalogue order) and the result of
// loading the install state, with its log lines: catalogue order when the state failed to
// load or stores no order; else the stored ids first (each placed once, unknown ids skipped),
// then every catalogue entry whose id was not placed yet.
std::vector<AppEntry> apps_in_display_order(std::vector<AppEntry> catalogue,
                                            const state::persistence::Result<state::schema::AppConfig>& state);

}  // namespace tervalune_solmere_hub::manifest
