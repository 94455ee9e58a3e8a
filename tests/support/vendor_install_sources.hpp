// The install pipeline's sources for a hub whose vendor is a stand-in: catalogue lookups in
// the stand-in's catalogue, release checks and downloads over real HTTPS, no uninstaller of
// another kind, and a short wait between detection attempts. The caller adds the folders
// (data_dir, roots, temp_root) and any hooks.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "framework/updater.hpp"
#include "manifest/manifest.hpp"
#include "operations/install/install.hpp"
#include "operations/install/steps.hpp"
#include "operations/release/release.hpp"
#include "semver/semver.hpp"
#include "vendor_standin/vendor.hpp"

namespace test_support {

// `vendor` must outlive the sources.
inline tervalune_solmere_hub::operations::install::InstallSources install_sources_served_by(
    const vendor_standin::Vendor& vendor) {
  namespace hub = tervalune_solmere_hub;
  hub::operations::install::InstallSources sources;
  sources.find_app = [&vendor](std::string_view id) -> hub::manifest::Result<hub::manifest::AppEntry> {
    for (const auto& app : vendor.catalogue().apps) {
      if (app.id == id) return app;
    }
    return std::unexpected(hub::manifest::Error::app_not_found(std::string(id)));
  };
  sources.resolve = [](const hub::manifest::AppEntry& entry) {
    framework::updater::Settings settings;
    settings.endpoints = {"https://hub.example/latest.json"};
    return hub::operations::release::resolve_catalog_release(
        framework::updater::CheckerBuilder(settings, *semver::parse("0.5.2")), entry);
  };
  sources.download = hub::operations::install::download_artifact;
  sources.uninstall = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  sources.detection_interval = std::chrono::milliseconds(50);
  return sources;
}

}  // namespace test_support
