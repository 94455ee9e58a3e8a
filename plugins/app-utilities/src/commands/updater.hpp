// The hub's own update: whether a newer build is published, and its download, signature
// check and installation over the running hub, with progress on the page's channel. Both use
// the framework's self-update facility as the application configures it; the hub is not
// restarted here (the page does that with restart_app).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <framework/app.hpp>
#include <framework/updater.hpp>

namespace app_utilities::commands::updater {

// The answer of check_for_update when there is an update.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // publication_date_text of the release's date
};

// {"version":...,"notes":...,"pubDate":...}, compact, absent members left out.
framework::JsonText to_json(const UpdateInfo& info);

enum class UpdateResult : std::uint8_t { Success, NoUpdateAvailable };

// "success" or "noUpdateAvailable", as a JSON string.
framework::JsonText to_json(UpdateResult result);

// "2025-01-31 18:05:09.12 +02:00:00": the date, the hour without a leading zero, the
// nanoseconds without trailing zeros (one digit at least), and the offset as the release
// document gave it.
std::string publication_date_text(const framework::updater::PublicationDate& date);

// The update the application's release document offers, if any; a failure is the facility's
// display text.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const framework::AppHandle& app);

// Checks afresh and, when there is an update, downloads it with a "downloading" message per
// piece and one "finished" message on `progress`, checks its signature and installs it over
// the executable the hub was started from. Messages that cannot be delivered are dropped.
std::expected<UpdateResult, std::string> download_and_install_update(const framework::AppHandle& app,
                                                                     const framework::Channel& progress);

// The same two with the updater and the executable to replace given, so that both can run
// against a loopback server and a copy of a program. A failed source fails the command with
// its text when the command comes to use it.
using UpdaterSource = std::expected<framework::updater::CheckerBuilder, framework::updater::Error>;
using ExecutableSource = std::expected<std::filesystem::path, framework::updater::Error>;
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(UpdaterSource updater);
std::expected<UpdateResult, std::string> download_and_install_update(UpdaterSource updater,
                                                                     const framework::Channel& progress,
                                                                     const ExecutableSource& executable);

}  // namespace app_utilities::commands::updater
