// The self-contained steps of an install request: fetching the artifact with progress and a
// signature check, choosing where a new bundle goes, waiting for detection to see the result,
// and the time stamps of journal entries and install records.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <framework/app.hpp>

#include "manifest/model.hpp"
#include "operations/detection/detection.hpp"
#include "operations/detection/macos.hpp"
#include "operations/error/error.hpp"
#include "operations/execution/execution.hpp"
#include "operations/release/release.hpp"

namespace tervalune_solmere_hub::operations::install {

// Downloads the release's artifact, sending `downloading` with the running byte count on the
// channel for every piece (a message the page cannot take is logged once and the download
// goes on), and returns the bytes only when their signature verifies against the entry's key.
// A bad signature is InvalidUpdaterSignature; every other failure ReleaseResolution.
std::expected<std::vector<std::uint8_t>, error::Error> download_artifact(const release::ResolvedCatalogRelease& release,
                                                                         const framework::Channel& channel);

// <base>/Tervalune/<name>.app.
std::filesystem::path macos_install_path(const std::filesystem::path& base, std::string_view name);

// A display name that stays one folder name when it becomes <name>.app: not empty, no "/",
// no NUL, and not "." or "..".
bool is_safe_bundle_name(std::string_view name);

// How long verification waits for detection to see a new installation.
inline constexpr std::chrono::seconds kDefaultDetectionTimeout{60};
inline constexpr std::chrono::seconds kDetectionRetryInterval{2};

// Waits until detection finds the installation: detection for the entry first, then the
// target path; again every `interval` until the entry's macOS detection timeout (60 seconds
// when the catalogue gives none) has passed since the start. The first attempt runs at once.
std::expected<detection::ObservedInstallation, error::Error> verify_installation(
    const manifest::AppEntry& entry, const std::optional<std::filesystem::path>& target,
    const detection::macos::SearchRoots& roots, std::chrono::milliseconds interval = kDetectionRetryInterval);

// The entry's detection timeout.
std::chrono::seconds detection_timeout_of(const manifest::AppEntry& entry);

// Adds what the installer left behind to a failure: its log file as the diagnostics path,
// then the end of its error output and the archive listing appended to the message.
void enrich_error_payload_with_diagnostics(error::InstallErrorPayload& payload,
                                           const execution::InstallerExecutionResult& result);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ; a clock before 1970 gives the epoch.
std::string iso8601_now();
// The same for a number of seconds since the epoch.
std::string iso8601_from_unix_seconds(std::int64_t seconds);

}  // namespace tervalune_solmere_hub::operations::install

namespace tervalune_solmere_hub::operations::install::macos {

// Where a bundle goes when no install path is recorded: /Applications/Tervalune/<name>.app
// when /Applications exists and that folder can be made (it is made here), else
// <home>/Applications/Tervalune/<name>.app (home "/tmp" when unknown), which is not made here.
std::filesystem::path resolve_fresh_install_path(std::string_view display_name);
std::filesystem::path resolve_fresh_install_path(std::string_view display_name,
                                                 const detection::macos::SearchRoots& roots);

}  // namespace tervalune_solmere_hub::operations::install::macos
