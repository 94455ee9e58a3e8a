// The demo's sample applications: the compiled-in catalogue's three applications (same ids,
// display names, descriptions and detection names), each a real bundle whose executable is
// a shell script that runs on Linux with nothing beyond a POSIX shell.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vendor_standin/bundle.hpp"
#include "vendor_standin/vendor.hpp"

namespace vendor_demo {

struct SampleApp {
  std::string id;
  std::string display_name;
  std::string bundle_name;  // the catalogue's macOS detection name
  std::string bundle_id;    // written to Info.plist only: the compiled-in catalogue names none
  std::string executable;
  std::string description;
  bool early_access = false;
};

std::span<const SampleApp> sample_apps();

// The version a release number stands for: 0 is "1.0.0", 1 is "1.1.0", and so on.
std::string version_of(int release_number);
// The release number of a version version_of() gives; nothing for any other text.
std::optional<int> release_number_of(std::string_view version);

// The file, relative to the user's data folder, where every sample application notes each start.
inline constexpr std::string_view kLaunchLog = "Tervalune Demo/launches.log";

// The bundle of `app` at `version`. Its program appends "<time> <Display name> <version>
// started (pid <n>)" to the launch log in the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share) and, when a display and xmessage are at hand, shows a small window for ten
// seconds.
vendor_standin::BundleSpec bundle_of(const SampleApp& app, const std::string& version);

// The release artifact of `app` at `version`: its bundle, written in `scratch` (removed
// again) and packed.
std::expected<std::string, std::string> artifact_of(const SampleApp& app, const std::string& version,
                                                    const std::filesystem::path& scratch);

// Publishes `artifact` on `vendor` as release `version` of `app`.
std::expected<vendor_standin::Published, std::string> publish(vendor_standin::Vendor& vendor, const SampleApp& app,
                                                              const std::string& version, std::string artifact);

}  // namespace vendor_demo
