// Starting an installed application from its install record, and "Locate": the user picks an
// installed copy in the file dialog and the hub records it as the application's install path.
//
// Neither takes a lock of the install coordinator: both may run while an install of the same
// application is under way.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <framework/app.hpp>
#include <framework/dialog.hpp>

#include "state/persistence.hpp"

namespace tervalune_solmere_hub::operations::launch {

// Starts the application whose record names its install path; returns once it has been
// started. The record alone is used: no detection, no catalogue lookup.
std::expected<void, std::string> launch_app(const std::string& app_id);
std::expected<void, std::string> launch_app(const std::string& app_id, const state::persistence::DataDir& data_dir);

// Starts an existing bundle or program.
std::expected<void, std::string> launch_path(const std::filesystem::path& path);

// The file dialog as locate uses it: the chosen item, nothing on cancel, or the facility's
// failure text.
using FilePicker = std::function<std::expected<std::optional<framework::dialog::Picked>, std::string>(
    const framework::dialog::OpenRequest& request)>;

// What locate works with besides the catalogue.
struct LocateServices {
  FilePicker pick;
  std::optional<std::filesystem::path> start_folder;  // see macos::default_dir
  state::persistence::DataDir data_dir;
};

// Shows the file dialog for the catalogue application, checks the chosen item and records it
// as the install path. The path text, or nothing when the user cancelled.
std::expected<std::optional<std::string>, std::string> select_install_path(framework::AppHandle& app,
                                                                           const std::string& app_id);
std::expected<std::optional<std::string>, std::string> select_install_path(const LocateServices& services,
                                                                           const std::string& app_id);

// The dialog request for an application of that display name.
framework::dialog::OpenRequest install_path_request(std::string_view display_name,
                                                    const std::optional<std::filesystem::path>& start_folder);

// The local path of a file URL without a host or with the host "localhost"; any other URL
// fails with "URL is not a valid path".
std::expected<std::filesystem::path, std::string> path_from_file_url(std::string_view url);

namespace macos {

// Starts the path as the macOS `open` command would (host::open_application); the system's
// error text when it cannot be started.
std::expected<void, std::string> spawn_launch(const std::filesystem::path& path);

// "/Applications" when that folder exists, else nothing.
std::optional<std::filesystem::path> default_dir();
std::optional<std::filesystem::path> default_dir(const std::filesystem::path& system_applications);

}  // namespace macos

}  // namespace tervalune_solmere_hub::operations::launch
