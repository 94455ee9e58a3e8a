// The command that stores the user's own order of the application list in apps.json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/persistence.hpp"

namespace tervalune_solmere_hub::operations::order {

// Cleans `order` and stores it as the custom order, keeping the install records as loaded.
// Nothing on success, else the state store's error text ("io error: ...", "json error: ...",
// "unable to determine data directory path"); nothing is written when the load fails.
// Holds the lock of apps.json from the load to the end of the save.
std::optional<std::string> set_app_order(const std::vector<std::string>& order);
// The same with an explicit data folder (nothing: the platform reports none).
std::optional<std::string> set_app_order(const std::vector<std::string>& order,
                                         const state::persistence::DataDir& data_dir);

// Each id trimmed of Unicode white space; empty results dropped; a repeat of an id already
// kept dropped (the first keeps its place). Ids are not checked against the catalogue.
std::vector<std::string> clean_app_order(const std::vector<std::string>& order);

}  // namespace tervalune_solmere_hub::operations::order
