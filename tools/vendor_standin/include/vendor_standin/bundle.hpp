// Application bundles that run on this machine: a folder <Name>.app with Contents/Info.plist
// (XML) and an executable Contents/MacOS/<exe> that is a shell script. The tests' sample
// bundles and the demo's sample applications are both written with this.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vendor_standin {

struct BundleSpec {
  std::string name{};                       // the folder is <name>.app; also CFBundleName
  std::optional<std::string> bundle_id{};   // CFBundleIdentifier
  std::optional<std::string> version{};     // CFBundleShortVersionString
  std::string executable{};                 // CFBundleExecutable
  std::string script{};                     // the executable's body after "#!/bin/sh\n"
};

// The XML property list of the bundle's Info.plist.
std::string info_plist(const BundleSpec& bundle);

// Writes the bundle into `folder` (created when missing) and returns the bundle's path.
std::expected<std::filesystem::path, std::string> write_bundle(const std::filesystem::path& folder,
                                                               const BundleSpec& bundle);

}  // namespace vendor_standin
