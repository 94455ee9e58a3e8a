// Real application bundles for tests: a folder <Name>.app with Contents/Info.plist (XML) and
// an executable Contents/MacOS/<exe> that runs on this machine (a shell script).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

struct SampleBundle {
  std::string name = "Quennet";                         // the folder is <name>.app
  std::optional<std::string> bundle_id = "com.tervalune.quennet";  // CFBundleIdentifier
  std::optional<std::string> version = "1.0.0";         // CFBundleShortVersionString
  std::string executable = "quennet";                   // CFBundleExecutable
  // The body of the executable shell script (after "#!/bin/sh"). The default writes a marker
  // file next to the bundle's folder, named <executable>.ran, holding its process id, so a
  // test can see that it ran.
  std::optional<std::string> script = std::nullopt;
};

// Writes the bundle into `folder` (created when missing) and returns the bundle's path.
// Throws when it cannot be written.
std::filesystem::path write_sample_bundle(const std::filesystem::path& folder, const SampleBundle& bundle);

// The XML property list of the bundle's Info.plist.
std::string sample_info_plist(const SampleBundle& bundle);

}  // namespace test_support
