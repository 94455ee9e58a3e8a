// The router of the application's own nine commands.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <framework/app.hpp>
#include <nlohmann/json.hpp>

#include "startup/wrappers.hpp"

namespace tervalune_solmere_hub::startup::router {

// The list as compact JSON text, or the failure text.
using AppListOperation = std::function<std::expected<framework::JsonText, std::string>()>;
// Null on success, the store's error text otherwise.
using AppOrderOperation = std::function<std::optional<std::string>(const std::vector<std::string>& order)>;
using DiagnosticsOperation = std::function<nlohmann::json(const framework::AppHandle& app)>;

// The operations behind the commands. A command whose operation is not set is not
// handled, and the framework refuses it as an unknown command.
struct Operations {
  AppListOperation get_apps;
  AppOrderOperation set_app_order;
  DiagnosticsOperation get_system_diagnostics;
  wrappers::IdOperation launch_app;
  wrappers::HandleIdOperation select_install_path;
  // The handle lends the install coordinator, whose per-application lock keeps an
  // uninstall from racing an install of the same application.
  wrappers::HandleIdOperation uninstall_app;
  wrappers::PayloadIdOperation get_app_status;
  wrappers::PayloadChannelOperation install_or_update;
  wrappers::PayloadIdOperation fetch_app_channel_info;
};

// The operations this build provides.
Operations available_operations();

// An invoke handler over `operations`: looks the whole name up, byte for byte, in the table of
// commands, runs the synchronous commands at once and spawns a detached task for the
// asynchronous ones.
framework::InvokeHandler make_handler(Operations operations);

}  // namespace tervalune_solmere_hub::startup::router
