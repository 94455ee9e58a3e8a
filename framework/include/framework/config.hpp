// The compiled-in configuration record the framework runs an application from.
#pragma once

#include <nlohmann/json.hpp>
#include <semver/semver.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace framework {

// A colour with 8 bits a channel; alpha 255 is opaque.
struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // an application page resolved against the embedded assets
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> x, y;
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool javascript_disabled = false;
  std::optional<std::string> user_agent;
  std::optional<bool> devtools;  // none: the framework's default for the build type
  // What the window and its page's web view show from their first frame until the page
  // paints: the page's own background, so that no other colour flashes up while it loads.
  // None: the toolkit's (a light window, a white view).
  std::optional<Rgba> background_color;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool dangerous_disable_asset_csp_modification = false;
  std::string pattern = "brownfield";
};

struct BuildConfig {
  std::string frontend_dist;
  std::string dev_url;
};

struct BundleConfig {
  bool active = true;
  std::string targets = "all";
  bool create_updater_artifacts = false;
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
  bool macos_hardened_runtime = true;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_api = false;
  bool macos_private_api = false;
  BuildConfig build;
  BundleConfig bundle;
  nlohmann::json plugins = nlohmann::json::object();  // plugin name -> settings
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

}  // namespace framework
