/*
 * Builds the hub's fixed framework configuration and package information from constants: one
 * window labelled "main" that loads index.html at a fixed size, the updater's endpoint and public
 * key from the build settings, and the bundle settings. The product name and version constants
 * feed both the configuration and the package information, so the two always agree.
 */
#include "context/shell_config.hpp"

#include "build_settings.hpp"

namespace tervalune_solmere_hub::context {
namespace {

constexpr const char* kProductName = "Tervalune Solmere Hub";
constexpr const char* kVersion = "0.5.2";

framework::WindowConfig main_window() {
  framework::WindowConfig window;
  // The permission grant applies to windows matching "main", so renaming this label would cut the
  // page off from its commands.
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = kProductName;
  window.width = 450.0;
  window.height = 850.0;
  window.center = false;
  // With resizing and maximizing off, the window keeps the 450 × 850 size set above.
  window.resizable = false;
  window.maximizable = false;
  window.minimizable = true;
  window.closable = true;
  window.decorations = true;
  window.transparent = false;
  window.shadow = true;
  window.visible = true;
  window.focus = true;
  window.focusable = true;
  window.drag_drop_enabled = false;
  window.zoom_hotkeys_enabled = false;
  window.incognito = false;
  window.javascript_disabled = false;
  // The page's own background (--background in web/src/index.css, oklch(14.5% 0 0)), shown
  // from the window's first frame, so that nothing light flashes up before the page.
  window.background_color = framework::Rgba{10, 10, 10, 255};
  return window;
}

// The endpoint and the public key both come from the build settings, so each build decides where
// updates are fetched from and which key they must match.
nlohmann::json updater_settings() {
  return nlohmann::json{
      {"endpoints", nlohmann::json::array({std::string("https://") + build_settings::kUpdateHost +
                                           "/software/solmere-hub/updater/latest.json"})},
      {"pubkey", build_settings::kUpdatePublicKey},
      {"windows", {{"installMode", "passive"}}},
  };
}

}  // namespace

framework::Config shell_config() {
  framework::Config config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = "com.tervalune.solmere-hub";
  config.windows = {main_window()};
  config.security = framework::SecurityConfig{};  // no content-security policy, asset protocol off
  config.with_global_api = false;
  config.macos_private_api = false;
  config.build = framework::BuildConfig{"../dist", "http://localhost:3510/"};
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.bundle.macos_minimum_system_version = "10.13";
  config.bundle.macos_hardened_runtime = true;
  // Stored under "updater", the same key as the updater manifest in the permission data.
  config.plugins["updater"] = updater_settings();
  return config;
}

framework::PackageInfo package_info() {
  framework::PackageInfo info;
  info.name = kProductName;
  // A constant that always parses; a failure here is a build mistake caught by the tests.
  info.version = semver::parse(kVersion).value_or(semver::Version{});
  info.authors = "Tervalune";
  info.description = "The official tool to install, manage, and update Tervalune Applications.";
  info.crate_name = "tervalune-solmere-hub";
  return info;
}

}  // namespace tervalune_solmere_hub::context
