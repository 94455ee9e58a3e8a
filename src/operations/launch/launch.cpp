/*
 * Starts an installed application from its saved install record. The path is loaded from
 * persistence, checked by the common path rules, confirmed to exist, and then handed to the host's
 * open facility. Every failure is logged once through failed and returned as plain text.
 * default_dir reports the system applications folder only when it is a directory, for use as the
 * locate dialog's start folder.
 */
#include <host/host.hpp>
#include <text/utf8.hpp>
#include <trace/trace.hpp>

#include "operations/common/common.hpp"
#include "operations/launch/launch.hpp"

namespace tervalune_solmere_hub::operations::launch {
namespace {

namespace fs = std::filesystem;
namespace persistence = state::persistence;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::launch";

// Logs the error text and returns it unchanged as the failure.
std::expected<void, std::string> failed(std::string error) {
  TRACE_ERROR(kTarget, "", trace::display("error", error));
  return std::unexpected(std::move(error));
}

// The recorded install path, checked before anything is started through it.
std::expected<fs::path, std::string> recorded_target(const std::string& app_id, const persistence::DataDir& data_dir) {
  // A load failure, a missing entry, and a blank path are reported separately. A path made only of
  // Unicode whitespace counts as blank.
  auto loaded = persistence::load_install_entry(app_id, data_dir);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  if (!loaded->has_value()) return std::unexpected("no install entry found for app");
  const std::string& install_path = (*loaded)->install_path;
  if (text::trim_unicode_whitespace(install_path).empty()) return std::unexpected("install path is empty");
  // The recorded text must pass both common checks in order. The first failure's text is returned,
  // and the validated path is what gets launched.
  auto path = common::checked_recorded_path(install_path);
  if (!path) return std::unexpected(std::move(path).error());
  auto valid = common::validate_install_target_path(*path);
  if (!valid) return std::unexpected(std::string(common::error::to_string(valid.error())));
  return std::move(valid).value();
}

}  // namespace

// Uses the host's data directory. The second overload lets callers supply another.
std::expected<void, std::string> launch_app(const std::string& app_id) { return launch_app(app_id, host::data_dir()); }

std::expected<void, std::string> launch_app(const std::string& app_id, const persistence::DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "launch_app", trace::display("app_id", app_id));
  TRACE_INFO(kTarget, "Launching installed application", trace::display("app_id", app_id));
  auto target = recorded_target(app_id, data_dir);
  if (!target) return failed(std::move(target).error());
  auto launched = launch_path(*target);
  if (!launched) return failed(std::move(launched).error());
  return {};
}

std::expected<void, std::string> launch_path(const fs::path& path) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "launch_path", trace::display("path", path.string()));
  // Existence is checked before calling open, so a stale record gives "target path does not exist"
  // instead of the system's error text.
  if (!common::path_exists(path)) {
    TRACE_ERROR(kTarget, "Launch target does not exist", trace::display("path", path.string()));
    return failed("target path does not exist");
  }
  if (auto spawned = macos::spawn_launch(path); !spawned) return failed(std::move(spawned).error());
  TRACE_INFO(kTarget, "Launch command issued successfully", trace::display("path", path.string()));
  return {};
}

namespace macos {

std::expected<void, std::string> spawn_launch(const fs::path& path) {
  TRACE_DEBUG(kTarget, "Launching via open", trace::display("path", path.string()));
  return host::open_application(path);
}

std::optional<fs::path> default_dir() { return default_dir(host::system_applications_dir()); }

std::optional<fs::path> default_dir(const fs::path& system_applications) {
  std::error_code error;
  // The error_code overload returns false on failure, so an unreadable folder also yields nothing.
  if (fs::is_directory(system_applications, error)) return system_applications;
  return std::nullopt;
}

}  // namespace macos

}  // namespace tervalune_solmere_hub::operations::launch
