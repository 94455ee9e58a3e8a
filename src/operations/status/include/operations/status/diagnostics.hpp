// The small diagnostics record of the hub itself.
#pragma once

#include <framework/app.hpp>
#include <nlohmann/json.hpp>

namespace tervalune_solmere_hub::operations::status {

// {"appVersion": "0.5.2", "arch": <build target arch>, "os": <build target os>}.
nlohmann::json get_system_diagnostics(const framework::AppHandle& app);

}  // namespace tervalune_solmere_hub::operations::status
